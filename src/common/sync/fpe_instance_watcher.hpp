#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

class FileChangeWatcher;

// Watches the instance nonces that the extension instances publish in the extension's app-group defaults,
// one per domain under key(domainId), and reports each newly published one for the domains it watches.
//
// - watch(domainId, onAnnounce) takes the nonce published at that moment as already known: only a later,
//   different nonce is announced, once. A nonce that goes away is forgotten without a call, so that any
//   nonce published after it is announced again. A nonce replaced before the watcher read it is not seen.
//   The first watch of a domain reads the file under the watcher's lock, so that no change falls between
//   that read and the domain's entry: a read of the watcher's thread that did not list the domain began
//   before it, and every later change brings a read that lists it.
// - A second watch of a domain replaces its callback and keeps what was known; unwatch and unwatchAll end
//   the calls (a call already under way on the watcher's thread may still finish).
//
// Threads: the callbacks run on the watcher's own thread (started by the first watch), one at a time, never
// while the watcher holds its lock, so a callback may call watch and unwatch, and may drop the watcher's
// last owner. The other members are safe from any thread.
//
// The defaults file is replaced by a rename on every change, so the watcher watches its folder (inotify)
// and reads the nonces again after every change of the file. When the folder cannot be watched, the
// watcher logs an error and announces nothing.
class FPEInstanceWatcher {
  public:
    using AnnounceHandler = std::function<void(const std::string& nonce)>;
    // Every text of the extension group's defaults, from one read of its file.
    using Published = std::map<std::string, std::string, std::less<>>;
    using Reader = std::function<Published()>;

    explicit FPEInstanceWatcher(const platform::Environment& environment);
    // A watcher of the defaults file `file` whose texts `read` gives, from any thread (the environment's
    // watcher reads them with SharedContainerDefaults::strings).
    FPEInstanceWatcher(std::filesystem::path file, Reader read);
    ~FPEInstanceWatcher();

    FPEInstanceWatcher(const FPEInstanceWatcher&) = delete;
    FPEInstanceWatcher& operator=(const FPEInstanceWatcher&) = delete;

    // The defaults key of a domain's nonce: "fpe_instance_" + domain id.
    static std::string key(std::string_view domainId);

    void watch(const std::string& domainId, AnnounceHandler onAnnounce);
    // The nonce published for the domain now, read afresh whether it is watched or not.
    std::optional<std::string> publishedNonce(std::string_view domainId) const;
    void unwatch(const std::string& domainId);
    void unwatchAll();

  private:
    struct Watched {
        AnnounceHandler onAnnounce;
        std::optional<std::string> known;  // the nonce last seen
        std::uint64_t serial = 0;          // tells a watch from a later watch of the same domain
    };

    void startWatching();
    void readNonces();

    const std::filesystem::path file_;  // the defaults file of the extension's group
    const Reader read_;

    std::mutex mutex_;
    std::map<std::string, Watched> watched_;
    std::uint64_t nextSerial_ = 1;

    // Last: its thread stops first, before the table it reads goes.
    std::mutex startMutex_;
    std::unique_ptr<FileChangeWatcher> folderWatch_;
};

}  // namespace quarn::common
