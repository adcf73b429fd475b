#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::common {

// Addresses of consoles on the local network.
class LanAddress {
  public:
    // The LAN base URL of a console from the source URL its credential carries: "https://" followed by the
    // source's host and, when it has one, its port. The scheme is always https (a LAN credential never
    // travels in clear text); user information, path, query and fragment are dropped; a host name is kept
    // as it is (whether it resolves to a private address is checked when it is probed). A source without a
    // usable host gives none. A source without a scheme is read as "host[:port]".
    static std::optional<std::string> candidateBaseURL(std::string_view sourceURL);

    // Whether an IPv4 address in dotted-quad text is reachable on the local network: the private ranges
    // 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, link-local 169.254.0.0/16 and loopback 127.0.0.0/8 (a
    // console on this machine counts as on the LAN). Text that is not a plain dotted quad (inet_pton's form)
    // is not private.
    static bool isPrivateIPv4(std::string_view address);
};

}  // namespace quarn::common
