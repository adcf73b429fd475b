/*
 * Declares which selectors each side of the connection answers, with the type of every argument
 * and reply slot. The export and proxy adapters index into values on the strength of these lists,
 * so a change to the service list has to be matched in SDKServiceProtocol and in both adapters.
 * Each interface is built on first request and then handed out as a copy.
 */
#include "common/ipc/xpc_interface_factory.hpp"

#include <string>
#include <vector>

namespace quarn::common {

namespace {

using platform::xpc::XPCInterface;
using platform::xpc::XPCSelectorDeclaration;
using platform::xpc::XPCSlot;
using platform::xpc::XPCValueType;

const XPCSlot kText = XPCSlot::of(XPCValueType::text);
const XPCSlot kOptionalText = XPCSlot::optionalOf(XPCValueType::text);
const XPCSlot kI32 = XPCSlot::of(XPCValueType::i32);
const XPCSlot kU32 = XPCSlot::of(XPCValueType::u32);
const XPCSlot kU64 = XPCSlot::of(XPCValueType::u64);
const XPCSlot kBool = XPCSlot::of(XPCValueType::boolean);
const XPCSlot kOptionalBytes = XPCSlot::optionalOf(XPCValueType::bytes);
const XPCSlot kOptionalError = XPCSlot::optionalOf(XPCValueType::error);

// Declares a selector that is answered. An empty reply list still means a reply, one without
// values, as for cancelAllInFlightRequests.
XPCSelectorDeclaration call(std::string_view selector, std::vector<XPCSlot> arguments,
                            std::vector<XPCSlot> reply) {
    return {std::string(selector), std::move(arguments), std::move(reply)};
}

// The absent reply list, as opposed to an empty one, marks a selector that gets no answer at all.
XPCSelectorDeclaration oneWay(std::string_view selector, std::vector<XPCSlot> arguments) {
    return {std::string(selector), std::move(arguments), std::nullopt};
}

XPCInterface makeServiceInterface() {
    namespace s = service_selectors;
    // The reply shapes that several selectors share. The error is last in each, which
    // replyValuesThatFit depends on when it replaces a JSON or content reply.
    const std::vector<XPCSlot> errorOnly{kOptionalError};
    const std::vector<XPCSlot> json{kOptionalBytes, kOptionalError};
    const std::vector<XPCSlot> content{kOptionalBytes, kOptionalBytes, kOptionalError};
    return XPCInterface(
        "SDKServiceProtocol",
        {
            call(s::connect, {kText, kText}, errorOnly),
            call(s::disconnect, {kText}, errorOnly),
            call(s::getConnectionState, {kText}, {kI32}),
            call(s::getSyncRank, {kText}, json),
            call(s::getRootChildren, {kText}, json),
            call(s::enumerateChanges, {kText, kText, kI32}, json),
            call(s::enumerateItems, {kText, kText, kI32, kOptionalText, kBool}, json),
            call(s::getItemMetadata, {kText, kText}, json),
            call(s::createFolder, {kText, kText, kText}, json),
            call(s::modifyItem, {kText, kText, kU32, kOptionalText, kOptionalText, kOptionalText}, json),
            call(s::deleteItem, {kText, kText, kOptionalText, kOptionalText}, json),
            call(s::getThumbnail, {kText, kText}, content),
            call(s::downloadFile, {kText, kText, kText, kU64, kOptionalText, kText}, json),
            call(s::fetchContent, {kText, kText, kU64, kU64, kOptionalText, kText}, content),
            call(s::uploadFile,
                 {kText, kText, kText, kText, kU64, kOptionalText, kOptionalText, kBool, kText}, json),
            call(s::cancelTask, {kText, kText}, {kBool}),
            call(s::showShareLinkWindow, {kText, kText}, errorOnly),
            call(s::notifyLowLocalStorage, {kBool}, errorOnly),
            call(s::notifyLockedQuarnOpen, {kText}, errorOnly),
        });
}

// Mixes both kinds of declaration: the first two selectors are sent without an answer, while ping
// is answered with a boolean and the last with an empty reply.
XPCInterface makeClientInterface() {
    namespace c = client_selectors;
    return XPCInterface("SDKClientProtocol",
                        {
                            oneWay(c::progressDidUpdate, {kText, kU64, kU64}),
                            oneWay(c::quarnNotificationDidOccur, {kText, kText, kText, kText}),
                            call(c::ping, {}, {kBool}),
                            call(c::cancelAllInFlightRequests, {}, {}),
                        });
}

}  // namespace

XPCInterface XPCInterfaceFactory::serviceInterface() {
    // Initialised once even when several threads make the first call. Callers get copies, so the
    // check in SDKServiceRemoteProxy::forConnection compares interfaces with == and not by
    // address.
    static const XPCInterface interface = makeServiceInterface();
    return interface;
}

XPCInterface XPCInterfaceFactory::clientInterface() {
    static const XPCInterface interface = makeClientInterface();
    return interface;
}

}  // namespace quarn::common
