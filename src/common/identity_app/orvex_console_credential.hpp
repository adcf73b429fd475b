#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/service/quarn_types.hpp"

namespace quarn::common {

// A keychain entry had the wrong shape. The message names the field, never a value.
class CredentialDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One console's credential, as the identity app stores it in the shared keychain.
//
// JSON form (an object; the field names are the member names): "consoleID" and "token" are required
// texts, "consoleID" not empty; "quarnFeature" a required bool; "identifier", "consoleName", "sourceURL",
// "userId", "email", "siteId", "siteName" are texts, absent or null when unknown; "lanToken" is
// {"user": text, "token": text}, absent or null when the console has no LAN credential. Unknown fields are
// ignored.
//
// The token, the source URL and the LAN credential stay out of logs: operator<< shows only whether each is
// present, and so must any log line.
struct OrvexConsoleCredential {
    std::optional<std::string> identifier;
    std::string consoleID;
    std::string token;
    std::optional<std::string> consoleName;
    std::optional<std::string> sourceURL;
    std::optional<std::string> userId;
    std::optional<std::string> email;
    std::optional<std::string> siteId;
    std::optional<std::string> siteName;
    bool quarnFeature = false;
    std::optional<LANUserToken> lanToken;

    // The File Provider domain of the console: "quarn_" followed by the console id with every '.' and ':'
    // turned into '_' ("a.b:c" gives "quarn_a_b_c").
    std::string domainId() const;
    // The console name when it has one that is not blank, otherwise the console id.
    std::string defaultDisplayName() const;

    // Throws CredentialDecodeError when `json` does not have the shape above.
    static OrvexConsoleCredential fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;

    bool operator==(const OrvexConsoleCredential&) const = default;
};

// The domain id of a console id (see OrvexConsoleCredential::domainId).
std::string domainIdForConsoleID(std::string_view consoleID);
// The console id as a domain identifier ends with it, after a "_": every "." and ":" turned into "_".
std::string consoleIdAsDomainEnding(std::string_view consoleID);

// Every field except the token, the source URL and the LAN credential, of which only the presence is
// shown.
std::ostream& operator<<(std::ostream& out, const OrvexConsoleCredential& credential);

}  // namespace quarn::common
