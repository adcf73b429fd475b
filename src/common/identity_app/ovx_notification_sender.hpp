#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/service/quarn_types.hpp"
#include "common/service/status_types.hpp"

namespace quarn::platform {
class DistributedNotificationCenter;
}

namespace quarn::common {

// What the application tells the identity app, as bus messages (names and userInfo in ovx_bus_names.hpp;
// the object is always null). Each post returns whether it was handed to the bus; the identity app may not
// be running, and nothing waits for it. No post carries a token or a LAN credential.
// The centre must outlive the sender. Used on one thread (the main thread), like the centre's post().
//
// Sync failure lists: postSyncFailures answers true only when a socket of the identity app's participant
// (OVXBusParticipant::identityApp, or the one given at construction) took the message, so that a list the
// identity app never got is offered again. A list is cut to its first kMaxListedFailures entries, and each
// entry's texts to the bounds of FailureTextBounds (in bytes of their JSON text; a path keeps its end, every
// other text its start, see boundedJsonText), so that a list of that many maximal entries always fits in one
// bus message: a list that never fitted would be offered again every second and never arrive.
class OVXNotificationSender {
  public:
    static constexpr std::size_t kMaxListedFailures = 200;
    struct FailureTextBounds {
        static constexpr std::size_t id = 40;  // a UUID takes 36
        static constexpr std::size_t domainId = 96;
        static constexpr std::size_t consoleId = 96;
        static constexpr std::size_t path = 192;
        static constexpr std::size_t message = 144;
    };

    explicit OVXNotificationSender(platform::DistributedNotificationCenter& center);
    OVXNotificationSender(platform::DistributedNotificationCenter& center,
                          std::string identityAppParticipant);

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
    // Counts of every console together, or of one console.
    bool postSyncingCount(int count, int failedCount);
    bool postSyncingCount(int count, int failedCount, std::string consoleId);
    // Failure lists of every console together, or of one console; true when the identity app took it.
    bool postSyncFailures(const std::vector<SyncFailure>& failures);
    bool postSyncFailures(const std::vector<SyncFailure>& failures, std::string consoleId);

  private:
    bool postFailureList(const std::vector<SyncFailure>& failures, std::optional<std::string> consoleId);

    platform::DistributedNotificationCenter& center_;
    std::string identityAppParticipant_;
};

}  // namespace quarn::common
