/*
 * Builds an error from the shared domain, the numeric value of the code and the given message.
 */
#include "common/ipc/xpc_errors.hpp"

#include <utility>

namespace quarn::common {

platform::xpc::XPCError makeXPCError(XPCErrorCode code, std::string message) {
    return platform::xpc::XPCError{std::string(kXPCErrorDomain), static_cast<std::int64_t>(code),
                                   std::move(message)};
}

}  // namespace quarn::common
