#pragma once

#include <optional>
#include <string>

#include "common/console_client/https_url.hpp"
#include "common/service/quarn_types.hpp"

namespace quarn::common {

// Where and how one console is reached: over LAN HTTP at a base URL with its LAN credential, or over the
// remote transport at the relay's address for the console. A request carries the access token (none for a
// probe) and, on LAN, the LAN credential too. On LAN the console's certificate must also name the console;
// through the relay it names the relay's host only.
struct ConsoleRoute {
    std::string consoleId;
    HttpsUrl base;
    std::string token;                          // empty: no Authorization header
    std::optional<LANUserToken> lanCredential;  // set for a LAN route that authenticates
    bool certificateNamesConsole = false;       // set for every LAN route and for probes

    bool isLan() const { return lanCredential.has_value(); }
    std::optional<std::string> certificateConsoleId() const {
        return certificateNamesConsole ? std::optional<std::string>(consoleId) : std::nullopt;
    }
};

// The header names the protocol adds to HTTP's.
struct ConsoleHeaders {
    static constexpr const char* lanCredential = "X-Quarn-Lan-Credential";
    static constexpr const char* relayFault = "X-Quarn-Relay-Fault";
};

}  // namespace quarn::common
