#pragma once

#include <string_view>

// The names and payload keys of the messages between the application, its extension and the identity app on
// the notification bus (platform::DistributedNotificationCenter). Both ends of each message use these.
namespace quarn::common {

// Posted by the application for the identity app to show. The userInfo of each is listed beside it; absent
// optionals are JSON null.
struct OVXPostName {
    // {}
    static constexpr std::string_view launch = "com.orvex.quarn.ovx.launch";
    static constexpr std::string_view availableToConnect = "com.orvex.quarn.ovx.availableToConnect";
    static constexpr std::string_view unableToConnect = "com.orvex.quarn.ovx.unableToConnect";
    // {"connectionType": QuarnConnectionType as its number}
    static constexpr std::string_view connectionType = "com.orvex.quarn.ovx.connectionType";
    // {"id": OVXEventId text, "consoleId", "type": OVXEventType number, "title", "message",
    //  "notificationTitle", "notificationMessage", "actions": [OVXEventAction numbers]}
    static constexpr std::string_view eventMessage = "com.orvex.quarn.ovx.eventMessage";
    // {"id", "consoleId"}
    static constexpr std::string_view eventClear = "com.orvex.quarn.ovx.eventClear";
    // {"consoleId", "consoleName", "adminEnabled", "userEnabled", "mounted", "rootPath"}
    static constexpr std::string_view onDemandSyncState = "com.orvex.quarn.ovx.onDemandSyncState";
    // {"consoleId", "reachable"}
    static constexpr std::string_view consoleReachability = "com.orvex.quarn.ovx.consoleReachability";
    // {"title", "message"}
    static constexpr std::string_view message = "com.orvex.quarn.ovx.message";
    // {"consoleId": text, or null for every console together, "count": items syncing (smoothed),
    //  "failedCount": failures that count as failed}
    static constexpr std::string_view syncingCount = "com.orvex.quarn.ovx.syncingCount";
    // {"consoleId": text or null as above, "failures": [{"id", "domainId", "consoleId", "path", "message",
    //  "kind": SyncFailureKind as its number}], newest first, texts bounded (OVXNotificationSender)}
    static constexpr std::string_view syncFailures = "com.orvex.quarn.ovx.syncFailures";
};

// The names under which the programs join the bus (the participant of
// platform::DistributedNotificationCenter).
struct OVXBusParticipant {
    // The identity app: the sender asks whether a failure list reached a socket of this name.
    static constexpr std::string_view identityApp = "ovx";
};

// Sent by the identity app to the application. prepareForShutdown is a request: the application answers it
// (bus reply, empty userInfo) once it is ready to be stopped.
struct OVXRequestName {
    // {}
    static constexpr std::string_view credentialsChanged = "com.orvex.ovx.quarn.credentialsChanged";
    static constexpr std::string_view openRootFolder = "com.orvex.ovx.quarn.openRootFolder";
    static constexpr std::string_view releaseOfflineStorage = "com.orvex.ovx.quarn.releaseOfflineStorage";
    static constexpr std::string_view prepareForShutdown = "com.orvex.ovx.quarn.prepareForShutdown";
    // {"failureId": text}
    static constexpr std::string_view revealSyncFailure = "com.orvex.ovx.quarn.revealSyncFailure";
    static constexpr std::string_view retrySyncFailure = "com.orvex.ovx.quarn.retrySyncFailure";
    static constexpr std::string_view dismissSyncFailure = "com.orvex.ovx.quarn.dismissSyncFailure";
    // {"enabled": bool}
    static constexpr std::string_view setOnDemandSync = "com.orvex.ovx.quarn.setOnDemandSync";
};

// userInfo keys of the messages above.
struct OVXBusKey {
    static constexpr std::string_view connectionType = "connectionType";
    static constexpr std::string_view id = "id";
    static constexpr std::string_view consoleId = "consoleId";
    static constexpr std::string_view type = "type";
    static constexpr std::string_view title = "title";
    static constexpr std::string_view message = "message";
    static constexpr std::string_view notificationTitle = "notificationTitle";
    static constexpr std::string_view notificationMessage = "notificationMessage";
    static constexpr std::string_view actions = "actions";
    static constexpr std::string_view consoleName = "consoleName";
    static constexpr std::string_view adminEnabled = "adminEnabled";
    static constexpr std::string_view userEnabled = "userEnabled";
    static constexpr std::string_view mounted = "mounted";
    static constexpr std::string_view rootPath = "rootPath";
    static constexpr std::string_view reachable = "reachable";
    static constexpr std::string_view failureId = "failureId";
    static constexpr std::string_view enabled = "enabled";
    static constexpr std::string_view count = "count";
    static constexpr std::string_view failedCount = "failedCount";
    static constexpr std::string_view failures = "failures";
    static constexpr std::string_view domainId = "domainId";
    static constexpr std::string_view path = "path";
    static constexpr std::string_view kind = "kind";
};

// Notifications of the application's own programs.
struct QuarnDistributedNotification {
    // Posted by the extension to ask the application to free up space; the object is the domain id.
    static constexpr std::string_view freeUpSpaceRequested = "com.orvex.quarn.freeUpSpaceRequested";
};

}  // namespace quarn::common
