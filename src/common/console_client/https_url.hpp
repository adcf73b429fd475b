#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::common {

// An https URL the console client dials: host, port and a base path that request paths are appended to.
// Only "https://host[:port][/path]" is accepted: another scheme, user information, a query, a fragment, an
// empty host or a bad port give none. IPv6 hosts are written in brackets and kept without them.
struct HttpsUrl {
    std::string host;
    std::uint16_t port = 443;
    std::string basePath;  // "" or "/relay/x": begins with "/" and never ends with one

    static std::optional<HttpsUrl> parse(std::string_view url);

    // Whether the host is an IPv4 or IPv6 address rather than a name.
    bool hostIsAddress() const;
    // The Host header: the host (bracketed when IPv6) with ":port" unless it is 443.
    std::string authority() const;
    // "https://" + authority + basePath.
    std::string text() const;

    bool operator==(const HttpsUrl&) const = default;
};

// Percent-encoding of RFC 3986: every byte but the unreserved characters (letters, digits, "-", ".", "_",
// "~") becomes "%XX". Used for path segments and query values.
std::string percentEncode(std::string_view text);

}  // namespace quarn::common
