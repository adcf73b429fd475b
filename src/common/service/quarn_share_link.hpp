#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::common {

// A share-link answer of the console could not be decoded. The message names the problem, never a value.
class ShareLinkDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One public link of a file, as the console lists it. JSON form (one object):
//   {"id": text, "shareType": text, "token": text, "fileId": text, "expiresAt": text or null,
//    "accessLimit": integer, "hasPassword": bool}
// "expiresAt", "accessLimit" and "hasPassword" may be missing (none, 0, false); unknown members are ignored.
struct QuarnShareLink {
    std::string id;
    std::string shareType;  // the console's kind of share; this system never reads it
    std::string token;      // the link's public token: it is meant to be in the link's URL
    std::string fileId;
    std::optional<std::string> expiresAt;  // ISO 8601
    std::int64_t accessLimit = 0;          // maximum number of visits; 0 = no limit
    bool hasPassword = false;

    bool operator==(const QuarnShareLink&) const = default;
};

// What a creation or an update of a link sends. On an update an absent expiry keeps the current one, an
// absent password keeps the current one and an empty password removes it. The password never reaches a log
// line: this type has no text form.
struct QuarnShareLinkParams {
    std::optional<std::string> expiresAt;  // ISO 8601 in UTC, without fractional seconds
    std::int64_t accessLimit = 0;          // 0 = no limit
    std::optional<std::string> password;
    std::vector<std::string> recipients;  // stays empty

    bool operator==(const QuarnShareLinkParams&) const = default;
};

// The answer to "are share links allowed on this console": {"enabled": bool, ...}.
struct QuarnShareLinkFeatureInfo {
    bool enabled = false;

    // Throws ShareLinkDecodeError.
    static QuarnShareLinkFeatureInfo decode(std::string_view body);
};

// The links of one file: {"shares": [QuarnShareLink, ...]} in the console's order.
struct QuarnShareLinkListResponse {
    std::vector<QuarnShareLink> shares;

    // Throws ShareLinkDecodeError.
    static QuarnShareLinkListResponse decode(std::string_view body);
};

// The answer to a creation: {"shareType": text, "id": text, "fileId": text, "token": text}, all required.
struct QuarnShareLinkCreateResponse {
    std::string shareType;
    std::string id;
    std::string fileId;
    std::string token;

    // Throws ShareLinkDecodeError.
    static QuarnShareLinkCreateResponse decode(std::string_view body);
};

}  // namespace quarn::common
