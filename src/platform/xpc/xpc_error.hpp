#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::platform::xpc {

// Bytes as they cross a connection.
using XPCBytes = std::vector<std::uint8_t>;

// An error as it crosses a connection: a domain, a code within that domain and a readable description.
struct XPCError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    bool operator==(const XPCError&) const = default;
};

}  // namespace quarn::platform::xpc
