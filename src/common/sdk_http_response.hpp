#pragma once

#include <cstdint>
#include <map>
#include <optional>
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
struct SDKHTTPResponse {
    bool success = false;                              // the console answered with a 2xx status
    int errorCode = 0;                                 // the HTTP status
    std::string data;                                  // the JSON body, as received
    std::map<std::string, std::string> headers;        // response headers by name
    std::optional<std::vector<std::uint8_t>> rawData;  // a binary body: thumbnails, fetched content
    std::optional<std::string> taskId;                 // the client's id of the request (cancelTask)

    bool isServiceDisabled() const;

    bool operator==(const SDKHTTPResponse&) const = default;
};

inline constexpr int kServiceDisabledStatus = 403;
inline constexpr std::string_view kServiceDisabledError = "service_disabled";

}  // namespace quarn::common
