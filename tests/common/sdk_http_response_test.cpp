/*
 * Runs isServiceDisabled over a table of status and body pairs, where just a 403 whose whole body
 * is a JSON object with the exact error text counts as a disabled service.
 */
#include "common/sdk_http_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::common {
namespace {

struct DisabledCase {
    const char* rule;
    int status;
    std::string body;
    bool disabled;
};

TEST(SDKHTTPResponseTest, OnlyA403WithAServiceDisabledErrorObjectIsADisabledService) {
    // The body has to parse as a whole: one row lacks the closing brace and another has an x after
    // a complete object, and both are refused although the expected text is in them.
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
        // The status goes into errorCode even for a 200, so the 200 row shows that the body alone
        // does not decide.
        response.errorCode = c.status;
        response.success = c.status == 200;
        response.data = c.body;
        EXPECT_EQ(response.isServiceDisabled(), c.disabled);
    }
}

}  // namespace
}  // namespace quarn::common
