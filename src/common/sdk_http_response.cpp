#include "common/sdk_http_response.hpp"

#include <nlohmann/json.hpp>

namespace quarn::common {

bool SDKHTTPResponse::isServiceDisabled() const {
    if (errorCode != kServiceDisabledStatus) {
        return false;
    }
    // The body comes from the console: parse without exceptions, a malformed one is simply not a match.
    const auto body = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) {
        return false;
    }
    const auto error = body.find("error");
    return error != body.end() && error->is_string() &&
           error->get_ref<const std::string&>() == kServiceDisabledError;
}

}  // namespace quarn::common
