/*
 * Builds the JSON payload of each message and hands it to the notification centre, passing the
 * centre's result back to the caller. Small helpers fix how values appear in the payload: absent
 * optionals become null and enums become numbers. Most messages go out through post(), with their
 * texts unshortened except for the console id of a syncing count. Failure lists take a separate
 * path, postFailureList, which cuts the list and its texts and uses postReaching() to learn
 * whether the identity app took it. The size arithmetic behind those cuts is checked at compile
 * time.
 */
#include "common/identity_app/ovx_notification_sender.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/identity_app/bounded_json_text.hpp"
#include "common/identity_app/ovx_bus_names.hpp"
#include "platform/foundation/distributed_notification_center.hpp"

namespace quarn::common {
namespace {

using Json = nlohmann::json;

// Tests whether a value is present, not whether it is true or non-empty: an optional<bool> holding
// false becomes false, and only an empty optional becomes null.
template <typename T>
Json valueOrNull(std::optional<T> value) {
    return value ? Json(std::move(*value)) : Json(nullptr);
}

// The enumerators' numeric values are thus part of the message format; renumbering an enum changes
// what the receiver reads.
template <typename Enum>
Json number(Enum value) {
    return Json(static_cast<int>(value));
}

using Bounds = OVXNotificationSender::FailureTextBounds;

// The JSON text of an entry besides its texts: {"consoleId":"","domainId":"","id":"","kind":255,
// "message":"","path":""} and the comma before it.
constexpr std::size_t kEntryFrame = 73;
// With the current bounds this is 73 + 40 + 96 + 96 + 192 + 144 = 641 bytes. The frame allows
// three characters for the kind, so a SyncFailureKind with a longer number, or a new field in
// failureEntry, needs a larger frame.
constexpr std::size_t kMaxEntryBytes =
    kEntryFrame + Bounds::id + Bounds::domainId + Bounds::consoleId + Bounds::path + Bounds::message;
// The message around the list: name, object, userInfo, its console id and keys.
constexpr std::size_t kListFrame = 512;
// 200 entries of 641 bytes plus 512 make 128712 bytes. Raising a bound or the list length beyond
// what one message holds stops the build here, not the delivery at run time.
static_assert(OVXNotificationSender::kMaxListedFailures * kMaxEntryBytes + kListFrame <=
                  platform::DistributedNotificationCenter::kMaxMessageBytes,
              "a list of maximal failure entries must fit in one bus message");

// The fields written here must match those counted in kEntryFrame. The path keeps its end because
// that is where the file name stands. The id's bound must stay above the length of real ids, since
// a shortened one would no longer name its failure when it comes back in a reveal, retry or
// dismiss request.
Json failureEntry(const SyncFailure& failure) {
    return Json{
        {OVXBusKey::id, boundedJsonText(failure.id, Bounds::id, KeepPart::start)},
        {OVXBusKey::domainId, boundedJsonText(failure.domainId, Bounds::domainId, KeepPart::start)},
        {OVXBusKey::consoleId, boundedJsonText(failure.consoleId, Bounds::consoleId, KeepPart::start)},
        {OVXBusKey::path, boundedJsonText(failure.path, Bounds::path, KeepPart::end)},
        {OVXBusKey::message, boundedJsonText(failure.message, Bounds::message, KeepPart::start)},
        {OVXBusKey::kind, number(failure.kind)},
    };
}

// Uses the same bound and the same kept part as failureEntry, so a long console id is shortened to
// the same text around the list and inside its entries.
Json consoleIdOrNull(std::optional<std::string> consoleId) {
    if (!consoleId) {
        return Json(nullptr);
    }
    return Json(boundedJsonText(*consoleId, Bounds::consoleId, KeepPart::start));
}

}  // namespace

OVXNotificationSender::OVXNotificationSender(platform::DistributedNotificationCenter& center)
    : OVXNotificationSender(center, std::string(OVXBusParticipant::identityApp)) {}

// The participant name is used only for failure lists; the other posts do not depend on it.
OVXNotificationSender::OVXNotificationSender(platform::DistributedNotificationCenter& center,
                                             std::string identityAppParticipant)
    : center_(center), identityAppParticipant_(std::move(identityAppParticipant)) {}

bool OVXNotificationSender::postLaunch() {
    return center_.post(OVXPostName::launch, std::nullopt);
}

bool OVXNotificationSender::postAvailableToConnect() {
    return center_.post(OVXPostName::availableToConnect, std::nullopt);
}

bool OVXNotificationSender::postUnableToConnect() {
    return center_.post(OVXPostName::unableToConnect, std::nullopt);
}

// The inner braces are one key and value, from which nlohmann::json builds an object:
// {"connectionType": n}.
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
    // Created as an array so that an event without actions carries [] and not null. Order and
    // duplicates are kept as given.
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

// Writes the id and the console id in the same form as postEventMessage, so the receiver can match
// the pair against the event shown earlier.
bool OVXNotificationSender::postEventClear(OVXEventId id, std::optional<std::string> consoleId) {
    return center_.post(
        OVXPostName::eventClear, std::nullopt,
        Json{{OVXBusKey::id, text(id)}, {OVXBusKey::consoleId, valueOrNull(std::move(consoleId))}});
}

bool OVXNotificationSender::postOnDemandSyncState(std::string consoleId,
                                                  std::optional<std::string> consoleName,
                                                  std::optional<bool> adminEnabled, bool userEnabled,
                                                  bool mounted, std::optional<std::string> rootPath) {
    // adminEnabled has three states in the message: true, false, and null when it is not known.
    // The other two switches are always plain bools.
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

bool OVXNotificationSender::postSyncingCount(int count, int failedCount) {
    return center_.post(OVXPostName::syncingCount, std::nullopt,
                        Json{{OVXBusKey::consoleId, nullptr},
                             {OVXBusKey::count, count},
                             {OVXBusKey::failedCount, failedCount}});
}

// Passing a console id is what selects this overload. The id is always sent as text, never as
// null, which would mean all consoles.
bool OVXNotificationSender::postSyncingCount(int count, int failedCount, std::string consoleId) {
    return center_.post(OVXPostName::syncingCount, std::nullopt,
                        Json{{OVXBusKey::consoleId, consoleIdOrNull(std::move(consoleId))},
                             {OVXBusKey::count, count},
                             {OVXBusKey::failedCount, failedCount}});
}

bool OVXNotificationSender::postSyncFailures(const std::vector<SyncFailure>& failures) {
    return postFailureList(failures, std::nullopt);
}

bool OVXNotificationSender::postSyncFailures(const std::vector<SyncFailure>& failures,
                                             std::string consoleId) {
    return postFailureList(failures, std::move(consoleId));
}

bool OVXNotificationSender::postFailureList(const std::vector<SyncFailure>& failures,
                                            std::optional<std::string> consoleId) {
    Json entries = Json::array();
    // Keeps the front of the list: of 250 failures the first 200 go out and the last 50 are left
    // out without a mark in the message. The caller must therefore put the newest first. An empty
    // list is still posted, as [], so that the receiver learns there are no failures left.
    const std::size_t listed = std::min(failures.size(), kMaxListedFailures);
    for (std::size_t index = 0; index < listed; ++index) {
        entries.push_back(failureEntry(failures[index]));
    }
    // post() would only tell that the bus took the message. True from here covers a shortened list
    // too, so it does not mean that every failure was listed.
    return center_.postReaching(identityAppParticipant_, OVXPostName::syncFailures, std::nullopt,
                                Json{{OVXBusKey::consoleId, consoleIdOrNull(std::move(consoleId))},
                                     {OVXBusKey::failures, std::move(entries)}});
}

}  // namespace quarn::common
