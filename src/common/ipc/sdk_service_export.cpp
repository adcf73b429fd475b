/*
 * Turns an incoming selector call into a typed call on the service, and the service's typed answer
 * back into wire values. The selector text is looked up in a static table, the switch in receive
 * unpacks the positional arguments for the request found, and a small adapter wraps the reply
 * block in the callable type the method expects. The adapter carries the block from then on, so an
 * answer may be sent long after receive has returned. A new request has to be added to the enum,
 * the table and the switch together, in the order declared by XPCInterfaceFactory.
 */
#include "common/ipc/sdk_service_export.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ipc/xpc_errors.hpp"
#include "common/ipc/xpc_interface_factory.hpp"
#include "platform/xpc/xpc_frame.hpp"

namespace quarn::common {

namespace {

using platform::xpc::XPCReplyBlock;
using platform::xpc::XPCValue;
using Bytes = SDKServiceProtocol::Bytes;
using Error = SDKServiceProtocol::Error;

// Stands in for the selector text so that receive can use a switch, which C++ does not allow on
// strings. Messages are matched by selector, so these numbers never leave this file and their
// order is free to change.
enum class Request {
    connect,
    disconnect,
    getConnectionState,
    getSyncRank,
    getRootChildren,
    enumerateChanges,
    enumerateItems,
    getItemMetadata,
    createFolder,
    modifyItem,
    deleteItem,
    getThumbnail,
    downloadFile,
    fetchContent,
    uploadFile,
    cancelTask,
    showShareLinkWindow,
    notifyLowLocalStorage,
    notifyLockedQuarnOpen,
};

// Built on the first call, which C++ makes safe across threads, and only read afterwards. The keys
// are views rather than copies, so the text behind each selector constant has to outlive the map.
const std::unordered_map<std::string_view, Request>& requestsBySelector() {
    namespace s = service_selectors;
    static const std::unordered_map<std::string_view, Request> requests{
        {s::connect, Request::connect},
        {s::disconnect, Request::disconnect},
        {s::getConnectionState, Request::getConnectionState},
        {s::getSyncRank, Request::getSyncRank},
        {s::getRootChildren, Request::getRootChildren},
        {s::enumerateChanges, Request::enumerateChanges},
        {s::enumerateItems, Request::enumerateItems},
        {s::getItemMetadata, Request::getItemMetadata},
        {s::createFolder, Request::createFolder},
        {s::modifyItem, Request::modifyItem},
        {s::deleteItem, Request::deleteItem},
        {s::getThumbnail, Request::getThumbnail},
        {s::downloadFile, Request::downloadFile},
        {s::fetchContent, Request::fetchContent},
        {s::uploadFile, Request::uploadFile},
        {s::cancelTask, Request::cancelTask},
        {s::showShareLinkWindow, Request::showShareLinkWindow},
        {s::notifyLowLocalStorage, Request::notifyLowLocalStorage},
        {s::notifyLockedQuarnOpen, Request::notifyLockedQuarnOpen},
    };
    return requests;
}

// The values of a JSON or content reply as they are sent: unchanged when they fit in one frame; otherwise
// every data slot nil and the error slot a general failure that says how large the reply was, so that the
// caller gets an ordinary error reply instead of a dropped connection.
std::vector<XPCValue> replyValuesThatFit(std::vector<XPCValue> values) {
    const std::size_t size = platform::xpc::frameSize({}, values);
    if (platform::xpc::fitsInFrame(size)) {
        return values;
    }
    // Keeping the slot count keeps the declared reply shape: a JSON reply becomes {nil, error} and
    // a content reply {nil, nil, error}. Both declare the error last, which is why back() is the
    // slot to fill; it also means that values must not be empty, and the two callers pass 2 and 3
    // values.
    std::vector<XPCValue> replaced(values.size());
    replaced.back() = XPCValue::error(makeXPCError(
        XPCErrorCode::generalFailure, "The reply of " + std::to_string(size) +
                                          " bytes is too large to send; the limit is " +
                                          std::to_string(platform::xpc::kXPCMaxFrameBytes) + " bytes."));
    return replaced;
}

// The block moves into the returned callable, so destroying that callable uncalled drops the block
// too, and the caller then gets the reply-dropped error. Success still sends one value, an absent
// error, because the declared reply has one optional slot and is not empty.
SDKServiceProtocol::ErrorReply errorReply(XPCReplyBlock block) {
    return [block = std::move(block)](std::optional<Error> error) mutable {
        std::vector<XPCValue> values;
        values.push_back(XPCValue::optionalError(std::move(error)));
        block.reply(std::move(values));
    };
}

// Matches the single i32 slot declared for getConnectionState. There is no error slot, so whatever
// the service has to report must be expressed in the number itself.
SDKServiceProtocol::StateReply stateReply(XPCReplyBlock block) {
    return [block = std::move(block)](std::int32_t state) mutable {
        std::vector<XPCValue> values;
        values.push_back(XPCValue::i32(state));
        block.reply(std::move(values));
    };
}

// replyValuesThatFit would not work for this reply or for stateReply: it writes an error into the
// last slot, which here is declared as a boolean.
SDKServiceProtocol::BoolReply boolReply(XPCReplyBlock block) {
    return [block = std::move(block)](bool answer) mutable {
        std::vector<XPCValue> values;
        values.push_back(XPCValue::boolean(answer));
        block.reply(std::move(values));
    };
}

// Data goes first and the error last, because replyValuesThatFit overwrites the last slot and the
// remote proxy reads index 0 as JSON and index 1 as the error.
SDKServiceProtocol::JsonReply jsonReply(XPCReplyBlock block) {
    return [block = std::move(block)](std::optional<Bytes> json, std::optional<Error> error) mutable {
        std::vector<XPCValue> values;
        values.reserve(2);
        values.push_back(XPCValue::optionalBytes(std::move(json)));
        values.push_back(XPCValue::optionalError(std::move(error)));
        block.reply(replyValuesThatFit(std::move(values)));
    };
}

// The frame limit applies to all three values together, so JSON and content that would each fit
// alone can still be replaced as a pair by the size error.
SDKServiceProtocol::ContentReply contentReply(XPCReplyBlock block) {
    return [block = std::move(block)](std::optional<Bytes> json, std::optional<Bytes> content,
                                      std::optional<Error> error) mutable {
        std::vector<XPCValue> values;
        values.reserve(3);
        values.push_back(XPCValue::optionalBytes(std::move(json)));
        values.push_back(XPCValue::optionalBytes(std::move(content)));
        values.push_back(XPCValue::optionalError(std::move(error)));
        block.reply(replyValuesThatFit(std::move(values)));
    };
}

}  // namespace

SDKServiceExport::SDKServiceExport(std::weak_ptr<SDKServiceProtocol> service)
    : service_(std::move(service)) {}

void SDKServiceExport::receive(platform::xpc::XPCIncomingMessage message) {
    // The strong pointer lives until receive returns, so the service cannot be destroyed in the
    // middle of the call even if its last other owner lets go on another thread. It does not cover
    // work that the service continues later.
    const auto service = service_.lock();
    const auto& requests = requestsBySelector();
    const auto found = requests.find(message.selector);
    // All three conditions are tested before anything is moved out of the message. The last one
    // also guards the dereference of message.reply below.
    if (!service || found == requests.end() || !message.reply) {
        return;  // the reply block, dropped unanswered, answers the caller with an error
    }
    // Each case reads an index at most once. That matters because C++ does not fix the order in
    // which the arguments of one call are evaluated; as every take touches a different value, any
    // order gives the same result.
    auto& a = message.arguments;
    auto reply = std::move(*message.reply);
    // The connection has checked the values against the service interface: types and counts are right.
    switch (found->second) {
        case Request::connect:
            service->connect(a[0].takeText(), a[1].takeText(), errorReply(std::move(reply)));
            break;
        case Request::disconnect:
            service->disconnect(a[0].takeText(), errorReply(std::move(reply)));
            break;
        case Request::getConnectionState:
            service->getConnectionState(a[0].takeText(), stateReply(std::move(reply)));
            break;
        case Request::getSyncRank:
            service->getSyncRank(a[0].takeText(), jsonReply(std::move(reply)));
            break;
        case Request::getRootChildren:
            service->getRootChildren(a[0].takeText(), jsonReply(std::move(reply)));
            break;
        case Request::enumerateChanges:
            service->enumerateChanges(a[0].takeText(), a[1].takeText(), a[2].asI32(),
                                      jsonReply(std::move(reply)));
            break;
        case Request::enumerateItems:
            service->enumerateItems(a[0].takeText(), a[1].takeText(), a[2].asI32(), a[3].takeOptionalText(),
                                    a[4].asBool(), jsonReply(std::move(reply)));
            break;
        case Request::getItemMetadata:
            service->getItemMetadata(a[0].takeText(), a[1].takeText(), jsonReply(std::move(reply)));
            break;
        case Request::createFolder:
            service->createFolder(a[0].takeText(), a[1].takeText(), a[2].takeText(),
                                  jsonReply(std::move(reply)));
            break;
        // Indexes 3 to 5 are name, parentId and mtag. They share one type, so exchanging two of
        // them would compile and also pass the connection's type check.
        case Request::modifyItem:
            service->modifyItem(a[0].takeText(), a[1].takeText(), a[2].asU32(), a[3].takeOptionalText(),
                                a[4].takeOptionalText(), a[5].takeOptionalText(),
                                jsonReply(std::move(reply)));
            break;
        case Request::deleteItem:
            service->deleteItem(a[0].takeText(), a[1].takeText(), a[2].takeOptionalText(),
                                a[3].takeOptionalText(), jsonReply(std::move(reply)));
            break;
        case Request::getThumbnail:
            service->getThumbnail(a[0].takeText(), a[1].takeText(), contentReply(std::move(reply)));
            break;
        case Request::downloadFile:
            service->downloadFile(a[0].takeText(), a[1].takeText(), a[2].takeText(), a[3].asU64(),
                                  a[4].takeOptionalText(), a[5].takeText(), jsonReply(std::move(reply)));
            break;
        // a[2] is the start and a[3] the end of the byte range; both are u64, so only their
        // position tells them apart.
        case Request::fetchContent:
            service->fetchContent(a[0].takeText(), a[1].takeText(), a[2].asU64(), a[3].asU64(),
                                  a[4].takeOptionalText(), a[5].takeText(), contentReply(std::move(reply)));
            break;
        // Nine values, a[0] to a[8]. The neighbours a[5] and a[6], ctag and modifyTime, are both
        // optional texts and depend on position alone.
        case Request::uploadFile:
            service->uploadFile(a[0].takeText(), a[1].takeText(), a[2].takeText(), a[3].takeText(),
                                a[4].asU64(), a[5].takeOptionalText(), a[6].takeOptionalText(), a[7].asBool(),
                                a[8].takeText(), jsonReply(std::move(reply)));
            break;
        case Request::cancelTask:
            service->cancelTask(a[0].takeText(), a[1].takeText(), boolReply(std::move(reply)));
            break;
        case Request::showShareLinkWindow:
            service->showShareLinkWindow(a[0].takeText(), a[1].takeText(), errorReply(std::move(reply)));
            break;
        // This request and the next carry no consoleId, so index 0 is already their own argument.
        case Request::notifyLowLocalStorage:
            service->notifyLowLocalStorage(a[0].asBool(), errorReply(std::move(reply)));
            break;
        case Request::notifyLockedQuarnOpen:
            service->notifyLockedQuarnOpen(a[0].takeText(), errorReply(std::move(reply)));
            break;
    }
}

}  // namespace quarn::common
