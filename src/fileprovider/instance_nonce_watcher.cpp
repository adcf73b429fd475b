/*
 * Adapts common::FPEInstanceWatcher to the InstanceNonceWatcher interface by plain forwarding, so
 * callers depend on the interface alone and the adapter adds no state or locking of its own.
 */
#include "fileprovider/instance_nonce_watcher.hpp"

#include <utility>

#include "common/sync/fpe_instance_watcher.hpp"

namespace quarn {
namespace {

class SharedDefaultsInstanceWatcher final : public InstanceNonceWatcher {
  public:
    explicit SharedDefaultsInstanceWatcher(const platform::Environment& environment)
        : watcher_(environment) {}

    void watch(const std::string& domainId, AnnounceHandler onAnnounce) override {
        watcher_.watch(domainId, std::move(onAnnounce));
    }
    void unwatch(const std::string& domainId) override { watcher_.unwatch(domainId); }
    void unwatchAll() override { watcher_.unwatchAll(); }
    std::optional<std::string> publishedNonce(const std::string& domainId) const override {
        return watcher_.publishedNonce(domainId);
    }

  private:
    // Held by value, so the underlying watcher lives exactly as long as this adapter.
    common::FPEInstanceWatcher watcher_;
};

}  // namespace

std::unique_ptr<InstanceNonceWatcher> InstanceNonceWatcher::forSharedDefaults(
    const platform::Environment& environment) {
    // The caller owns the result and sees only the interface; the concrete type stays local here.
    return std::make_unique<SharedDefaultsInstanceWatcher>(environment);
}

}  // namespace quarn
