/*
 * Checks that rank and change page answers are decoded from JSON text with unknown members
 * ignored, and that a required member which is missing or of the wrong type raises
 * QuarnResponseDecodeError.
 */
#include "common/service/quarn_change_responses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::common {
namespace {

TEST(QuarnChangeResponsesTest, DecodesTheRankAnswerAndTheChangePage) {
    EXPECT_EQ(QuarnRankResponse::decode(R"({"anchor":"run.12","rank":"12","extra":[1]})").anchor, "run.12");

    // The elements are counted, not checked: the list holds two objects and a bare number, and
    // changeCount is still 3.
    const auto page = QuarnChangesResponse::decode(
        R"({"changes":[{"id":"a"},{"id":"b"},3],"hasMore":true,"reloadQuarns":false,"anchor":"run.14","x":null})");
    EXPECT_EQ(page.changeCount, 3u);
    EXPECT_TRUE(page.hasMore);
    EXPECT_FALSE(page.reloadQuarns);
    EXPECT_EQ(page.anchor, "run.14");
}

TEST(QuarnChangeResponsesTest, RefusesBodiesWithoutEveryMemberOfItsType) {
    const std::vector<std::string> ranks{"",   "not json",         R"(["run.12"])",
                                         "{}", R"({"anchor":12})", R"({"anchor":null})"};
    for (const auto& body : ranks) {
        SCOPED_TRACE(body);
        EXPECT_THROW(QuarnRankResponse::decode(body), QuarnResponseDecodeError);
    }
    // After the unclosed brace, each body spoils one member of an otherwise complete page, by
    // leaving it out or changing its type. There is no conversion: the text "false" and the number
    // 0 are not taken as booleans.
    const std::vector<std::string> pages{
        "{",
        R"({"hasMore":false,"reloadQuarns":false,"anchor":"a"})",
        R"({"changes":{},"hasMore":false,"reloadQuarns":false,"anchor":"a"})",
        R"({"changes":[],"reloadQuarns":false,"anchor":"a"})",
        R"({"changes":[],"hasMore":"false","reloadQuarns":false,"anchor":"a"})",
        R"({"changes":[],"hasMore":false,"anchor":"a"})",
        R"({"changes":[],"hasMore":false,"reloadQuarns":0,"anchor":"a"})",
        R"({"changes":[],"hasMore":false,"reloadQuarns":false})",
        R"({"changes":[],"hasMore":false,"reloadQuarns":false,"anchor":null})",
    };
    for (const auto& body : pages) {
        SCOPED_TRACE(body);
        EXPECT_THROW(QuarnChangesResponse::decode(body), QuarnResponseDecodeError);
    }
}

}  // namespace
}  // namespace quarn::common
