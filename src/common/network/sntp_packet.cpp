/*
 * Converts wall times to 64-bit fixed-point timestamps, builds the client request, checks the
 * reply and computes the clock difference. The timestamp given to makeRequest() must also go to
 * parseReply() and clockSkewSeconds(), as it both identifies the exchange and marks its start. The
 * fields are big-endian on the wire.
 */
#include "common/network/sntp_packet.hpp"

#include <chrono>

namespace quarn::common::sntp {

namespace {

// Seconds from 1900-01-01 (the protocol's epoch) to 1970-01-01 (the system clock's).
constexpr std::int64_t kSecondsFrom1900To1970 = 2'208'988'800;
constexpr double kTimestampUnitsPerSecond = 4'294'967'296.0;  // 2^32

// Byte offsets of 8-byte fields; the last one ends at byte 48, which kPacketSize has to cover.
constexpr std::size_t kOriginateOffset = 24;
constexpr std::size_t kReceiveOffset = 32;
constexpr std::size_t kTransmitOffset = 40;

// The leap value by which a server says that its own clock is not synchronised.
constexpr std::uint8_t kLeapAlarm = 3;
constexpr std::uint8_t kModeClient = 3;
constexpr std::uint8_t kModeServer = 4;
constexpr std::uint8_t kModeBroadcast = 5;
constexpr std::uint8_t kVersion = 4;

// Reads the most significant byte first and does not check bounds: parseReply() tests the size
// before calling it.
Timestamp readTimestamp(std::span<const std::uint8_t> packet, std::size_t offset) {
    Timestamp value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value = (value << 8) | packet[offset + i];
    }
    return value;
}

void writeTimestamp(std::array<std::uint8_t, kPacketSize>& packet, std::size_t offset, Timestamp value) {
    for (std::size_t i = 0; i < 8; ++i) {
        packet[offset + 7 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

Timestamp toTimestamp(runtime::WallTime time) {
    using std::chrono::nanoseconds;
    const auto sinceUnixEpoch = std::chrono::duration_cast<nanoseconds>(time.time_since_epoch()).count();
    // Floor division, so that times before 1970 keep a fraction in [0, 1).
    std::int64_t seconds = sinceUnixEpoch / 1'000'000'000;
    // Division truncates towards zero, so -1 ns gives 0 s and remainder -1, corrected below to -1
    // s and 999,999,999 ns.
    std::int64_t remainder = sinceUnixEpoch % 1'000'000'000;
    if (remainder < 0) {
        remainder += 1'000'000'000;
        seconds -= 1;
    }
    // Keeping the low 32 bits makes the seconds wrap to 0 in 2036, as the format does.
    const auto ntpSeconds =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds + kSecondsFrom1900To1970));
    // The remainder is below 2^30, so the shifted value fits in 64 bits. Half a second,
    // 500,000,000 ns, becomes 2^31.
    const auto fraction =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(remainder) << 32) / 1'000'000'000);
    return (static_cast<Timestamp>(ntpSeconds) << 32) | fraction;
}

std::array<std::uint8_t, kPacketSize> makeRequest(Timestamp transmit) {
    std::array<std::uint8_t, kPacketSize> packet{};
    // Version 4 and mode 3 give (4 << 3) | 3 = 35; the two leap bits above them stay 0.
    packet[0] = static_cast<std::uint8_t>((kVersion << 3) | kModeClient);
    writeTimestamp(packet, kTransmitOffset, transmit);
    return packet;
}

std::optional<ServerTimes> parseReply(std::span<const std::uint8_t> packet, Timestamp originate) {
    if (packet.size() < kPacketSize) {
        return std::nullopt;
    }
    const std::uint8_t leap = packet[0] >> 6;
    const std::uint8_t mode = packet[0] & 0x07;
    const std::uint8_t stratum = packet[1];
    if (leap == kLeapAlarm || (mode != kModeServer && mode != kModeBroadcast) || stratum < 1 ||
        stratum > 15) {
        return std::nullopt;
    }
    const ServerTimes times{readTimestamp(packet, kReceiveOffset), readTimestamp(packet, kTransmitOffset)};
    // A server copies the request's transmit time into this field, so a late or unrelated datagram
    // does not match. A transmit time of zero means that it was not set.
    if (readTimestamp(packet, kOriginateOffset) != originate || times.transmitted == 0) {
        return std::nullopt;
    }
    return times;
}

double clockSkewSeconds(Timestamp sent, ServerTimes server, Timestamp answered) {
    // Unsigned subtraction wraps; read as signed, the difference is right across the 2036 wrap.
    const auto outbound = static_cast<std::int64_t>(sent - server.received);
    const auto inbound = static_cast<std::int64_t>(answered - server.transmitted);
    // Averaging cancels a delay that is equal both ways: 5 s ahead with 1 s each way gives 4 and
    // 6, hence 5. Converting before adding avoids signed overflow.
    return (static_cast<double>(outbound) + static_cast<double>(inbound)) / 2.0 / kTimestampUnitsPerSecond;
}

}  // namespace quarn::common::sntp
