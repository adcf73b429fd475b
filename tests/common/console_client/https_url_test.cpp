/*
 * Checks that an https URL is split into host, port and base path, written back as text, and
 * refused when it has parts the type does not hold; the percent-encoding of strings is tested here
 * too.
 */
#include "common/console_client/https_url.hpp"

#include <gtest/gtest.h>

namespace quarn::common {
namespace {

TEST(HttpsUrlTest, TakesHttpsUrlsApartAndRefusesTheRest) {
    struct Case {
        const char* url;
        std::optional<HttpsUrl> expected;
    };
    // A missing port becomes 443, a trailing slash is dropped, and the brackets of an IPv6 address
    // are not part of the host. Ports run from 1 to 65535, so 0 and 65536 are refused.
    const std::vector<Case> cases{
        {"https://127.0.0.1:5443", HttpsUrl{"127.0.0.1", 5443, ""}},
        {"HTTPS://console.local/", HttpsUrl{"console.local", 443, ""}},
        {"https://relay.example.invalid/base/path/", HttpsUrl{"relay.example.invalid", 443, "/base/path"}},
        {"https://[::1]:8443/x", HttpsUrl{"::1", 8443, "/x"}},
        {"http://127.0.0.1", std::nullopt},
        {"https://user:pw@127.0.0.1", std::nullopt},
        {"https://127.0.0.1/?q=1", std::nullopt},
        {"https://127.0.0.1/#f", std::nullopt},
        {"https://", std::nullopt},
        {"https://host:0", std::nullopt},
        {"https://host:65536", std::nullopt},
        {"https://host:12x", std::nullopt},
        {"https://host:", std::nullopt},
        {"https://ho st", std::nullopt},
        {"https://a..b", std::nullopt},
        {"https://[zz]:1", std::nullopt},
        {"127.0.0.1:5443", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpsUrl::parse(c.url), c.expected) << c.url;
    }
}

TEST(HttpsUrlTest, WritesTheAuthorityTheWayTheHostHeaderWantsIt) {
    // The default port is left out, and an IPv6 host gets its brackets back.
    EXPECT_EQ(HttpsUrl::parse("https://127.0.0.1:443")->authority(), "127.0.0.1");
    EXPECT_EQ(HttpsUrl::parse("https://[::1]:8443")->authority(), "[::1]:8443");
    EXPECT_EQ(HttpsUrl::parse("https://host:9/a/")->text(), "https://host:9/a");
    EXPECT_TRUE(HttpsUrl::parse("https://10.0.0.2")->hostIsAddress());
    EXPECT_TRUE(HttpsUrl::parse("https://[fe80::1]")->hostIsAddress());
    EXPECT_FALSE(HttpsUrl::parse("https://console.local")->hostIsAddress());
}

TEST(HttpsUrlTest, PercentEncodingKeepsOnlyTheUnreservedCharacters) {
    EXPECT_EQ(percentEncode("aZ09-._~"), "aZ09-._~");
    // A percent sign is encoded too, so text that is already encoded would be encoded a second
    // time.
    EXPECT_EQ(percentEncode("a b/c?d&e=f%"), "a%20b%2Fc%3Fd%26e%3Df%25");
    // Encoding goes byte by byte: é is two bytes in UTF-8.
    EXPECT_EQ(percentEncode("é"), "%C3%A9");
    EXPECT_EQ(percentEncode(""), "");
}

}  // namespace
}  // namespace quarn::common
