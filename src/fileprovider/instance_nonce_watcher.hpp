#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn::platform {
struct Environment;
}

namespace quarn {

// Reports the instance nonces that a domain's extension instances publish, for the domains watched: the
// watcher that FileProviderConnectionManager dials new extension instances from. Safe from any thread.
class InstanceNonceWatcher {
  public:
    using AnnounceHandler = std::function<void(const std::string& nonce)>;

    virtual ~InstanceNonceWatcher() = default;

    // The nonce the domain's extension has published, read now (watched or not); nothing when none is.
    virtual std::optional<std::string> publishedNonce(const std::string& domainId) const = 0;

    // After watch, `onAnnounce` is called with each nonce newly published for the domain, until unwatch or
    // unwatchAll. Watching a domain again replaces its callback.
    virtual void watch(const std::string& domainId, AnnounceHandler onAnnounce) = 0;
    virtual void unwatch(const std::string& domainId) = 0;
    virtual void unwatchAll() = 0;

    // The watcher of the nonces in the extension's app-group defaults of `environment`
    // (common::FPEInstanceWatcher): it calls back on its own thread, one call at a time.
    static std::unique_ptr<InstanceNonceWatcher> forSharedDefaults(const platform::Environment& environment);
};

}  // namespace quarn
