/*
 * Checks the HTTP requests built for the console's operations, without sending them. The builders
 * put identifiers and options into an encoded target, structured values into a JSON body, and
 * preconditions and byte ranges into headers; the request also states what kind of answer to
 * expect and, where needed, how large it may be or how much longer it may take. Values that would
 * not survive the trip are refused with an exception while the request is built.
 */
#include "common/console_client/console_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quarn::common {
namespace {

TEST(ConsoleRequestsTest, EachOperationHasItsMethodTargetAndBody) {
    // Password and recipients are not set here. Creating a link sends them as null and an empty
    // array, whereas an update leaves the password out, so the two bodies differ for the same
    // parameters.
    QuarnShareLinkParams params;
    params.expiresAt = "2030-01-01T00:00:00Z";
    params.accessLimit = 3;
    struct Case {
        const char* name;
        ConsoleRequest request;
        std::string method;
        std::string target;
        nlohmann::json body;  // null: no body
        ConsoleAnswerKind answer;
    };
    // Identifiers and names are percent-encoded within their place: a/b becomes a%2Fb, so its
    // slash does not split the path, and the & and = of a&b=c.txt do not start another query
    // parameter. An absent option leaves out its parameter or body member, as the anchor does in
    // changes and the name in move. Session is a POST with an empty object, which differs from no
    // body.
    const std::vector<Case> cases{
        {"health", ConsoleRequests::health(), "GET", "/v1/health", nullptr, ConsoleAnswerKind::json},
        {"session", ConsoleRequests::session(), "POST", "/v1/session", nlohmann::json::object(),
         ConsoleAnswerKind::json},
        {"rank", ConsoleRequests::syncRank(), "GET", "/v1/sync/rank", nullptr, ConsoleAnswerKind::json},
        {"root", ConsoleRequests::rootChildren(), "GET", "/v1/root/children", nullptr,
         ConsoleAnswerKind::json},
        {"settings", ConsoleRequests::serviceSettings("desktop OnDemand"), "GET",
         "/v1/services/desktop%20OnDemand/settings", nullptr, ConsoleAnswerKind::json},
        {"changes without anchor", ConsoleRequests::changes(std::nullopt, 100, 20), "GET",
         "/v1/changes?limit=100&wait=20", nullptr, ConsoleAnswerKind::json},
        {"children", ConsoleRequests::children("a/b", 50, "c 1", true), "GET",
         "/v1/items/a%2Fb/children?limit=50&cursor=c%201&recursive=true", nullptr, ConsoleAnswerKind::json},
        {"thumbnail", ConsoleRequests::thumbnail("f"), "GET", "/v1/items/f/thumbnail", nullptr,
         ConsoleAnswerKind::bytes},
        {"create folder",
         ConsoleRequests::createFolder("p", "Née"),
         "POST",
         "/v1/items/p/children",
         {{"name", "Née"}, {"type", "folder"}},
         ConsoleAnswerKind::json},
        {"rename and move",
         ConsoleRequests::modify("f", QuarnFileOperation::renameAndMove, "n", "p", std::nullopt),
         "PATCH",
         "/v1/items/f",
         {{"action", "renameAndMove"}, {"name", "n"}, {"parentId", "p"}},
         ConsoleAnswerKind::json},
        {"move",
         ConsoleRequests::modify("f", QuarnFileOperation::move, std::nullopt, "p", std::nullopt),
         "PATCH",
         "/v1/items/f",
         {{"action", "move"}, {"parentId", "p"}},
         ConsoleAnswerKind::json},
        {"delete", ConsoleRequests::remove("f", std::nullopt, "x.9"), "DELETE", "/v1/items/f?anchor=x.9",
         nullptr, ConsoleAnswerKind::json},
        {"download", ConsoleRequests::download("f", std::nullopt), "GET", "/v1/items/f/content", nullptr,
         ConsoleAnswerKind::download},
        {"upload", ConsoleRequests::upload("p", "a&b=c.txt", std::nullopt, std::nullopt, false), "PUT",
         "/v1/items/p/content?name=a%26b%3Dc.txt&ifNotExists=false", nullptr, ConsoleAnswerKind::json},
        {"quota", ConsoleRequests::quota(), "GET", "/v1/quota", nullptr, ConsoleAnswerKind::json},
        {"pools", ConsoleRequests::storagePools(), "GET", "/v1/storage/pools", nullptr,
         ConsoleAnswerKind::json},
        {"storage", ConsoleRequests::storage(), "GET", "/v1/storage", nullptr, ConsoleAnswerKind::json},
        {"share feature", ConsoleRequests::shareLinkInfo(), "GET", "/v1/share-links", nullptr,
         ConsoleAnswerKind::json},
        {"file links", ConsoleRequests::fileShareLinks("f"), "GET", "/v1/items/f/share-links", nullptr,
         ConsoleAnswerKind::json},
        {"create link",
         ConsoleRequests::createShareLink("f", 0, params),
         "POST",
         "/v1/items/f/share-links",
         {{"shareKind", 0},
          {"expiresAt", "2030-01-01T00:00:00Z"},
          {"accessLimit", 3},
          {"password", nullptr},
          {"recipients", nlohmann::json::array()}},
         ConsoleAnswerKind::json},
        {"update link",
         ConsoleRequests::updateShareLink("l/1", params),
         "PATCH",
         "/v1/share-links/l%2F1",
         {{"accessLimit", 3}, {"expiresAt", "2030-01-01T00:00:00Z"}, {"recipients", nlohmann::json::array()}},
         ConsoleAnswerKind::json},
        {"delete link", ConsoleRequests::deleteShareLink("l1"), "DELETE", "/v1/share-links/l1", nullptr,
         ConsoleAnswerKind::json},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.request.method, c.method) << c.name;
        EXPECT_EQ(c.request.target(), c.target) << c.name;
        EXPECT_EQ(c.request.answer, c.answer) << c.name;
        // No body means an empty string, which the parser would reject, so it is checked
        // separately.
        if (c.body.is_null()) {
            EXPECT_TRUE(c.request.body.empty()) << c.name;
        } else {
            // Comparing parsed JSON keeps the order of the members out of the test.
            EXPECT_EQ(nlohmann::json::parse(c.request.body), c.body) << c.name;
        }
    }
}

