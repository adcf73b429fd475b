/*
 * Subscribes one handler per request name on the notification centre and turns each message into a
 * callback call. startListening registers the handlers and keeps their tokens; stopListening, also
 * run by the destructor, gives the tokens back. A handler checks the payload first, then passes
 * the plain value to its callback through invoke. The shutdown request takes a longer path: its
 * reply is wrapped in a shared ReplyOnce, whose lifetime is tied to the completion given to the
 * callback.
 */
#include "common/identity_app/ovx_notification_listener.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/log/quarn_log.hpp"

namespace quarn::common {
namespace {

using platform::DistributedNotification;
using Replier = platform::DistributedNotificationCenter::Replier;

void dropRequest(const DistributedNotification& request, std::string_view reason) {
    QuarnLog::warn(LogTag::mainApp, "OVX request " + request.name + " dropped: " + std::string(reason));
}

// The failure id of a sync-failure request, or nothing (logged) when it carries no text. Any text, the
// empty one too, goes to the application, which tells a malformed id apart itself.
std::optional<std::string> failureIdOf(const DistributedNotification& request) {
    // A missing key, null or a number all end here as "no text"; numbers are not converted.
    const auto it = request.userInfo.find(OVXBusKey::failureId);
    if (it == request.userInfo.end() || !it->is_string()) {
        dropRequest(request, "no failure id text");
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Answers a prepare-for-shutdown request once: on the first send(), or when the last completion holding it
// goes away without having called it.
class ReplyOnce {
  public:
    explicit ReplyOnce(Replier replier) : replier_(std::move(replier)) {}
    // The fallback answer: when the last shared_ptr goes away unsent, the reply still leaves from
    // here.
    ~ReplyOnce() { send(); }
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;

    void send() {
        // exchange() returns the old value, so of two threads calling at the same moment only one
        // sees false and sends; the destructor's later call then sees true and does nothing.
        if (!sent_.exchange(true)) {
            replier_.send(nlohmann::json::object());
        }
    }

  private:
    Replier replier_;
    std::atomic<bool> sent_{false};
};

// Calls a copy of `callback`, so that a callback that destroys the listener does not destroy itself while
// it runs.
template <typename Callback, typename... Args>
void invoke(const Callback& callback, Args&&... args) {
    if (callback) {
        // The copy keeps the callback's captures alive, but not the listener. A handler must
        // therefore touch no member after invoke returns, which is why invoke is the last step in
        // each of them.
        Callback copy = callback;
        copy(std::forward<Args>(args)...);
    }
}

}  // namespace

OVXNotificationListener::OVXNotificationListener(platform::DistributedNotificationCenter& center)
    : center_(center) {}

OVXNotificationListener::~OVXNotificationListener() {
    stopListening();
}

void OVXNotificationListener::startListening() {
    // A non-empty token list is the "already listening" mark. Without this check a second start
    // would register every handler twice and each request would run its callback twice.
    if (!observers_.empty()) {
        return;
    }
    const std::pair<std::string_view, Handler> routes[] = {
        {OVXRequestName::credentialsChanged, &OVXNotificationListener::handleCredentialsChanged},
        {OVXRequestName::openRootFolder, &OVXNotificationListener::handleOpenRootFolder},
        {OVXRequestName::releaseOfflineStorage, &OVXNotificationListener::handleReleaseOfflineStorage},
        {OVXRequestName::revealSyncFailure, &OVXNotificationListener::handleRevealSyncFailure},
        {OVXRequestName::retrySyncFailure, &OVXNotificationListener::handleRetrySyncFailure},
        {OVXRequestName::dismissSyncFailure, &OVXNotificationListener::handleDismissSyncFailure},
        {OVXRequestName::prepareForShutdown, &OVXNotificationListener::handlePrepareForShutdown},
        {OVXRequestName::setOnDemandSync, &OVXNotificationListener::handleSetOnDemandSync},
    };
    // The lambda holds its own copy of the member pointer, as the routes table is gone once this
    // method returns. A new request needs a row in that table, or it is never delivered.
    for (const auto& [name, handler] : routes) {
        // The centre never calls an observer after removeObserver(), which the destructor does: `this` is
        // alive whenever this runs.
        observers_.push_back(center_.addObserver(
            std::string(name), [this, handler = handler](const DistributedNotification& request) {
                (this->*handler)(request);
            }));
    }
}

void OVXNotificationListener::stopListening() {
    for (const auto token : observers_) {
        center_.removeObserver(token);
    }
    // Clearing the tokens also lets startListening() register again later.
    observers_.clear();
}

void OVXNotificationListener::handleCredentialsChanged(const DistributedNotification&) {
    invoke(onCredentialsChanged);
}

void OVXNotificationListener::handleOpenRootFolder(const DistributedNotification&) {
    invoke(onOpenRootFolder);
}

void OVXNotificationListener::handleReleaseOfflineStorage(const DistributedNotification&) {
    invoke(onReleaseOfflineStorage);
}

void OVXNotificationListener::handleRevealSyncFailure(const DistributedNotification& request) {
    if (const auto id = failureIdOf(request)) {
        invoke(onRevealSyncFailure, *id);
    }
}

void OVXNotificationListener::handleRetrySyncFailure(const DistributedNotification& request) {
    if (const auto id = failureIdOf(request)) {
        invoke(onRetrySyncFailure, *id);
    }
}

void OVXNotificationListener::handleDismissSyncFailure(const DistributedNotification& request) {
    if (const auto id = failureIdOf(request)) {
        invoke(onDismissSyncFailure, *id);
    }
}

void OVXNotificationListener::handlePrepareForShutdown(const DistributedNotification& request) {
    Replier replier = center_.replier(request);
    // Only warns: the callback still runs, so the application prepares for shutdown even when
    // nobody can be told that it is ready.
    if (!replier.canReply()) {
        QuarnLog::warn(LogTag::mainApp,
                       "OVX request " + request.name + " carries no reply address; no answer will be sent");
    }
    // Shared because std::function must be copyable, while ReplyOnce is not: every copy of the
    // completion points to the same sent flag.
    auto once = std::make_shared<ReplyOnce>(std::move(replier));
    if (!onPrepareForShutdown) {
        once->send();
        return;
    }
    Completion completion = [once] { once->send(); };
    // Leaves the completion as the sole owner. If this local reference stayed, a callback that
    // dropped its completion unused would get its fallback answer only after this handler
    // returned.
    once.reset();
    // Moved for the same reason: a copy left here would delay the fallback answer.
    invoke(onPrepareForShutdown, std::move(completion));
}

void OVXNotificationListener::handleSetOnDemandSync(const DistributedNotification& request) {
    const auto it = request.userInfo.find(OVXBusKey::enabled);
    // Strictly a bool: {"enabled": 1} is dropped, so a malformed message cannot switch anything on
    // or off.
    if (it == request.userInfo.end() || !it->is_boolean()) {
        dropRequest(request, "no bool switch value");
        return;
    }
    invoke(onSetOnDemandSync, it->get<bool>());
}

}  // namespace quarn::common
