#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/xpc/xpc_error.hpp"

namespace quarn::common {

// Codes of the errors the application replies to an extension's requests with. The numeric value of a case
// is the error's code on the wire.
enum class XPCErrorCode : std::int64_t {
    connectionFailed = 1,
    notConnected = 2,
    timedOut = 3,
    generalFailure = 4,
    invalidFileOperation = 5,
};

// The domain of every error made by makeXPCError.
inline constexpr std::string_view kXPCErrorDomain = "QuarnXPCErrorDomain";

// An error of kXPCErrorDomain with the code's value and `message` as its description.
platform::xpc::XPCError makeXPCError(XPCErrorCode code, std::string message);

}  // namespace quarn::common
