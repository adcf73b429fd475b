#include "common/ipc/sdk_client_export.hpp"

#include <utility>
#include <vector>

#include "common/ipc/xpc_interface_factory.hpp"

namespace quarn::common {

namespace c = client_selectors;
using platform::xpc::XPCValue;

SDKClientExport::SDKClientExport(std::weak_ptr<SDKClientProtocol> client) : client_(std::move(client)) {}

void SDKClientExport::receive(platform::xpc::XPCIncomingMessage message) {
    const auto client = client_.lock();
    if (!client) {
        return;  // a reply block, dropped unanswered, answers the caller with an error
    }
    auto& a = message.arguments;
    // The connection has checked the values against the client interface: types and counts are right.
    if (message.selector == c::progressDidUpdate) {
        client->progressDidUpdate(a[0].takeText(), a[1].asU64(), a[2].asU64());
    } else if (message.selector == c::quarnNotificationDidOccur) {
        client->quarnNotificationDidOccur(a[0].takeText(), a[1].takeText(), a[2].takeText(), a[3].takeText());
    } else if (message.selector == c::ping && message.reply) {
        client->ping([block = std::move(*message.reply)](bool alive) mutable {
            std::vector<XPCValue> values;
            values.push_back(XPCValue::boolean(alive));
            block.reply(std::move(values));
        });
    } else if (message.selector == c::cancelAllInFlightRequests && message.reply) {
        client->cancelAllInFlightRequests([block = std::move(*message.reply)]() mutable { block.reply({}); });
    }
}

}  // namespace quarn::common
