#include "common/network/sntp_packet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

namespace quarn::common::sntp {
namespace {

using namespace std::chrono_literals;

constexpr Timestamp at(std::uint32_t seconds, std::uint32_t fraction = 0) {
    return (Timestamp{seconds} << 32) | fraction;
}

TEST(SntpPacketTest, WallTimesBecomeSecondsSince1900WithBinaryFractions) {
    struct Case {
        const char* name;
        runtime::WallTime time;
        Timestamp expected;
    };
    const Case cases[] = {
        {"the Unix epoch", runtime::WallTime{}, at(0x83AA7E80)},
        {"half a second later", runtime::WallTime{500ms}, at(0x83AA7E80, 0x80000000)},
        {"a quarter second before 1970", runtime::WallTime{-250ms}, at(0x83AA7E7F, 0xC0000000)},
        {"the 2036 wrap", runtime::WallTime{2'085'978'496s}, at(0)},
        {"a second after the wrap", runtime::WallTime{2'085'978'497s}, at(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toTimestamp(c.time), c.expected);
    }
}

TEST(SntpPacketTest, ARequestIsAVersion4ClientMessageCarryingItsTransmitTime) {
    const auto request = makeRequest(0x0102030405060708);
    EXPECT_EQ(request[0], 0x23) << "leap indicator 0, version 4, mode 3";
    for (std::size_t i = 1; i < 40; ++i) {
        EXPECT_EQ(request[i], 0) << "byte " << i;
    }
    const std::array<std::uint8_t, 8> transmit{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(std::equal(transmit.begin(), transmit.end(), request.begin() + 40));
}

TEST(SntpPacketTest, TheSkewIsThisClockMinusTheServersAlsoAcrossThe2036Wrap) {
    // The server reads 10 s more than we do, and the answer took 2 s there and back.
    EXPECT_DOUBLE_EQ(clockSkewSeconds(at(100), {at(111), at(111)}, at(102)), -10.0);
    // We are 2 s ahead of a server that reads just before the wrap while we read just after it.
    EXPECT_DOUBLE_EQ(clockSkewSeconds(at(1), {at(0xFFFFFFFF), at(0xFFFFFFFF)}, at(1)), 2.0);
    EXPECT_DOUBLE_EQ(clockSkewSeconds(at(5, 0x80000000), {at(5), at(5)}, at(5, 0x80000000)), 0.5);
}

}  // namespace
}  // namespace quarn::common::sntp
