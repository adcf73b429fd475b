/*
 * Takes an https URL apart into host, port and base path, and puts these back together for the
 * Host header and for text. parse() is all or nothing: a part that does not fit gives no result.
 * It leaves the base path without a trailing slash and an IPv6 host without brackets, and
 * authority() relies on the latter when it adds them again. percentEncode() stands apart and
 * prepares single pieces of a URL.
 */
#include "common/console_client/https_url.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

namespace quarn::common {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool isAddress(const std::string& host) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Host names: letters, digits, "-", "." and "_" (what a resolver takes); no empty labels.
bool isHostName(std::string_view host) {
    // A dot at the end passes: "host." is taken, ".host" and "a..b" are not.
    if (host.empty() || host.front() == '.' || host.find("..") != std::string_view::npos) {
        return false;
    }
    for (const unsigned char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_')) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<HttpsUrl> HttpsUrl::parse(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) {
            return std::nullopt;
        }
    }
    url.remove_prefix(scheme.size());
    if (url.find_first_of("?#@") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);

    HttpsUrl result;
    std::string_view portText;
    // The brackets are tested first because an IPv6 host has colons of its own: "[::1]:8443" gives
    // the host "::1" and the port text "8443".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        result.host = std::string(authority.substr(1, close - 1));
        unsigned char buffer[16];
        if (::inet_pton(AF_INET6, result.host.c_str(), buffer) != 1) {
            return std::nullopt;
        }
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            portText = rest.substr(1);
            if (portText.empty()) {
                return std::nullopt;
            }
        }
    } else {
        const auto colon = authority.find(':');
        result.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            // Refused here, since an empty portText further down means that no port was given and
            // 443 stays.
            if (portText.empty()) {
                return std::nullopt;
            }
        }
        // "::1" without brackets is split at its first colon, leaving an empty host that fails
        // here.
        if (!isHostName(result.host)) {
            return std::nullopt;
        }
    }
    if (!portText.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // from_chars() takes no sign or space and reports overflow; the test of `end` refuses
        // "80a".
        if (error != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535) {
            return std::nullopt;
        }
        result.port = static_cast<std::uint16_t>(value);
    }
    // "/relay/x//" becomes "/relay/x", and "/" becomes empty.
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    result.basePath = std::string(path);
    return result;
}

bool HttpsUrl::hostIsAddress() const {
    return isAddress(host);
}

std::string HttpsUrl::authority() const {
    unsigned char buffer[16];
    std::string out = ::inet_pton(AF_INET6, host.c_str(), buffer) == 1 ? "[" + host + "]" : host;
    if (port != 443) {
        out += ":" + std::to_string(port);
    }
    return out;
}

std::string HttpsUrl::text() const {
    return "https://" + authority() + basePath;
}

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The byte splits into two hex digits: "/" is 0x2F and gives "%2F". `c` is unsigned,
            // so both indexes stay within 0 to 15.
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace quarn::common
