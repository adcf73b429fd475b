#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::common {

// The console's answer to one request of the console client. Any HTTP status the console answered with is an
// answer, not an error: the client throws only when it got no answer at all.
//
// A disabled service: a console refuses a request of a service that its administrator turned off with status
// 403 and a JSON object body whose "error" member is the text "service_disabled", for example
//   {"error":"service_disabled","service":"desktopOnDemandSync"}
// Any other 403, any other status, and a body that is not such a JSON object (malformed, an array, a bare
// text, an "error" that is no text) is not a disabled service.
//
// JSON form, as the application replies it to the extension: one JSON object, compact (no whitespace), its
// members in the order declared here:
//   {"success":true,"errorCode":200,"data":"e30=","headers":{"Content-Type":"application/json"},
//    "rawData":"iVBORw==","taskId":"t-1"}
// `data` and `rawData` are bytes, written as padded standard Base64 text; `headers` is an object of texts,
// by name in ascending order; `rawData` and `taskId` are left out when absent. A header name or value that is
// not valid UTF-8 is written with each ill-formed sequence replaced by U+FFFD (when two names become the
// same, the first in name order is kept); a task id that is not cannot be encoded. Decoding ignores members
// it does not know and reads a null `rawData` or `taskId` as absent.
struct SDKHTTPResponse {
    using Bytes = std::vector<std::uint8_t>;

    bool success = false;                              // the console answered with a 2xx status
    int errorCode = 0;                                 // the HTTP status
    std::string data;                                  // the body, as received
    std::map<std::string, std::string> headers;        // response headers by name
    std::optional<std::vector<std::uint8_t>> rawData;  // a binary body: thumbnails, fetched content
    std::optional<std::string> taskId;                 // the client's id of the request (cancelTask)

    bool isServiceDisabled() const;

    // Full form: the JSON of all six members. Throws SDKHTTPResponseEncodingError (a task id that is not
    // valid UTF-8).
    Bytes encodedJSON() const;

    // Content form, for answers that carry bulk bytes: the JSON of contentCopy() and, beside it, rawData.
    struct ContentForm {
        Bytes json;
        std::optional<Bytes> content;
    };
    // A copy with success, errorCode, data and headers and without rawData and taskId.
    SDKHTTPResponse contentCopy() const;
    // Throws what encodedJSON() throws for the copy.
    ContentForm encodedContentForm() const;

    // Reads the full form (and so the content form's JSON too). Throws SDKHTTPResponseDecodingError.
    static SDKHTTPResponse decodeJSON(std::span<const std::uint8_t> json);

    bool operator==(const SDKHTTPResponse&) const = default;
};

// The response could not be written as JSON; what() says why.
class SDKHTTPResponseEncodingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The bytes are not the JSON form of a response; what() says why.
class SDKHTTPResponseDecodingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kServiceDisabledStatus = 403;
inline constexpr std::string_view kServiceDisabledError = "service_disabled";

}  // namespace quarn::common
