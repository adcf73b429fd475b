/*
 * Decodes a settings body from the outside in and returns early at the first level that is absent
 * or null, so what was not reached stays none.
 */
#include "common/service/quarn_service_settings.hpp"

#include <nlohmann/json.hpp>

namespace quarn::common {

QuarnServiceSettingsResponse QuarnServiceSettingsResponse::decode(std::string_view body) {
    // With exceptions off, a syntax error gives a discarded value, which the next check turns into
    // this decoder's own error type.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        throw ServiceSettingsDecodeError("The service settings are not valid JSON.");
    }
    if (!json.is_object()) {
        throw ServiceSettingsDecodeError("The service settings are not a JSON object.");
    }
    QuarnServiceSettingsResponse response;
    const auto data = json.find("data");
    if (data == json.end() || data->is_null()) {
        return response;
    }
    if (!data->is_object()) {
        throw ServiceSettingsDecodeError("The service settings' 'data' is not an object.");
    }
    // From here `data` is set even without a flag: {"data": {}} gives a Data whose `enable` is
    // none, while {} gives no Data.
    response.data = Data{};
    const auto enable = data->find("enable");
    if (enable == data->end() || enable->is_null()) {
        return response;
    }
    if (!enable->is_boolean()) {
        throw ServiceSettingsDecodeError("The service settings' 'enable' is not a boolean.");
    }
    response.data->enable = enable->get<bool>();
    return response;
}

}  // namespace quarn::common
