#include "common/identity_app/ovx_notification_sender.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/identity_app/ovx_bus_names.hpp"
#include "platform/foundation/distributed_notification_center.hpp"

namespace quarn::common {
namespace {

using Json = nlohmann::json;

template <typename T>
Json valueOrNull(std::optional<T> value) {
    return value ? Json(std::move(*value)) : Json(nullptr);
}

template <typename Enum>
Json number(Enum value) {
    return Json(static_cast<int>(value));
}

}  // namespace

bool OVXNotificationSender::postLaunch() {
    return center_.post(OVXPostName::launch, std::nullopt);
}

bool OVXNotificationSender::postAvailableToConnect() {
    return center_.post(OVXPostName::availableToConnect, std::nullopt);
}

bool OVXNotificationSender::postUnableToConnect() {
    return center_.post(OVXPostName::unableToConnect, std::nullopt);
}

bool OVXNotificationSender::postConnectionType(QuarnConnectionType type) {
    return center_.post(OVXPostName::connectionType, std::nullopt,
                        Json{{OVXBusKey::connectionType, number(type)}});
}

bool OVXNotificationSender::postEventMessage(OVXEventId id, std::optional<std::string> consoleId,
                                             OVXEventType type, std::optional<std::string> title,
                                             std::optional<std::string> message,
                                             std::optional<std::string> notificationTitle,
                                             std::optional<std::string> notificationMessage,
                                             std::vector<OVXEventAction> actions) {
    Json actionNumbers = Json::array();
    for (const auto action : actions) {
        actionNumbers.push_back(number(action));
    }
    Json userInfo{
        {OVXBusKey::id, text(id)},
        {OVXBusKey::consoleId, valueOrNull(std::move(consoleId))},
        {OVXBusKey::type, number(type)},
        {OVXBusKey::title, valueOrNull(std::move(title))},
        {OVXBusKey::message, valueOrNull(std::move(message))},
        {OVXBusKey::notificationTitle, valueOrNull(std::move(notificationTitle))},
        {OVXBusKey::notificationMessage, valueOrNull(std::move(notificationMessage))},
        {OVXBusKey::actions, std::move(actionNumbers)},
    };
    return center_.post(OVXPostName::eventMessage, std::nullopt, std::move(userInfo));
}

bool OVXNotificationSender::postEventClear(OVXEventId id, std::optional<std::string> consoleId) {
    return center_.post(
        OVXPostName::eventClear, std::nullopt,
        Json{{OVXBusKey::id, text(id)}, {OVXBusKey::consoleId, valueOrNull(std::move(consoleId))}});
}

bool OVXNotificationSender::postOnDemandSyncState(std::string consoleId,
                                                  std::optional<std::string> consoleName,
                                                  std::optional<bool> adminEnabled, bool userEnabled,
                                                  bool mounted, std::optional<std::string> rootPath) {
    Json userInfo{
        {OVXBusKey::consoleId, std::move(consoleId)},
        {OVXBusKey::consoleName, valueOrNull(std::move(consoleName))},
        {OVXBusKey::adminEnabled, valueOrNull(adminEnabled)},
        {OVXBusKey::userEnabled, userEnabled},
        {OVXBusKey::mounted, mounted},
        {OVXBusKey::rootPath, valueOrNull(std::move(rootPath))},
    };
    return center_.post(OVXPostName::onDemandSyncState, std::nullopt, std::move(userInfo));
}

bool OVXNotificationSender::postConsoleReachability(std::string consoleId, bool reachable) {
    return center_.post(
        OVXPostName::consoleReachability, std::nullopt,
        Json{{OVXBusKey::consoleId, std::move(consoleId)}, {OVXBusKey::reachable, reachable}});
}

bool OVXNotificationSender::postMessage(std::string title, std::string message) {
    return center_.post(OVXPostName::message, std::nullopt,
                        Json{{OVXBusKey::title, std::move(title)}, {OVXBusKey::message, std::move(message)}});
}

}  // namespace quarn::common
