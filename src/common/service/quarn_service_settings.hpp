#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/ipc/sdk_http_response.hpp"

namespace quarn::common {

// Names of the console services whose settings the console client reads.
namespace QuarnServiceName {
inline constexpr std::string_view desktopOnDemandSync = "desktopOnDemandSync";
}

// The refusal of a service that the console's administrator turned off (see SDKHTTPResponse).
struct QuarnServiceDisabledError {
    // The error code such a refusal carries.
    static constexpr std::string_view code = kServiceDisabledError;
};

// The body of a service-settings answer could not be decoded. The message names the problem, never a value.
class ServiceSettingsDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A service-settings answer: a JSON object whose optional "data" object holds the optional "enable" flag,
//   {"data": {"enable": true, ...}, ...}
// Absent and null members are none; other members are ignored. A body that is not a JSON object, a "data"
// that is neither an object nor null, and an "enable" that is neither a boolean nor null do not decode.
struct QuarnServiceSettingsResponse {
    struct Data {
        std::optional<bool> enable;
    };
    std::optional<Data> data;

    // Throws ServiceSettingsDecodeError.
    static QuarnServiceSettingsResponse decode(std::string_view body);
};

}  // namespace quarn::common
