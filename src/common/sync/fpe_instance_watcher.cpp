/*
 * Tracks one nonce per domain, read from a defaults file, and calls a handler when the value
 * differs from the last one seen. Registering a domain first starts the folder watch, then stores
 * the current nonce as the baseline. Each file change then runs one pass that copies the watched
 * domains, reads the file, compares and announces. Callers and the watch's thread share the table
 * of domains under mutex_, while startMutex_ guards only the start of the watch.
 */
#include "common/sync/fpe_instance_watcher.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "common/identity_app/shared_container_defaults.hpp"
#include "common/log/quarn_log.hpp"
#include "common/sync/file_change_watcher.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/shared_defaults.hpp"

namespace quarn::common {

namespace {

std::optional<std::string> nonceIn(const FPEInstanceWatcher::Published& published,
                                   std::string_view domainId) {
    const auto found = published.find(FPEInstanceWatcher::key(domainId));
    return found == published.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace

// The defaults object sits in a shared_ptr because std::function needs a copyable callable; copies
// of the reader then share one object.
FPEInstanceWatcher::FPEInstanceWatcher(const platform::Environment& environment)
    : FPEInstanceWatcher(
          platform::SharedDefaults(environment.folders, environment.settings.extensionAppGroup).file(),
          [defaults = std::make_shared<const SharedContainerDefaults>(environment)] {
              return defaults->strings();
          }) {}

FPEInstanceWatcher::FPEInstanceWatcher(std::filesystem::path file, Reader read)
    : file_(std::move(file)), read_(std::move(read)) {}

// Defined here because destroying the unique_ptr needs the complete FileChangeWatcher, which the
// header only declares.
FPEInstanceWatcher::~FPEInstanceWatcher() = default;

std::string FPEInstanceWatcher::key(std::string_view domainId) {
    return "fpe_instance_" + std::string(domainId);
}

void FPEInstanceWatcher::watch(const std::string& domainId, AnnounceHandler onAnnounce) {
    startWatching();
    std::lock_guard lock(mutex_);
    auto entry = watched_.find(domainId);
    if (entry == watched_.end()) {
        // Read once the folder is watched, and under the lock (see the header).
        Watched added;
        // The read comes before the insertion, so a reader that throws leaves the domain
        // unwatched.
        added.known = nonceIn(read_(), domainId);
        // Serials are not reused: a domain unwatched and watched again during a pass goes from,
        // say, 4 to 5, and the pass drops its result for 4.
        added.serial = nextSerial_++;
        entry = watched_.emplace(domainId, std::move(added)).first;
    }
    entry->second.onAnnounce = std::move(onAnnounce);
}

// Leaves the known nonce alone, so asking here does not suppress a later announcement.
std::optional<std::string> FPEInstanceWatcher::publishedNonce(std::string_view domainId) const {
    return nonceIn(read_(), domainId);
}

void FPEInstanceWatcher::unwatch(const std::string& domainId) {
    std::lock_guard lock(mutex_);
    watched_.erase(domainId);
}

void FPEInstanceWatcher::unwatchAll() {
    std::lock_guard lock(mutex_);
    watched_.clear();
}

// Does nothing once a watch exists. After a failure folderWatch_ stays null, so the next watch()
// tries again.
void FPEInstanceWatcher::startWatching() {
    std::lock_guard lock(startMutex_);
    if (folderWatch_) {
        return;
    }
    const auto folder = file_.parent_path();
    try {
        platform::Folders::ensurePrivateDirectory(folder);
        folderWatch_ =
            std::make_unique<FileChangeWatcher>(folder, file_.filename().string(), [this] { readNonces(); });
    } catch (const std::exception& error) {
        QuarnLog::error(LogTag::mainApp,
                        "FPE instance watcher: cannot watch " + folder.string() + ": " + error.what());
    }
}

void FPEInstanceWatcher::readNonces() {
    struct Target {
        std::string domainId;
        std::uint64_t serial = 0;
        std::optional<std::string> nonce;
    };
    std::vector<Target> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [domainId, watched] : watched_) {
            targets.push_back(Target{domainId, watched.serial, std::nullopt});
        }
    }
    // One read for all domains: nonces read one by one could mix states of the file, announcing a later
    // nonce of one domain while missing an earlier one of another.
    const auto published = read_();
    for (auto& target : targets) {
        target.nonce = nonceIn(published, target.domainId);
    }
    std::vector<std::pair<AnnounceHandler, std::string>> announcements;
    {
        std::lock_guard lock(mutex_);
        for (auto& target : targets) {
            const auto entry = watched_.find(target.domainId);
            // A domain watched again since the read starts from its own first read, not from this one.
            if (entry == watched_.end() || entry->second.serial != target.serial ||
                entry->second.known == target.nonce) {
                continue;
            }
            // Updated even when the nonce is gone: after "n1", none, "n1", the second "n1" differs
            // from the stored none and is announced.
            entry->second.known = target.nonce;
            if (target.nonce && entry->second.onAnnounce) {
                // The handler is copied, so a callback that unwatches its own domain does not
                // destroy the function being run.
                announcements.emplace_back(entry->second.onAnnounce, *target.nonce);
            }
        }
    }
    // Nothing of the watcher is touched from here on: a callback may drop its last owner.
    for (const auto& [onAnnounce, nonce] : announcements) {
        onAnnounce(nonce);
    }
}

}  // namespace quarn::common
