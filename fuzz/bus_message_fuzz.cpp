// libFuzzer entry for the bus's message decoder: the input is one datagram as any process of the user could
// send it to the application or the identity app.
//
// Two readers of the nesting are held against each other: the quick scan that refuses deep text before the
// parser sees it, and the depth of what the parser made of the text that passed. And a message that decodes
// is written back as the centre writes its messages (a JSON object, text that is not UTF-8 replaced) and must
// decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/foundation/distributed_notification_center.hpp"

using namespace quarn::platform;
using Json = nlohmann::json;

namespace {

int depthOf(const Json& value) {
    int deepest = 0;
    if (value.is_structured()) {
        for (const auto& member : value) {
            deepest = std::max(deepest, depthOf(member));
        }
        return deepest + 1;
    }
    return 0;
}

Json textOrNull(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

std::string encodeBack(const BusMessage& message) {
    const auto& notification = message.notification;
    const Json body{{"name", notification.name},
                    {"object", textOrNull(notification.object)},
                    {"userInfo", notification.userInfo},
                    {"replyTo", textOrNull(notification.replyTo)},
                    {"requestId", textOrNull(notification.requestId)},
                    {"inReplyTo", textOrNull(message.inReplyTo)}};
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool sameMessage(const BusMessage& a, const BusMessage& b) {
    return a.notification.name == b.notification.name && a.notification.object == b.notification.object &&
           a.notification.userInfo == b.notification.userInfo &&
           a.notification.replyTo == b.notification.replyTo &&
           a.notification.requestId == b.notification.requestId && a.inReplyTo == b.inReplyTo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > DistributedNotificationCenter::kMaxMessageBytes) {
        return 0;  // cut off by the centre before it is decoded
    }
    std::string problem;
    const auto message =
        decodeBusMessage(std::string_view(reinterpret_cast<const char*>(data), size), problem);
    if (!message) {
        if (problem.empty()) {
            std::abort();
        }
        return 0;
    }
    // The message's object, with userInfo one level below it.
    if (depthOf(message->notification.userInfo) + 1 > kBusMessageMaxNesting) {
        std::abort();
    }
    std::string again;
    const auto decodedAgain = decodeBusMessage(encodeBack(*message), again);
    if (!decodedAgain || !sameMessage(*decodedAgain, *message)) {
        std::abort();
    }
    return 0;
}
