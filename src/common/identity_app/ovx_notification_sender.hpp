#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/service/quarn_types.hpp"

namespace quarn::platform {
class DistributedNotificationCenter;
}

namespace quarn::common {

// What the application tells the identity app, as bus messages (names and userInfo in ovx_bus_names.hpp;
// the object is always null). Each post returns whether it was handed to the bus; the identity app may not
// be running, and nothing waits for it. No post carries a token or a LAN credential.
// The centre must outlive the sender.
class OVXNotificationSender {
  public:
    explicit OVXNotificationSender(platform::DistributedNotificationCenter& center) : center_(center) {}

    bool postLaunch();
    bool postAvailableToConnect();
    bool postUnableToConnect();
    bool postConnectionType(QuarnConnectionType type);
    bool postEventMessage(OVXEventId id, std::optional<std::string> consoleId, OVXEventType type,
                          std::optional<std::string> title, std::optional<std::string> message,
                          std::optional<std::string> notificationTitle,
                          std::optional<std::string> notificationMessage,
                          std::vector<OVXEventAction> actions);
    bool postEventClear(OVXEventId id, std::optional<std::string> consoleId);
    bool postOnDemandSyncState(std::string consoleId, std::optional<std::string> consoleName,
                               std::optional<bool> adminEnabled, bool userEnabled, bool mounted,
                               std::optional<std::string> rootPath);
    bool postConsoleReachability(std::string consoleId, bool reachable);
    bool postMessage(std::string title, std::string message);

  private:
    platform::DistributedNotificationCenter& center_;
};

}  // namespace quarn::common
