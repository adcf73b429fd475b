#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "runtime/wall_clock.hpp"

namespace quarn::common::sntp {

// The 48-byte message of the Simple Network Time Protocol (RFC 4330), as far as a client needs it.
inline constexpr std::size_t kPacketSize = 48;

// A timestamp on the wire: seconds since 1900-01-01 00:00:00 UTC in the high 32 bits, the fraction of a
// second in the low 32 bits. The seconds wrap every 2^32 s (next in 2036); differences of two timestamps
// taken as signed 64-bit numbers stay right across the wrap, which is all the skew needs.
using Timestamp = std::uint64_t;

Timestamp toTimestamp(runtime::WallTime time);

// A client request (leap indicator 0, version 4, mode 3) whose transmit timestamp is `transmit`; the server
// echoes it as the originate timestamp of its answer.
std::array<std::uint8_t, kPacketSize> makeRequest(Timestamp transmit);

// The server's two clock readings of one answer.
struct ServerTimes {
    Timestamp received;     // when the request reached the server (T2)
    Timestamp transmitted;  // when the answer left the server (T3)

    bool operator==(const ServerTimes&) const = default;
};

// The server's times when `packet` is a usable answer to the request sent with `originate`: at least 48
// bytes, mode 4 (server) or 5 (broadcast), no alarm in the leap indicator (3 means unsynchronised), stratum
// 1 to 15, the originate timestamp equal to ours and a non-zero transmit timestamp. Anything else is none.
std::optional<ServerTimes> parseReply(std::span<const std::uint8_t> packet, Timestamp originate);

// This computer's clock minus the server's, in seconds (positive: this computer is ahead). RFC 4330 gives
// the server's offset as ((T2 - T1) + (T3 - T4)) / 2; this is its negation. `sent` is T1 and `answered` T4,
// both read from this computer's clock.
double clockSkewSeconds(Timestamp sent, ServerTimes server, Timestamp answered);

}  // namespace quarn::common::sntp
