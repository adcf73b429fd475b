/*
 * Sends each typed request as a selector call with a vector of wire values, and turns the reply
 * values back into a call of the typed reply. Each method packs its arguments in declared order
 * and picks the handler that fits its reply type, and the handler then reads the values by fixed
 * index. Those indexes mirror the adapters in SDKServiceExport and the slot lists in
 * XPCInterfaceFactory, so the three have to change together. Apart from the wrapped proxy the
 * class keeps no state, so nothing here ties one request to another.
 */
#include "common/ipc/sdk_service_remote_proxy.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "common/ipc/xpc_interface_factory.hpp"

namespace quarn::common {

namespace {

namespace s = service_selectors;
using platform::xpc::XPCRemoteProxy;
using platform::xpc::XPCValue;
using Values = std::vector<XPCValue>;

XPCValue text(std::string value) {
    return XPCValue::text(std::move(value));
}

XPCValue optionalText(std::optional<std::string> value) {
    return XPCValue::optionalText(std::move(value));
}

// Collects the arguments in the order given, because the comma fold runs from left to right: the
// first argument becomes index 0 on the receiving side. Pushing the values one by one lets them be
// moved, whereas a braced initializer list would copy them, its elements being const. The pack
// size, for example 2 for connect, is reserved up front to avoid regrowth.
template <class... Value>
Values values(Value... each) {
    Values out;
    out.reserve(sizeof...(each));
    (out.push_back(std::move(each)), ...);
    return out;
}

// Reply handlers: the connection has checked the reply values against the declared reply.
XPCRemoteProxy::ReplyHandler onErrorReply(SDKServiceProtocol::ErrorReply reply) {
    // Indexing without a bounds check relies on the reply having been matched to its declared
    // single slot. The typed reply lives inside the handler, so it is released when the handler is
    // destroyed, whether or not it was called.
    return [reply = std::move(reply)](Values v) mutable { reply(v[0].takeOptionalError()); };
}

// Counterpart of stateReply on the export side: one i32 and no error slot.
XPCRemoteProxy::ReplyHandler onStateReply(SDKServiceProtocol::StateReply reply) {
    return [reply = std::move(reply)](Values v) mutable { reply(v[0].asI32()); };
}

XPCRemoteProxy::ReplyHandler onBoolReply(SDKServiceProtocol::BoolReply reply) {
    return [reply = std::move(reply)](Values v) mutable { reply(v[0].asBool()); };
}

// An answer that was too large for a frame arrives through this same path, as absent JSON with an
// error, and needs no handling of its own.
XPCRemoteProxy::ReplyHandler onJsonReply(SDKServiceProtocol::JsonReply reply) {
    return [reply = std::move(reply)](Values v) mutable {
        reply(v[0].takeOptionalBytes(), v[1].takeOptionalError());
    };
}

// The three takes read different elements, so the unspecified evaluation order of call arguments
// has no effect on the result.
XPCRemoteProxy::ReplyHandler onContentReply(SDKServiceProtocol::ContentReply reply) {
    return [reply = std::move(reply)](Values v) mutable {
        reply(v[0].takeOptionalBytes(), v[1].takeOptionalBytes(), v[2].takeOptionalError());
    };
}

}  // namespace

// Takes the proxy as it is, without comparing interfaces. Code that does not go through
// forConnection has to make sure itself that the proxy carries the service interface.
SDKServiceRemoteProxy::SDKServiceRemoteProxy(XPCRemoteProxy proxy) : proxy_(std::move(proxy)) {}

std::unique_ptr<SDKServiceRemoteProxy> SDKServiceRemoteProxy::forConnection(
    platform::xpc::XPCConnection& connection, XPCRemoteProxy::ErrorHandler errorHandler) {
    // The handler is moved into the proxy before the interface is compared, so on a mismatch it is
    // discarded along with the local proxy and this function does not call it. The null result is
    // then the only sign of the failure.
    auto proxy = connection.remoteObjectProxyWithErrorHandler(std::move(errorHandler));
    // One comparison of the whole interface here spares the request methods a check that their
    // selector and slots are declared.
    if (!(proxy.interface() == XPCInterfaceFactory::serviceInterface())) {
        return nullptr;
    }
    return std::make_unique<SDKServiceRemoteProxy>(std::move(proxy));
}

// The other requests follow the same pattern: the selector constant is copied into an owned
// string, the arguments are moved into values, and the reply is moved into its handler. Nothing is
// returned, so the outcome shows up later in the reply or in the proxy's error handler.
void SDKServiceRemoteProxy::connect(std::string consoleId, std::string token, ErrorReply reply) {
    proxy_.call(std::string(s::connect), values(text(std::move(consoleId)), text(std::move(token))),
                onErrorReply(std::move(reply)));
}

void SDKServiceRemoteProxy::disconnect(std::string consoleId, ErrorReply reply) {
    proxy_.call(std::string(s::disconnect), values(text(std::move(consoleId))),
                onErrorReply(std::move(reply)));
}

void SDKServiceRemoteProxy::getConnectionState(std::string consoleId, StateReply reply) {
    proxy_.call(std::string(s::getConnectionState), values(text(std::move(consoleId))),
                onStateReply(std::move(reply)));
}

void SDKServiceRemoteProxy::getSyncRank(std::string consoleId, JsonReply reply) {
    proxy_.call(std::string(s::getSyncRank), values(text(std::move(consoleId))),
                onJsonReply(std::move(reply)));
}

void SDKServiceRemoteProxy::getRootChildren(std::string consoleId, JsonReply reply) {
    proxy_.call(std::string(s::getRootChildren), values(text(std::move(consoleId))),
                onJsonReply(std::move(reply)));
}

void SDKServiceRemoteProxy::enumerateChanges(std::string consoleId, std::string anchor, std::int32_t limit,
                                             JsonReply reply) {
    // limit has to go as i32, the slot type declared for it; the number kinds are separate types
    // on the wire.
    proxy_.call(std::string(s::enumerateChanges),
                values(text(std::move(consoleId)), text(std::move(anchor)), XPCValue::i32(limit)),
                onJsonReply(std::move(reply)));
}

void SDKServiceRemoteProxy::enumerateItems(std::string consoleId, std::string fileId, std::int32_t limit,
                                           std::optional<std::string> cursor, bool recursive,
                                           JsonReply reply) {
    // An absent cursor still takes up its slot. Leaving it out would move recursive from index 4
    // to 3 and break the match with the five declared arguments.
    proxy_.call(std::string(s::enumerateItems),
                values(text(std::move(consoleId)), text(std::move(fileId)), XPCValue::i32(limit),
                       optionalText(std::move(cursor)), XPCValue::boolean(recursive)),
                onJsonReply(std::move(reply)));
}

void SDKServiceRemoteProxy::getItemMetadata(std::string consoleId, std::string fileId, JsonReply reply) {
    proxy_.call(std::string(s::getItemMetadata), values(text(std::move(consoleId)), text(std::move(fileId))),
                onJsonReply(std::move(reply)));
}

void SDKServiceRemoteProxy::createFolder(std::string consoleId, std::string parentId, std::string name,
                                         JsonReply reply) {
    proxy_.call(std::string(s::createFolder),
                values(text(std::move(consoleId)), text(std::move(parentId)), text(std::move(name))),
                onJsonReply(std::move(reply)));
}

void SDKServiceRemoteProxy::modifyItem(std::string consoleId, std::string fileId, std::uint32_t action,
                                       std::optional<std::string> name, std::optional<std::string> parentId,
                                       std::optional<std::string> mtag, JsonReply reply) {
    // action is sent as u32, unlike the signed limit of the enumerate requests. The three optional
    // texts after it are told apart by position alone.
    proxy_.call(std::string(s::modifyItem),
                values(text(std::move(consoleId)), text(std::move(fileId)), XPCValue::u32(action),
                       optionalText(std::move(name)), optionalText(std::move(parentId)),
                       optionalText(std::move(mtag))),
                onJsonReply(std::move(reply)));
}

void SDKServiceRemoteProxy::deleteItem(std::string consoleId, std::string fileId,
                                       std::optional<std::string> ctag, std::optional<std::string> anchor,
                                       JsonReply reply) {
    // ctag comes before anchor. Both are optional texts, so a swap would go unnoticed by the type
    // check and reach the service with the two exchanged.
    proxy_.call(std::string(s::deleteItem),
                values(text(std::move(consoleId)), text(std::move(fileId)), optionalText(std::move(ctag)),
                       optionalText(std::move(anchor))),
                onJsonReply(std::move(reply)));
}

// The handler has to be the content one: onJsonReply would read index 1, which holds the content
// bytes in this reply, as the error.
void SDKServiceRemoteProxy::getThumbnail(std::string consoleId, std::string fileId, ContentReply reply) {
    proxy_.call(std::string(s::getThumbnail), values(text(std::move(consoleId)), text(std::move(fileId))),
                onContentReply(std::move(reply)));
}

void SDKServiceRemoteProxy::downloadFile(std::string consoleId, std::string fileId, std::string localPath,
                                         std::uint64_t fileSize, std::optional<std::string> ctag,
                                         std::string operationId, JsonReply reply) {
    // Only localPath and fileSize describe the target here; the size sits at index 3, between the
    // path and the optional ctag.
    proxy_.call(std::string(s::downloadFile),
                values(text(std::move(consoleId)), text(std::move(fileId)), text(std::move(localPath)),
                       XPCValue::u64(fileSize), optionalText(std::move(ctag)), text(std::move(operationId))),
                onJsonReply(std::move(reply)));
}

void SDKServiceRemoteProxy::fetchContent(std::string consoleId, std::string fileId, std::uint64_t startByte,
                                         std::uint64_t endByte, std::optional<std::string> ctag,
                                         std::string operationId, ContentReply reply) {
    // The bounds go out as given, start at index 2 and end at index 3, with no comparison of the
    // two on this side.
    proxy_.call(std::string(s::fetchContent),
                values(text(std::move(consoleId)), text(std::move(fileId)), XPCValue::u64(startByte),
                       XPCValue::u64(endByte), optionalText(std::move(ctag)), text(std::move(operationId))),
                onContentReply(std::move(reply)));
}

void SDKServiceRemoteProxy::uploadFile(std::string consoleId, std::string parentId, std::string name,
                                       std::string filePath, std::uint64_t fileSize,
                                       std::optional<std::string> ctag, std::optional<std::string> modifyTime,
                                       bool ifNotExists, std::string operationId, JsonReply reply) {
    // The indexes are consoleId 0, parentId 1, name 2, filePath 3, fileSize 4, ctag 5, modifyTime
    // 6, ifNotExists 7 and operationId 8, the same numbers the export side reads. The message
    // carries the path and size of the file, not its bytes.
    proxy_.call(std::string(s::uploadFile),
                values(text(std::move(consoleId)), text(std::move(parentId)), text(std::move(name)),
                       text(std::move(filePath)), XPCValue::u64(fileSize), optionalText(std::move(ctag)),
                       optionalText(std::move(modifyTime)), XPCValue::boolean(ifNotExists),
                       text(std::move(operationId))),
                onJsonReply(std::move(reply)));
}

// As the reply is a bare boolean, a request that could not be delivered is not reported as false;
// it reaches the proxy's error handler instead.
void SDKServiceRemoteProxy::cancelTask(std::string consoleId, std::string taskId, BoolReply reply) {
    proxy_.call(std::string(s::cancelTask), values(text(std::move(consoleId)), text(std::move(taskId))),
                onBoolReply(std::move(reply)));
}

void SDKServiceRemoteProxy::showShareLinkWindow(std::string consoleId, std::string fileId, ErrorReply reply) {
    proxy_.call(std::string(s::showShareLinkWindow),
                values(text(std::move(consoleId)), text(std::move(fileId))), onErrorReply(std::move(reply)));
}

// Although named as a notification, this is a call with a reply, so the sender can learn that it
// was handled or failed.
void SDKServiceRemoteProxy::notifyLowLocalStorage(bool fromFileViewer, ErrorReply reply) {
    proxy_.call(std::string(s::notifyLowLocalStorage), values(XPCValue::boolean(fromFileViewer)),
                onErrorReply(std::move(reply)));
}

void SDKServiceRemoteProxy::notifyLockedQuarnOpen(std::string fileName, ErrorReply reply) {
    proxy_.call(std::string(s::notifyLockedQuarnOpen), values(text(std::move(fileName))),
                onErrorReply(std::move(reply)));
}

}  // namespace quarn::common
