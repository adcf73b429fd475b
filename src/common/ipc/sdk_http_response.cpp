#include "common/ipc/sdk_http_response.hpp"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "common/ipc/base64.hpp"
#include "platform/foundation/utf8.hpp"

namespace quarn::common {
namespace {

// Members keep the order they were added in.
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kEncodingFailed = "The response could not be encoded as JSON: ";
constexpr std::string_view kDecodingFailed = "The data is not a response in JSON form: ";

[[noreturn]] void failDecoding(std::string_view why) {
    throw SDKHTTPResponseDecodingError(std::string(kDecodingFailed).append(why));
}

const OrderedJson& member(const OrderedJson& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        failDecoding(std::string("missing \"") + name + "\"");
    }
    return *found;
}

std::vector<std::uint8_t> base64Member(const OrderedJson& value, const char* name) {
    if (!value.is_string()) {
        failDecoding(std::string("\"") + name + "\" is not a text");
    }
    auto bytes = Base64::decode(value.get_ref<const std::string&>());
    if (!bytes) {
        failDecoding(std::string("\"") + name + "\" is not Base64");
    }
    return std::move(*bytes);
}

// `text` as valid UTF-8: each ill-formed sequence becomes U+FFFD, the rest stays as it is.
std::string withIllFormedBytesReplaced(const std::string& text) {
    if (platform::isValidUtf8(text)) {
        return text;
    }
    const auto written = OrderedJson(text).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    return OrderedJson::parse(written).get<std::string>();
}

// An optional member: absent and null are none.
const OrderedJson* optionalMember(const OrderedJson& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

}  // namespace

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

SDKHTTPResponse::Bytes SDKHTTPResponse::encodedJSON() const {
    // The texts (header names and values, the task id) go through the JSON writer, compact. A header comes
    // from the console as it sent it, and one that is not valid UTF-8 (a Latin-1 file name, say) must not
    // cost the whole answer: its ill-formed bytes become U+FFFD, and it keeps its place (when two names
    // become one, the first in name order stays). The task id is the client's own and is written strictly.
    // The bytes are written as Base64 straight into the form: its alphabet needs no escaping, so the body is
    // neither copied nor scanned again.
    std::string headerText;
    std::string taskIdText;
    try {
        std::map<std::string, std::string> texts;
        for (const auto& [name, value] : headers) {
            texts.try_emplace(withIllFormedBytesReplaced(name), withIllFormedBytesReplaced(value));
        }
        OrderedJson headerObject = OrderedJson::object();
        for (auto& [name, value] : texts) {
            headerObject[name] = std::move(value);
        }
        headerText = headerObject.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
        if (taskId) {
            taskIdText = OrderedJson(*taskId).dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
        }
    } catch (const nlohmann::json::exception& error) {
        throw SDKHTTPResponseEncodingError(std::string(kEncodingFailed).append(error.what()));
    }
    const auto append = [](Bytes& out, std::string_view text) {
        out.insert(out.end(), text.begin(), text.end());
    };
    const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    Bytes out;
    out.reserve(64 + Base64::encodedSize(body.size()) + headerText.size() +
                (rawData ? 16 + Base64::encodedSize(rawData->size()) : 0) +
                (taskId ? 16 + taskIdText.size() : 0));
    append(out, success ? R"({"success":true,"errorCode":)" : R"({"success":false,"errorCode":)");
    append(out, std::to_string(errorCode));
    append(out, R"(,"data":")");
    Base64::append(body, out);
    append(out, R"(","headers":)");
    append(out, headerText);
    if (rawData) {
        append(out, R"(,"rawData":")");
        Base64::append(*rawData, out);
        append(out, "\"");
    }
    if (taskId) {
        append(out, R"(,"taskId":)");
        append(out, taskIdText);
    }
    append(out, "}");
    return out;
}

SDKHTTPResponse SDKHTTPResponse::contentCopy() const {
    SDKHTTPResponse copy;
    copy.success = success;
    copy.errorCode = errorCode;
    copy.data = data;
    copy.headers = headers;
    return copy;
}

SDKHTTPResponse::ContentForm SDKHTTPResponse::encodedContentForm() const {
    return ContentForm{contentCopy().encodedJSON(), rawData};
}

namespace {

// Reads "headers", "rawData" and "taskId" of a response's JSON object into `response`.
void readOtherMembers(const OrderedJson& object, SDKHTTPResponse& response) {
    const auto& headers = member(object, "headers");
    if (!headers.is_object()) {
        failDecoding("\"headers\" is not an object");
    }
    for (const auto& [name, value] : headers.items()) {
        if (!value.is_string()) {
            failDecoding("a header value is not a text");
        }
        response.headers[name] = value.get<std::string>();
    }

    if (const auto* rawData = optionalMember(object, "rawData")) {
        response.rawData = base64Member(*rawData, "rawData");
    }
    if (const auto* taskId = optionalMember(object, "taskId")) {
        if (!taskId->is_string()) {
            failDecoding("\"taskId\" is not a text");
        }
        response.taskId = taskId->get<std::string>();
    }
}

// The full form as encodedJSON writes it, read without parsing the body's Base64 as JSON text: "success",
// "errorCode" and "data" exactly as written there (compact, in that order, the code canonical), then the
// members after them as a document of their own, which none of those three names may repeat in. None when the
// text has any other shape, or a fault in those three: the whole reading judges it then. A fault in the
// other members is the whole reading's too, as they are read the same way.
std::optional<SDKHTTPResponse> decodeWrittenForm(std::span<const std::uint8_t> json) {
    constexpr std::string_view kSucceeded = R"({"success":true,"errorCode":)";
    constexpr std::string_view kFailed = R"({"success":false,"errorCode":)";
    constexpr std::string_view kData = R"(,"data":")";
    std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
    SDKHTTPResponse response;
    if (text.starts_with(kSucceeded)) {
        response.success = true;
        text.remove_prefix(kSucceeded.size());
    } else if (text.starts_with(kFailed)) {
        text.remove_prefix(kFailed.size());
    } else {
        return std::nullopt;
    }
    const std::size_t sign = text.starts_with('-') ? 1 : 0;
    const auto [codeEnd, codeError] =
        std::from_chars(text.data(), text.data() + text.size(), response.errorCode);
    const auto digits = static_cast<std::size_t>(codeEnd - text.data()) - sign;
    if (codeError != std::errc() || digits == 0 || (text[sign] == '0' && digits > 1)) {
        return std::nullopt;
    }
    text.remove_prefix(sign + digits);
    if (!text.starts_with(kData)) {
        return std::nullopt;
    }
    text.remove_prefix(kData.size());
    const auto close = text.find('"');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    auto body = Base64::decodeText(text.substr(0, close));
    text.remove_prefix(close + 1);
    // What follows must be further members: a separator, then a name.
    const auto next = text.find_first_not_of(" \t\n\r", 1);
    if (!body || !text.starts_with(',') || next == std::string_view::npos || text[next] != '"') {
        return std::nullopt;
    }
    std::string others = "{";
    others.append(text.substr(1));
    const auto object = OrderedJson::parse(others, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object() || object.contains("success") || object.contains("errorCode") ||
        object.contains("data")) {
        return std::nullopt;
    }
    response.data = std::move(*body);
    readOtherMembers(object, response);
    return response;
}

}  // namespace