TEST(ConsoleRequestsTest, PreconditionsRangesAndTheLongPollTravelInHeadersAndLimits) {
    // The tag is passed bare, and the builder adds the double quotes that an entity tag has in
    // HTTP.
    const auto modify = ConsoleRequests::modify("f", QuarnFileOperation::rename, "n", std::nullopt, "m-1");
    EXPECT_EQ(modify.header("If-Match"), "\"m-1\"");
    EXPECT_EQ(ConsoleRequests::remove("f", "c-1", std::nullopt).header("If-Match"), "\"c-1\"");
    EXPECT_EQ(ConsoleRequests::download("f", "c-2").header("If-Match"), "\"c-2\"");
    EXPECT_EQ(ConsoleRequests::upload("p", "n", "c-3", "t", true).header("If-Match"), "\"c-3\"");
    EXPECT_FALSE(ConsoleRequests::download("f", std::nullopt).header("If-Match"));

    const auto range = ConsoleRequests::range("f", 10, 19, "c-4");
    EXPECT_EQ(range.header("Range"), "bytes=10-19");
    EXPECT_EQ(range.header("If-Match"), "\"c-4\"");
    // Both ends are included: 19 - 10 + 1 = 10.
    EXPECT_EQ(range.maxAnswerBytes, 10u) << "a ranged answer may be no longer than the range";
    EXPECT_EQ(range.answer, ConsoleAnswerKind::bytes);

    EXPECT_EQ(ConsoleRequests::changes("a", 100, 20).extraSeconds, 20);
    // The wait asked of the console is also the extra time the request may take. It is clamped at
    // both ends: 600 becomes 60 in the target as in the limit, and -5 becomes 0.
    EXPECT_EQ(ConsoleRequests::changes("a", 100, 600).extraSeconds, ConsoleRequests::kMaxWaitSeconds);
    EXPECT_EQ(ConsoleRequests::changes("a", 100, 600).target(), "/v1/changes?anchor=a&limit=100&wait=60");
    EXPECT_EQ(ConsoleRequests::changes("a", 100, -5).extraSeconds, 0);
}

TEST(ConsoleRequestsTest, ValuesThatCannotTravelAreRefusedBeforeAnythingIsSent) {
    // True for the invalidArgument code alone: no exception or another code gives false, and an
    // exception of another type escapes and fails the test.
    const auto refused = [](const std::function<void()>& build) {
        try {
            build();
        } catch (const SDKError& error) {
            return error.code() == SDKErrorCode::invalidArgument;
        }
        return false;
    };
    EXPECT_TRUE(refused([] { ConsoleRequests::download("f", "a\"b"); })) << "a quote in a tag";
    // A line break ends a header in HTTP, so the rest would be read as a header of its own.
    EXPECT_TRUE(refused([] { ConsoleRequests::download("f", "a\r\nX-Evil: 1"); })) << "a header injected";
    EXPECT_TRUE(refused([] { ConsoleRequests::remove("f", "", std::nullopt); })) << "an empty tag";
    EXPECT_TRUE(refused([] { ConsoleRequests::range("f", 5, 4, std::nullopt); }));
    // The range 0 to 64 MiB includes its end and so asks for 67108865 bytes, one more than the
    // limit. The last check below ends one byte earlier, asks for exactly 64 MiB and passes.
    EXPECT_TRUE(refused([] { ConsoleRequests::range("f", 0, 64ull << 20, std::nullopt); }));
    EXPECT_TRUE(refused([] { ConsoleRequests::metadata(""); }));
    EXPECT_TRUE(refused([] { ConsoleRequests::createFolder("p", ""); }));
    // The bytes ff and fe do not occur in UTF-8, and the name has to go into a JSON body, which is
    // UTF-8.
    EXPECT_TRUE(refused([] { ConsoleRequests::createFolder("p", "\xff\xfe"); })) << "not UTF-8";
    EXPECT_TRUE(refused([] { ConsoleRequests::upload("p", "", std::nullopt, std::nullopt, false); }));
    EXPECT_TRUE(refused([] {
        ConsoleRequests::modify("f", static_cast<QuarnFileOperation>(3), std::nullopt, std::nullopt,
                                std::nullopt);
    }));
    EXPECT_TRUE(refused([] { ConsoleRequests::deleteShareLink(""); }));
    EXPECT_FALSE(refused([] { ConsoleRequests::range("f", 0, (64ull << 20) - 1, std::nullopt); }));
}

}  // namespace
}  // namespace quarn::common
