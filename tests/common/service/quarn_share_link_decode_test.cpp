/*
 * Checks how share link lists and items are decoded from JSON, above all that a number which does
 * not fit its type is refused and not rounded or wrapped. Parameterised tests feed the decoder one
 * value or body at a time, so each shows up as its own test. An item needs an id and a name as
 * text, while the bare item shows other members absent or null.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/service/quarn_item_response.hpp"
#include "common/service/quarn_share_link.hpp"

namespace quarn::common {
namespace {

// limit is pasted in as raw JSON, so the caller decides its type as well as its value: a quoted 3
// arrives as text, an unquoted null as a JSON null.
std::string linkListWithLimit(const std::string& limit) {
    return R"({"shares": [{"id": "l1", "shareType": "public", "token": "t", "fileId": "f", "accessLimit": )" +
           limit + "}]}";
}

struct AccessLimitCase {
    std::string json;
    std::optional<std::int64_t> decoded;  // none: the body does not decode
};

class AccessLimitDecodeTest : public ::testing::TestWithParam<AccessLimitCase> {};

TEST_P(AccessLimitDecodeTest, IsReadExactlyOrTheBodyIsRefused) {
    const auto& param = GetParam();
    // A decoded value asks for an exact match; none asks for the whole list to be refused, not
    // just the one link.
    if (param.decoded) {
        const auto list = QuarnShareLinkListResponse::decode(linkListWithLimit(param.json));
        ASSERT_EQ(list.shares.size(), 1u);
        EXPECT_EQ(list.shares.front().accessLimit, *param.decoded);
    } else {
        EXPECT_THROW(QuarnShareLinkListResponse::decode(linkListWithLimit(param.json)), ShareLinkDecodeError);
    }
}

// 9223372036854775807 is the largest signed 64-bit value and is kept; one more is refused. null
// reads as 0, but 2.5, a quoted 3 and true are not converted.
INSTANTIATE_TEST_SUITE_P(
    Values, AccessLimitDecodeTest,
    ::testing::Values(AccessLimitCase{"0", 0}, AccessLimitCase{"25", 25}, AccessLimitCase{"null", 0},
                      AccessLimitCase{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                      // Unsigned values above the signed range once wrapped to negative limits.
                      AccessLimitCase{"9223372036854775808", std::nullopt},
                      AccessLimitCase{"18446744073709551615", std::nullopt},
                      AccessLimitCase{"1e30", std::nullopt}, AccessLimitCase{"2.5", std::nullopt},
                      AccessLimitCase{"\"3\"", std::nullopt}, AccessLimitCase{"true", std::nullopt}));

TEST(QuarnItemResponseTest, ReadsTheProtocolsItemAndIgnoresUnknownMembers) {
    // size is unsigned, so the largest 64-bit value, 18446744073709551615, has to arrive whole; a
    // decoder going through double would lose its last digits.
    const auto item = QuarnItemResponse::decode(
        R"({"id": "i1", "name": "report.pdf", "parentId": "p", "quarnId": "q", "type": "file",
            "size": 18446744073709551615, "ctag": "c", "mtag": "m", "modifyTime": "2026-03-01T10:00:00Z",
            "extra": {"x": 1}})");
    EXPECT_EQ(item.id, "i1");
    EXPECT_EQ(item.name, "report.pdf");
    EXPECT_EQ(item.parentId, "p");
    EXPECT_EQ(item.size, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(item.modifyTime, "2026-03-01T10:00:00Z");

    // An empty name is still a name and passes, while null reads as absent for parentId and size.
    const auto bare =
        QuarnItemResponse::decode(R"({"id": "i2", "name": "", "parentId": null, "size": null})");
    EXPECT_EQ(bare.name, "");
    EXPECT_EQ(bare.parentId, std::nullopt);
    EXPECT_EQ(bare.size, std::nullopt);
}

class QuarnItemRefusedTest : public ::testing::TestWithParam<std::string> {};

TEST_P(QuarnItemRefusedTest, DoesNotDecode) {
    EXPECT_THROW(QuarnItemResponse::decode(GetParam()), QuarnItemDecodeError);
}

// Optional members may be missing but not malformed: a size of -1 or "12" and a numeric ctag
// refuse the whole item.
INSTANTIATE_TEST_SUITE_P(
    Bodies, QuarnItemRefusedTest,
    ::testing::Values("", "[]", "not json", R"({"id": "i"})", R"({"name": "n"})", R"({"id": 1, "name": "n"})",
                      R"({"id": "i", "name": null})", R"({"id": "i", "name": "n", "size": -1})",
                      R"({"id": "i", "name": "n", "size": 1.5})", R"({"id": "i", "name": "n", "size": 1e30})",
                      R"({"id": "i", "name": "n", "size": "12"})", R"({"id": "i", "name": "n", "ctag": 5})"));

}  // namespace
}  // namespace quarn::common
