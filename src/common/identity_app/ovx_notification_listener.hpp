#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/distributed_notification_center.hpp"

namespace quarn::common {

// The identity app's requests to the application (names and payloads in ovx_bus_names.hpp), handed to the
// callbacks below on the main loop. Set the callbacks before startListening(); an unset (empty) callback
// ignores its request. A request whose payload has the wrong shape is dropped with a warning.
//
// onPrepareForShutdown gets a completion that answers the identity app. The answer goes out exactly once:
// on the first call of the completion, or, when every copy of it is destroyed uncalled, then, so that the
// identity app is never left waiting. Without a callback the request is answered at once. The completion
// may be called on any thread, also after the listener is gone.
//
// The centre must outlive the listener; destroying the listener stops it.
class OVXNotificationListener {
  public:
    using Completion = std::function<void()>;

    explicit OVXNotificationListener(platform::DistributedNotificationCenter& center);
    ~OVXNotificationListener();
    OVXNotificationListener(const OVXNotificationListener&) = delete;
    OVXNotificationListener& operator=(const OVXNotificationListener&) = delete;

    std::function<void()> onCredentialsChanged;
    std::function<void()> onOpenRootFolder;
    std::function<void()> onReleaseOfflineStorage;
    std::function<void(const std::string& failureId)> onRevealSyncFailure;
    std::function<void(const std::string& failureId)> onRetrySyncFailure;
    std::function<void(const std::string& failureId)> onDismissSyncFailure;
    std::function<void(Completion completion)> onPrepareForShutdown;
    std::function<void(bool enabled)> onSetOnDemandSync;

    // Starts taking requests. A second call does nothing.
    void startListening();
    void stopListening();

  private:
    using Handler = void (OVXNotificationListener::*)(const platform::DistributedNotification&);

    void handleCredentialsChanged(const platform::DistributedNotification& request);
    void handleOpenRootFolder(const platform::DistributedNotification& request);
    void handleReleaseOfflineStorage(const platform::DistributedNotification& request);
    void handleRevealSyncFailure(const platform::DistributedNotification& request);
    void handleRetrySyncFailure(const platform::DistributedNotification& request);
    void handleDismissSyncFailure(const platform::DistributedNotification& request);
    void handlePrepareForShutdown(const platform::DistributedNotification& request);
    void handleSetOnDemandSync(const platform::DistributedNotification& request);

    platform::DistributedNotificationCenter& center_;
    std::vector<platform::DistributedNotificationCenter::ObserverToken> observers_;
};

}  // namespace quarn::common
