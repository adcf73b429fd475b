#pragma once

#include <optional>
#include <string_view>

namespace quarn::tools {

// How a scripted answer is framed on its connection, to stand in for consoles that do not keep connections.
enum class SimFraming {
    normal,      // as every answer: a length, and the connection kept when the request lets it
    close,       // with "Connection: close", then the connection closes
    http10,      // an HTTP/1.0 answer without keep-alive (a length, no Connection field), then it closes
    untilClose,  // neither a length nor chunks (nor "Connection: close"): the body ends when it closes
    drop,        // no answer: the request is read and recorded, then the connection closes
};

// The framing by its name in a fault command ("normal", "close", "http10", "untilClose", "drop").
std::optional<SimFraming> simFramingNamed(std::string_view name);

}  // namespace quarn::tools
