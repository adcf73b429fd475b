#include "common/network/lan_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn::common {
namespace {

TEST(LanAddressTest, CandidateBaseURLKeepsOnlyHostAndPortOverHttps) {
    struct Case {
        std::string source;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"http://192.168.1.20:5000/web/index.html", "https://192.168.1.20:5000"},
        {"https://console.local", "https://console.local"},
        {"https://admin:secret@console.local:443/path?q=1#f", "https://console.local:443"},
        {"10.0.0.5:8443", "https://10.0.0.5:8443"},
        {"http://[fe80::1]:5001/", "https://[fe80::1]:5001"},
        {"https://nas-01.example.test/", "https://nas-01.example.test"},
        {"", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://host:port", std::nullopt},
        {"https://host:", std::nullopt},
        {"https://bad host/", std::nullopt},
        {"https://[not-ipv6]/", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanAddress::candidateBaseURL(c.source), c.expected) << c.source;
    }
}

}  // namespace
}  // namespace quarn::common
