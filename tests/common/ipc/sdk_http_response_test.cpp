/*
 * Pins down how an SDKHTTPResponse is judged, written as JSON and read back. Encoding is compared
 * byte for byte with a document built by nlohmann::json, and decoding with a slow reader that
 * parses the whole document first, so these two helpers define the expected behaviour.
 * thumbnailAnswer supplies the filled response that most cases alter in one respect. Fixed tables
 * cover the known edge cases, and a closing loop compares both readers on slightly altered texts.
 */
#include "common/ipc/sdk_http_response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipc/base64.hpp"
#include "support/bytes.hpp"
#include "support/nearby_texts.hpp"

namespace quarn::common {
namespace {

using testing::bytesOf;
using testing::textOf;

// One row of the table: rule is the label shown on failure, disabled the expected verdict.
struct DisabledCase {
    const char* rule;
    int status;
    std::string body;
    bool disabled;
};

TEST(SDKHTTPResponseTest, OnlyA403WithAServiceDisabledErrorObjectIsADisabledService) {
    // Both conditions are needed: status 403, and a body that parses completely as an object whose
    // error member is exactly that string. The malformed row lacks just its closing brace, so a
    // search for the text alone would wrongly accept it.
    const std::vector<DisabledCase> cases = {
        {"403 naming the disabled service", 403, R"({"error":"service_disabled"})", true},
        {"other members do not matter", 403,
         R"( { "service": "desktopOnDemandSync", "error": "service_disabled" } )", true},
        {"403 with another error", 403, R"({"error":"forbidden"})", false},
        {"the text is exact", 403, R"({"error":"Service_Disabled"})", false},
        {"403 without an error member", 403, R"({"message":"service_disabled"})", false},
        {"error that is no text", 403, R"({"error":["service_disabled"]})", false},
        {"200 with the same body", 200, R"({"error":"service_disabled"})", false},
        {"401 with the same body", 401, R"({"error":"service_disabled"})", false},
        {"malformed JSON", 403, R"({"error":"service_disabled")", false},
        {"trailing garbage", 403, R"({"error":"service_disabled"} x)", false},
        {"empty body", 403, "", false},
        {"JSON array", 403, R"([{"error":"service_disabled"}])", false},
        {"JSON text", 403, R"("service_disabled")", false},
        {"JSON null", 403, "null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        SDKHTTPResponse response;
        response.errorCode = c.status;
        response.success = c.status == 200;
        response.data = c.body;
        EXPECT_EQ(response.isServiceDisabled(), c.disabled);
    }
}

// Has all six members set. The body {} becomes e30= in Base64, and the four raw bytes become
// iVBORw==. X-B is listed before Content-Type on purpose: the headers are written sorted by name.
SDKHTTPResponse thumbnailAnswer() {
    SDKHTTPResponse response;
    response.success = true;
    response.errorCode = 200;
    response.data = "{}";
    response.headers = {{"X-B", "2"}, {"Content-Type", "image/png"}};
    response.rawData = std::vector<std::uint8_t>{0x89, 0x50, 0x4e, 0x47};
    response.taskId = "t-1";
    return response;
}

TEST(SDKHTTPResponseJsonTest, TheFullFormIsOneCompactObjectWithTheMembersInDeclarationOrder) {
    EXPECT_EQ(
        textOf(thumbnailAnswer().encodedJSON()),
        R"({"success":true,"errorCode":200,"data":"e30=","headers":{"Content-Type":"image/png","X-B":"2"},)"
        R"("rawData":"iVBORw==","taskId":"t-1"})");

    SDKHTTPResponse bare;  // absent members are left out
    bare.errorCode = 404;
    EXPECT_EQ(textOf(bare.encodedJSON()), R"({"success":false,"errorCode":404,"data":"","headers":{}})");
}

// The full form as the JSON writer makes it from a document of the six members.
std::string writtenByTheJsonWriter(const SDKHTTPResponse& response) {
    // The ordered variant keeps members in the order they are inserted; the default nlohmann::json
    // would sort them and the bytes would differ.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["success"] = response.success;
    object["errorCode"] = response.errorCode;
    object["data"] = Base64::encode(std::string_view(response.data));
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : response.headers) {
        headers[name] = value;
    }
    object["headers"] = std::move(headers);
    // Tests for presence, not for content: an empty rawData is still written, as an empty string.
    if (response.rawData) {
        object["rawData"] = Base64::encode(std::span<const std::uint8_t>(*response.rawData));
    }
    if (response.taskId) {
        object["taskId"] = *response.taskId;
    }
    // An indent of -1 gives the compact form, false leaves non-ASCII characters unescaped, and
    // strict throws on text that is not UTF-8 instead of altering it.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

TEST(SDKHTTPResponseJsonTest, TheFullFormIsTheJsonWritersFormOfTheSixMembers) {
    // Eight copies of the filled answer, each then changed in its own way, so a failure points to
    // a small set of members.
    std::vector<SDKHTTPResponse> responses(8, thumbnailAnswer());
    responses[0] = SDKHTTPResponse{};
    responses[1].success = false;
    responses[1].errorCode = std::numeric_limits<int>::min();
    responses[2].errorCode = std::numeric_limits<int>::max();
    // The explicit length of 14 keeps the leading NUL byte. Quote and backslash need no JSON
    // escape here, since the body is written as Base64.
    responses[2].data = std::string("\x00\xff\xfe\"\\ binary \x80", 14);  // bytes, not text
    // 1001 bytes are 3 * 333 + 2, so the long text ends in a group with one padding character.
    responses[3].data = std::string(1000, 'x') + "y";                     // a length of 3n + 2
    // Present but empty must come back as present, not as absent; the same goes for the empty
    // taskId.
    responses[3].rawData = std::vector<std::uint8_t>{};
    responses[3].taskId = "";
    // Quotes, backslash, tab and the control character 0x01 must be escaped, while the slash and
    // the non-ASCII letters stay as they are. The second header has an empty name and an empty
    // value.
    responses[4].headers = {{"X-Name", "\u00c4rger \"quoted\" \\ / \t\x01 \u65e5\u672c"}, {"", ""}};
    responses[4].taskId = "t \"1\"\n\x7f";
    responses[5].rawData.reset();
    responses[6].taskId.reset();
    responses[7].headers.clear();
    responses[7].data = "ab";
    for (const auto& response : responses) {
        SCOPED_TRACE(writtenByTheJsonWriter(response));
        // Compares bytes, so member order, spacing and the choice of escapes all count, not just
        // the meaning of the JSON.
        EXPECT_EQ(textOf(response.encodedJSON()), writtenByTheJsonWriter(response));
        EXPECT_EQ(SDKHTTPResponse::decodeJSON(response.encodedJSON()), response);
    }
}

TEST(SDKHTTPResponseJsonTest, TheContentFormLeavesRawDataAndTaskIdOutOfTheJsonAndCarriesTheContentBeside) {
    // The content travels beside the JSON as plain bytes, without the Base64 step that the full
    // form needs.
    const auto form = thumbnailAnswer().encodedContentForm();
    EXPECT_EQ(
        textOf(form.json),
        R"({"success":true,"errorCode":200,"data":"e30=","headers":{"Content-Type":"image/png","X-B":"2"}})");
    EXPECT_EQ(form.content, thumbnailAnswer().rawData);

    auto withoutContent = thumbnailAnswer();
    withoutContent.rawData.reset();
    // An absent rawData stays absent and does not turn into empty content.
    EXPECT_EQ(withoutContent.encodedContentForm().content, std::nullopt);
    // contentCopy stands for what the JSON part can give back. The answer with content yields the
    // same copy as the one without, since neither rawData nor taskId is in it.
    EXPECT_EQ(SDKHTTPResponse::decodeJSON(withoutContent.encodedContentForm().json),
              thumbnailAnswer().contentCopy());
}

TEST(SDKHTTPResponseJsonTest, EveryResponseReadsBackUnchanged) {
    auto binary = thumbnailAnswer();
    binary.data = std::string("\x00\xff\xfe binary \x80", 12);  // bytes, not text
    binary.rawData = std::vector<std::uint8_t>{};
    binary.taskId = "";
    auto unicode = thumbnailAnswer();
    unicode.data = R"({"name":"Über – 日本"})";
    unicode.headers = {{"X-Name", "Ärger \"quoted\" \\ /"}};
    auto negative = SDKHTTPResponse{};
    negative.errorCode = -1;
    // Covers the plain answer, one with binary and empty members, one with non-ASCII text, a
    // negative status and the default response.
    for (const auto& response : {thumbnailAnswer(), binary, unicode, negative, SDKHTTPResponse{}}) {
        EXPECT_EQ(SDKHTTPResponse::decodeJSON(response.encodedJSON()), response);
    }
}

// A header comes from the console as it was sent: one that is not UTF-8 is written with U+FFFD in place of
// each ill-formed sequence, and the answer goes out. The task id is the client's own: one that is not UTF-8
// cannot be encoded.
TEST(SDKHTTPResponseJsonTest, HeadersThatAreNotUtf8AreWrittenWithReplacementCharacters) {
    // headers is what the response holds, written what must appear in the JSON.
    struct Case {
        const char* label;
        std::map<std::string, std::string> headers;
        std::map<std::string, std::string> written;
    };
    const std::string fffd = "\uFFFD";
    // In the cut sequence, 0xC3 announces a two-byte character but 0x28 cannot continue it, so
    // only the first byte is replaced and the bracket stays. The last case turns two names into
    // the same one: 0xFE sorts before 0xFF, so the value first is kept.
    const std::vector<Case> cases = {
        {"Latin-1 value",
         {{"Content-Disposition", "attachment; filename=\"Caf\xe9 \xfc.txt\""}},
         {{"Content-Disposition", "attachment; filename=\"Caf" + fffd + " " + fffd + ".txt\""}}},
        {"cut sequence", {{"X-Bad", "\xc3\x28"}}, {{"X-Bad", fffd + "("}}},
        {"valid text unchanged",
         {{"X-Name", "\u00c4rger \u65e5\u672c"}},
         {{"X-Name", "\u00c4rger \u65e5\u672c"}}},
        {"name", {{"X-\xff", "v"}}, {{"X-" + fffd, "v"}}},
        {"names that become one: the first stays",
         {{"X-\xfe", "first"}, {"X-\xff", "second"}},
         {{"X-" + fffd, "first"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto response = thumbnailAnswer();
        response.headers = c.headers;
        auto expected = response;
        expected.headers = c.written;
        // The expected side already holds the replaced headers, because the strict writer would
        // throw on the original bytes.
        EXPECT_EQ(textOf(response.encodedJSON()), writtenByTheJsonWriter(expected));
        EXPECT_EQ(SDKHTTPResponse::decodeJSON(response.encodedContentForm().json), expected.contentCopy());
    }

    auto badTaskId = thumbnailAnswer();
    // The first two bytes of a three-byte character, with the last one missing.
    badTaskId.taskId = "\xe2\x82";
    EXPECT_THROW(badTaskId.encodedJSON(), SDKHTTPResponseEncodingError);
    // The content form drops the task id, and with it the fault.
    EXPECT_NO_THROW(badTaskId.encodedContentForm());
    // Encodes again to look at the message, since EXPECT_THROW checks only the type.
    try {
        badTaskId.encodedJSON();
    } catch (const SDKHTTPResponseEncodingError& error) {
        EXPECT_THAT(error.what(), ::testing::StartsWith("The response could not be encoded as JSON: "));
    }
}

TEST(SDKHTTPResponseJsonTest, DecodingRefusesWhatIsNotTheFullForm) {
    // Each text breaks one rule: a wrong outer type, a cut document, a missing member, a wrong
    // member type or bad Base64. The value 4294967296 is 2^32, which would turn into 0 if it were
    // cut to 32 bits without a range check. e30 lacks its padding.
    const std::vector<const char*> refused = {
        "",
        "[]",
        R"("text")",
        R"({"success":true,"errorCode":200,"data":"",)",
        R"({"errorCode":200,"data":"","headers":{}})",
        R"({"success":"yes","errorCode":200,"data":"","headers":{}})",
        R"({"success":true,"errorCode":"200","data":"","headers":{}})",
        R"({"success":true,"errorCode":2.5,"data":"","headers":{}})",
        R"({"success":true,"errorCode":4294967296,"data":"","headers":{}})",
        R"({"success":true,"errorCode":-4294967296,"data":"","headers":{}})",
        R"({"success":true,"errorCode":200,"headers":{}})",
        R"({"success":true,"errorCode":200,"data":"e30","headers":{}})",
        R"({"success":true,"errorCode":200,"data":"e3!=","headers":{}})",
        R"({"success":true,"errorCode":200,"data":[],"headers":{}})",
        R"({"success":true,"errorCode":200,"data":""})",
        R"({"success":true,"errorCode":200,"data":"","headers":[]})",
        R"({"success":true,"errorCode":200,"data":"","headers":{"a":1}})",
        R"({"success":true,"errorCode":200,"data":"","headers":{},"rawData":5})",
        R"({"success":true,"errorCode":200,"data":"","headers":{},"taskId":5})",
    };
    for (const char* json : refused) {
        SCOPED_TRACE(json);
        EXPECT_THROW(SDKHTTPResponse::decodeJSON(bytesOf(json)), SDKHTTPResponseDecodingError);
    }

    // Unknown members are ignored and null optionals are absent.
    const auto read = SDKHTTPResponse::decodeJSON(bytesOf(
        R"({"taskId":null,"headers":{"A":"b"},"extra":[1],"data":"e30=","errorCode":201,"success":true,"rawData":null})"));
    // The decoded body is {} from e30=, and the members come in another order than the one they
    // are written in, which must not matter.
    SDKHTTPResponse expected;
    expected.success = true;
    expected.errorCode = 201;
    expected.data = "{}";
    expected.headers = {{"A", "b"}};
    EXPECT_EQ(read, expected);
}

// The response a JSON document of the full form holds, read member by member from the whole document; none
// when it is no such form.
std::optional<SDKHTTPResponse> readFromTheWholeDocument(const std::string& json) {
    // Without exceptions, a parse error gives a discarded value, which is no object and so ends in
    // the first return. The contains checks must come before the lookups below, because operator[]
    // on a const object requires the key to exist.
    const auto object = nlohmann::ordered_json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object() || !object.contains("success") || !object.contains("errorCode") ||
        !object.contains("data") || !object.contains("headers")) {
        return std::nullopt;
    }
    const auto& success = object["success"];
    const auto& errorCode = object["errorCode"];
    const auto& data = object["data"];
    const auto& headers = object["headers"];
    if (!success.is_boolean() || !errorCode.is_number_integer() || !data.is_string() ||
        !headers.is_object()) {
        return std::nullopt;
    }
    SDKHTTPResponse response;
    response.success = success.get<bool>();
    // Non-negative numbers are parsed as unsigned and need their own comparison:
    // 18446744073709551615 read as a signed 64-bit value would be -1 and pass. So 2147483648 is
    // refused and -2147483648 accepted.
    if (errorCode.is_number_unsigned()
            ? errorCode.get<std::uint64_t>() > std::numeric_limits<int>::max()
            : errorCode.get<std::int64_t>() < std::numeric_limits<int>::min() ||
                  errorCode.get<std::int64_t>() > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    response.errorCode = static_cast<int>(errorCode.get<std::int64_t>());
    // Base64::decode takes only canonical padded text, so a body such as AA= gives no response.
    const auto body = Base64::decode(data.get<std::string>());
    if (!body) {
        return std::nullopt;
    }
    response.data.assign(body->begin(), body->end());
    for (const auto& [name, value] : headers.items()) {
        if (!value.is_string()) {
            return std::nullopt;
        }
        response.headers[name] = value.get<std::string>();
    }
    // An explicit null counts as absent; any other value must be a string, and for rawData one
    // that decodes.
    if (object.contains("rawData") && !object["rawData"].is_null()) {
        const auto& rawData = object["rawData"];
        auto bytes = rawData.is_string() ? Base64::decode(rawData.get<std::string>()) : std::nullopt;
        if (!bytes) {
            return std::nullopt;
        }
        response.rawData = std::move(*bytes);
    }
    if (object.contains("taskId") && !object["taskId"].is_null()) {
        if (!object["taskId"].is_string()) {
            return std::nullopt;
        }
        response.taskId = object["taskId"].get<std::string>();
    }
    return response;
}

// Turns a refusal into an empty optional, so that both readers can be compared with one equality.
// Other exception types pass through and fail the test.
std::optional<SDKHTTPResponse> decodedOrNone(const std::string& json) {
    try {
        return SDKHTTPResponse::decodeJSON(bytesOf(json));
    } catch (const SDKHTTPResponseDecodingError&) {
        return std::nullopt;
    }
}

TEST(SDKHTTPResponseJsonTest, ATextIsReadAsItsWholeDocumentHoldsIt) {
    // Forms that a reader taking shortcuts could get wrong. An escaped slash makes e30\/ the valid
    // Base64 e30/, that is {}?. A repeated member takes its last value, so data becomes [] from
    // W10=, also when the second name is spelled with an escape. A leading zero, as in 007, is
    // malformed JSON.
    const std::vector<std::string> texts = {
        R"({"success":true,"errorCode":-0,"data":"e30=","headers":{}})",
        R"({"success":true,"errorCode":007,"data":"e30=","headers":{}})",
        R"({"success":true,"errorCode":-2147483648,"data":"","headers":{}})",
        R"({"success":true,"errorCode":2147483648,"data":"","headers":{}})",
        R"({"success":true,"errorCode":200,"data":"e30\/","headers":{}})",
        R"({"success":true,"errorCode":200,"data":"e30=",})",
        R"({"success":true,"errorCode":200,"data":"e30=","headers":{},})",
        R"({"success":true,"errorCode":200,"data":"e30=","headers":{}} )",
        R"({"success":true,"errorCode":200,"data":"e30=","headers":{}}x)",
        R"({"success":true,"errorCode":200,"data":"e30=" ,"headers":{}})",
        R"({"success":true,"errorCode":200,"data":"e30=", "headers":{}})",
        R"({"success":true,"errorCode":200,"data":"e30=","headers":{},"data":"W10="})",
        R"({"success":true,"errorCode":200,"data":"e30=","headers":{},"d\u0061ta":"W10="})",
        R"({"success":true,"errorCode":200,"data":"e30=","headers":{},"success":false})",
        R"({"success":true,"errorCode":200,"data":"e30=","headers":{},"errorCode":404})",
        R"({"success":true,"errorCode":200,"data":"e30=","headers":{"A":"b","A":"c"},"taskId":null})",
        R"({"success":true,"errorCode":200,"data":"e30=","headers":{},"rawData":"AA==","taskId":"t"})",
        R"({"success":true,"errorCode":200,"data":"e30=","headers":{},"rawData":"AA="})",
        R"({"success":true,"errorCode":200,"data":"e30=","headers":1})",
        R"({"success":true,"errorCode":200,"data":"e30="})",
        R"({"success":true,"errorCode":200,"data":"e30=","other":1})",
        "\xef\xbb\xbf{\"success\":true,\"errorCode\":200,\"data\":\"e30=\",\"headers\":{}}",
        "{\"success\":true,\"errorCode\":200,\"data\":\"e30=\",\"headers\":{\"\xff\":\"v\"}}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // Either both readers refuse the text or both give the same response; the table itself
        // does not say which.
        EXPECT_EQ(decodedOrNone(text), readFromTheWholeDocument(text));
    }
    // A malformed text is refused as malformed, whatever else it lacks.
    try {
        // This text has a trailing comma and also no headers; the message must name the first
        // fault, not the missing member.
        SDKHTTPResponse::decodeJSON(bytesOf(R"({"success":true,"errorCode":200,"data":"e30=",})"));
        ADD_FAILURE() << "a malformed text was read";
    } catch (const SDKHTTPResponseDecodingError& error) {
        EXPECT_THAT(error.what(), ::testing::EndsWith("malformed JSON"));
    }

    // And texts a byte or three away from what the application writes.
    const std::string written = textOf(thumbnailAnswer().encodedJSON());
    using namespace std::string_literals;  // the alphabet holds a NUL byte
    // Mostly JSON punctuation, digits and letters of true, false and null, with single bytes that
    // are not UTF-8 on their own, so that changes often fall on the edge between valid and
    // malformed.
    testing::NearbyTexts nearby("\"\\{}[],:0-1e.= \tAnulfrs/\x00\x80\xc3\xff"s);
    for (int round = 0; round < 500; ++round) {
        // Each round starts again from the written text, so the changes do not pile up.
        const std::string text = nearby.next(written);
        SCOPED_TRACE(text);
        // Stops at the first disagreement, with the text in the trace, instead of reporting up to
        // 500 of them.
        ASSERT_EQ(decodedOrNone(text), readFromTheWholeDocument(text));
    }
}

}  // namespace
}  // namespace quarn::common
