/*
 * Reduces a URL to its https origin by narrowing views of the text, and tests IPv4 text against
 * the local ranges. The two functions share no state and do not call each other; malformed input
 * ends in an empty optional or false.
 */
#include "common/network/lan_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace quarn::common {
namespace {

// The cast is needed because the <cctype> functions are undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
bool isHostNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

bool isPort(std::string_view port) {
    return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

}  // namespace

std::optional<std::string> LanAddress::candidateBaseURL(std::string_view sourceURL) {
    std::string_view rest = sourceURL;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }

    std::string_view host;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // The brackets stay part of the host, since the resulting URL needs them: "[fe80::1]:8443"
        // gives host "[fe80::1]" and port "8443".
        host = rest.substr(0, close + 1);
        const auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
        }
        const auto inside = host.substr(1, host.size() - 2);
        const bool valid = !inside.empty() && std::all_of(inside.begin(), inside.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        });
        if (!valid) {
            return std::nullopt;
        }
    } else {
        // The split is at the first colon, so an IPv6 address without brackets fails later:
        // "fe80::1" gives the port ":1", which isPort() refuses.
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), isHostNameCharacter)) {
            return std::nullopt;
        }
    }
    if (host.empty()) {
        return std::nullopt;
    }
    std::string url = "https://" + std::string(host);
    // The second condition catches a colon with nothing after it: "box:" leaves port empty like
    // "box" does, but is refused.
    if (!port.empty() || (rest.size() > host.size() && rest[host.size()] == ':')) {
        if (!isPort(port)) {
            return std::nullopt;
        }
        url += ":" + std::string(port);
    }
    return url;
}

bool LanAddress::isPrivateIPv4(std::string_view address) {
    if (address.size() > 15) {
        return false;
    }
    // inet_pton needs a terminated string, which a string_view does not guarantee.
    const std::string text(address);
    std::array<std::uint8_t, 4> octets{};
    if (inet_pton(AF_INET, text.c_str(), octets.data()) != 1) {
        return false;
    }
    const auto a = octets[0];
    const auto b = octets[1];
    return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 169 && b == 254);
}

}  // namespace quarn::common
