/*
 * Turns calls of the client protocol into messages on an XPC proxy: arguments are packed into a
 * value list under the method's selector, then sent one-way or as a call with a reply callback.
 * SDKClientExport::receive unpacks the list by position, so the order and types of the values
 * pushed here have to match what it reads.
 */
#include "common/ipc/sdk_client_remote_proxy.hpp"

#include <utility>
#include <vector>

#include "common/ipc/xpc_interface_factory.hpp"

namespace quarn::common {

namespace c = client_selectors;
using platform::xpc::XPCRemoteProxy;
using platform::xpc::XPCValue;

SDKClientRemoteProxy::SDKClientRemoteProxy(XPCRemoteProxy proxy) : proxy_(std::move(proxy)) {}

std::unique_ptr<SDKClientRemoteProxy> SDKClientRemoteProxy::forConnection(
    platform::xpc::XPCConnection& connection, XPCRemoteProxy::ErrorHandler errorHandler) {
    auto proxy = connection.remoteObjectProxyWithErrorHandler(std::move(errorHandler));
    // The check runs after errorHandler was moved away, so a caller that gets null has to treat
    // the handler as given up.
    if (!(proxy.interface() == XPCInterfaceFactory::clientInterface())) {
        return nullptr;
    }
    return std::make_unique<SDKClientRemoteProxy>(std::move(proxy));
}

void SDKClientRemoteProxy::progressDidUpdate(std::string operationId, std::uint64_t current,
                                             std::uint64_t total) {
    std::vector<XPCValue> values;
    values.reserve(3);
    values.push_back(XPCValue::text(std::move(operationId)));
    values.push_back(XPCValue::u64(current));
    values.push_back(XPCValue::u64(total));
    proxy_.send(std::string(c::progressDidUpdate), std::move(values));
}

void SDKClientRemoteProxy::quarnNotificationDidOccur(std::string consoleId, std::string messageType,
                                                     std::string eventType, std::string payloadJson) {
    std::vector<XPCValue> values;
    values.reserve(4);
    values.push_back(XPCValue::text(std::move(consoleId)));
    values.push_back(XPCValue::text(std::move(messageType)));
    values.push_back(XPCValue::text(std::move(eventType)));
    values.push_back(XPCValue::text(std::move(payloadJson)));
    proxy_.send(std::string(c::quarnNotificationDidOccur), std::move(values));
}

void SDKClientRemoteProxy::ping(PingReply reply) {
    proxy_.call(std::string(c::ping), {}, [reply = std::move(reply)](std::vector<XPCValue> values) mutable {
        // The reply must hold a boolean first; SDKClientExport answers a ping with exactly that
        // one value.
        reply(values[0].asBool());
    });
}

void SDKClientRemoteProxy::cancelAllInFlightRequests(DoneReply reply) {
    // The callback owns the block and ignores the value list: SDKClientExport replies to this
    // selector with an empty one, so its arrival is the whole answer.
    proxy_.call(std::string(c::cancelAllInFlightRequests), {},
                [reply = std::move(reply)](std::vector<XPCValue>) mutable { reply(); });
}

}  // namespace quarn::common