SDKHTTPResponse SDKHTTPResponse::decodeJSON(std::span<const std::uint8_t> json) {
    if (auto written = decodeWrittenForm(json)) {
        return std::move(*written);
    }
    const auto object = OrderedJson::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) {
        failDecoding(object.is_discarded() ? "malformed JSON" : "not a JSON object");
    }
    SDKHTTPResponse response;

    const auto& success = member(object, "success");
    if (!success.is_boolean()) {
        failDecoding("\"success\" is not a boolean");
    }
    response.success = success.get<bool>();

    const auto& errorCode = member(object, "errorCode");
    if (!errorCode.is_number_integer()) {
        failDecoding("\"errorCode\" is not an integer");
    }
    const bool inRange =
        errorCode.is_number_unsigned()
            ? errorCode.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
            : errorCode.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                  errorCode.get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!inRange) {
        failDecoding("\"errorCode\" is out of range");
    }
    response.errorCode = static_cast<int>(errorCode.get<std::int64_t>());

    const auto& body = member(object, "data");
    if (!body.is_string()) {
        failDecoding("\"data\" is not a text");
    }
    auto text = Base64::decodeText(body.get_ref<const std::string&>());
    if (!text) {
        failDecoding("\"data\" is not Base64");
    }
    response.data = std::move(*text);

    readOtherMembers(object, response);
    return response;
}

}  // namespace quarn::common
