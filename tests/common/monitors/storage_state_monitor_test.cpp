#include "common/monitors/storage_state_monitor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarn::common {
namespace {

SDKHTTPResponse storageAnswer(int status, std::string body) {
    SDKHTTPResponse response;
    response.success = status >= 200 && status < 300;
    response.errorCode = status;
    response.data = std::move(body);
    return response;
}

TEST(StorageStateMonitorTest, ClassifiesStorageAnswers) {
    struct Case {
        const char* name;
        std::optional<SDKHTTPResponse> response;
        StorageCheckResult expected;
    };
    const Case cases[] = {
        {"normal pools",
         storageAnswer(200, R"({"pools":[{"number":1,"status":"normal"},{"number":2,"status":"degraded"}]})"),
         StorageCheckResult::present()},
        {"one pool missing",
         storageAnswer(200, R"({"pools":[{"number":1,"status":"normal"},{"number":2,"status":"missing"}]})"),
         StorageCheckResult::missing()},
        {"no pool", storageAnswer(200, R"({"pools":[]})"), StorageCheckResult::missing()},
        {"no answer", std::nullopt, StorageCheckResult::inconclusive("no response")},
        {"server error", storageAnswer(500, R"({"pools":[]})"), StorageCheckResult::inconclusive("HTTP 500")},
        {"not found", storageAnswer(404, "{}"), StorageCheckResult::inconclusive("HTTP 404")},
        {"not JSON", storageAnswer(200, "<html>"), StorageCheckResult::inconclusive("malformed body")},
        {"no pools member", storageAnswer(200, R"({"volumes":[]})"),
         StorageCheckResult::inconclusive("malformed body")},
        {"pools not an array", storageAnswer(200, R"({"pools":{}})"),
         StorageCheckResult::inconclusive("malformed body")},
        {"a pool without status", storageAnswer(200, R"({"pools":[{"number":1}]})"),
         StorageCheckResult::inconclusive("malformed body")},
        {"a status that is no text", storageAnswer(200, R"({"pools":[{"number":1,"status":3}]})"),
         StorageCheckResult::inconclusive("malformed body")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StorageStateMonitor::classify(c.response), c.expected);
    }
}

TEST(StorageStateMonitorTest, ObserveReportsOnlyTheTurnToMissing) {
    const auto present = StorageCheckResult::present();
    const auto missing = StorageCheckResult::missing();
    const auto inconclusive = StorageCheckResult::inconclusive("no response");
    struct Step {
        StorageCheckResult result;
        bool transition;
        bool missingAfter;
    };
    const Step steps[] = {
        {present, false, false}, {inconclusive, false, false}, {missing, true, true},
        {missing, false, true},  {inconclusive, false, true},  {present, false, false},
        {present, false, false}, {missing, true, true},
    };
    StorageStateMonitor monitor;
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(index++);
        EXPECT_EQ(monitor.observe("c1", step.result), step.transition);
        EXPECT_EQ(monitor.isMissing("c1"), step.missingAfter);
    }
}

TEST(StorageStateMonitorTest, ForgetTellsWhenTheLastMissingConsoleWent) {
    StorageStateMonitor monitor;
    EXPECT_FALSE(monitor.forget("never-seen"));
    monitor.observe("a", StorageCheckResult::missing());
    monitor.observe("b", StorageCheckResult::missing());
    monitor.observe("c", StorageCheckResult::present());
    EXPECT_TRUE(monitor.isMissingElsewhere("a"));
    EXPECT_FALSE(monitor.forget("c")) << "c was not missing";
    EXPECT_FALSE(monitor.forget("a")) << "b is still missing";
    EXPECT_FALSE(monitor.isMissingElsewhere("b"));
    EXPECT_TRUE(monitor.forget("b"));
    EXPECT_FALSE(monitor.isMissing("b"));
}

TEST(StorageStateMonitorTest, RedactsBodiesForTheLog) {
    struct Case {
        const char* name;
        std::string body;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"plain JSON", R"({"pools":[]})", 500, R"({"pools":[]})"},
        {"line breaks and controls escaped", "a\nb\r\tc\x01\x7f", 500, "a\\nb\\r\\tc\\u0001\\u007f"},
        {"a body cannot start a log line", "x\n2026-01-01 [error] forged", 500,
         "x\\n2026-01-01 [error] forged"},
        {"invalid UTF-8 replaced", "ok \xff\xfe end \xc3", 500,
         "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD"},
        {"overlong form replaced", "\xc0\xaf", 500, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"valid UTF-8 kept", "Büro → ok", 500, "Büro → ok"},
        {"C1 and line separator escaped",
         "a\xc2\x85"
         "b\xe2\x80\xa8",
         500, "a\\u0085b\\u2028"},
        {"credential values masked",
         R"({"token":"abc","Password": "p w","pools":[],"apiKey":12,"auth":{"x":"y"}})", 500,
         R"({"token":"***","Password": "***","pools":[],"apiKey":"***","auth":"***"})"},
        {"escaped quotes inside a secret", R"({"secret":"a\"b","n":1})", 500, R"({"secret":"***","n":1})"},
        {"secret in a body cut short", R"({"pools":[],"sessionToken":"abcdef)", 500,
         R"({"pools":[],"sessionToken":"***")"},
        {"secret in a body that is not JSON", R"(oops "credential": hunter2, more)", 500,
         R"(oops "credential": "***", more)"},
        {"cut to the limit", "abcdefghij", 4, "abcd…"},
        {"exactly the limit", "abcd", 4, "abcd"},
        {"never cut inside an escape", "ab\ncd", 3, "ab…"},
        {"never cut inside a character", "äöü", 2, "äö…"},
        {"limit 0", "abc", 0, "…"},
        {"empty", "", 10, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactStorageBodyForLog(c.body, c.limit), c.expected);
    }
    const std::string huge(100'000, 'x');
    EXPECT_EQ(redactStorageBodyForLog(huge, 500), std::string(500, 'x') + "…");
}

}  // namespace
}  // namespace quarn::common
