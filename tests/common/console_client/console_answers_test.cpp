/*
 * Checks how JSON answers of the console are turned into quota results and storage pool lists.
 * Both readers return a value that may be absent: text of the wrong shape gives none, whereas a
 * well-formed empty list gives an empty result. The number tests start from a valid answer and
 * swap in one member at a time, so a refusal can be put down to that member.
 */
#include "common/console_client/console_answers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quarn::common {
namespace {

TEST(ConsoleAnswersTest, QuotaNamesTheFullAndNearlyFullQuarns) {
    // Used is compared with the limit: 100 and 150 of 100 count as full, 90 as nearly full and 89
    // as neither. A limit of 0 means no limit, so 5000 used puts q5 in neither list, yet its name
    // is still found by id.
    const auto quota = ConsoleAnswers::quota(R"({"quarns":[
        {"id":"q1","name":"Full","limit":100,"used":100},
        {"id":"q2","name":"Over","limit":100,"used":150},
        {"id":"q3","name":"Ninety","limit":100,"used":90},
        {"id":"q4","name":"Below","limit":100,"used":89},
        {"id":"q5","name":"Unlimited","limit":0,"used":5000}]})");
    ASSERT_TRUE(quota);
    EXPECT_EQ(quota->fullQuarnNames, (std::vector<std::string>{"Full", "Over"}));
    EXPECT_EQ(quota->nearlyFullQuarnNames, std::vector<std::string>{"Ninety"});
    EXPECT_EQ(quota->quarnNamesById.size(), 5u);
    EXPECT_EQ(quota->quarnNamesById.at("q5"), "Unlimited");
    EXPECT_EQ(ConsoleAnswers::quota(R"({"quarns":[]})"), QuarnQuotaResult{});
}

TEST(ConsoleAnswersTest, AnswersOfAnotherShapeGiveNothing) {
    for (const auto* body :
         {"", "not json", "[]", R"({"quarns":{}})", R"({"quarns":[{"id":"q","name":"n"}]})",
          R"({"quarns":[{"id":"q","name":"n","limit":-1,"used":0}]})",
          R"({"quarns":[{"id":1,"name":"n","limit":1,"used":0}]})"}) {
        EXPECT_FALSE(ConsoleAnswers::quota(body)) << body;
    }
    for (const auto* body : {"", "{}", R"({"pools":[{"number":1,"total":"a","used":0}]})",
                             R"({"pools":[{"number":1.5,"total":1,"used":0}]})", R"({"pools":[7]})"}) {
        EXPECT_FALSE(ConsoleAnswers::storagePools(body)) << body;
    }
}

// A number is read only as a whole number that its field holds: never cut, wrapped or converted from a
// float out of range.
TEST(ConsoleAnswersTest, NumbersOutOfTheirFieldsRangeMakeTheAnswerMalformed) {
    const auto pools = [](const std::string& member, const std::string& number) {
        nlohmann::json pool = {{"number", 1}, {"total", 10}, {"used", 5}};
        pool[member] = nlohmann::json::parse(number);
        return ConsoleAnswers::storagePools(nlohmann::json{{"pools", {pool}}}.dump());
    };
    const auto quota = [](const std::string& member, const std::string& number) {
        nlohmann::json quarn = {{"id", "q"}, {"name", "n"}, {"limit", 10}, {"used", 5}};
        quarn[member] = nlohmann::json::parse(number);
        return ConsoleAnswers::quota(nlohmann::json{{"quarns", {quarn}}}.dump());
    };
    // 2.0 is refused although it is whole, because the JSON parser stores it as a float.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit field holds.
    for (const std::string number :
         {"1e300", "-1e300", "1.5", "2.0", "9223372036854775808", "18446744073709551615", "\"3\"", "null"}) {
        SCOPED_TRACE(number);
        EXPECT_FALSE(pools("number", number));
    }
    // 18446744073709551616 is 2^64, one past the unsigned range, and the parser turns it into a
    // float. These fields refuse a negative number as well.
    for (const std::string number : {"1e300", "0.5", "-1", "18446744073709551616", "\"3\"", "true"}) {
        SCOPED_TRACE(number);
        for (const char* member : {"total", "used"}) {
            EXPECT_FALSE(pools(member, number)) << member;
        }
        for (const char* member : {"limit", "used"}) {
            EXPECT_FALSE(quota(member, number)) << member;
        }
    }

    EXPECT_EQ(pools("number", "-9223372036854775808"),
              (std::vector<StoragePoolInfo>{{std::numeric_limits<std::int64_t>::min(), 10, 5}}));
    EXPECT_EQ(pools("number", "9223372036854775807"),
              (std::vector<StoragePoolInfo>{{std::numeric_limits<std::int64_t>::max(), 10, 5}}));
    EXPECT_EQ(pools("total", "18446744073709551615"),
              (std::vector<StoragePoolInfo>{{1, std::numeric_limits<std::uint64_t>::max(), 5}}));
    // The largest unsigned value against a limit of 10 must still come out as full, so the
    // comparison may not overflow.
    const auto full = quota("used", "18446744073709551615");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->fullQuarnNames, std::vector<std::string>{"n"});
}

TEST(ConsoleAnswersTest, PoolsAreReadInTheirOrder) {
    // The order 3, -1 shows that the list is not sorted by ascending number, and that a pool
    // number may be negative; the unknown member extra is passed over.
    const auto pools = ConsoleAnswers::storagePools(
        R"({"pools":[{"number":3,"total":100,"used":10},{"number":-1,"total":5,"used":5,"extra":true}]})");
    EXPECT_EQ(pools, (std::vector<StoragePoolInfo>{{3, 100, 10}, {-1, 5, 5}}));
    EXPECT_EQ(ConsoleAnswers::storagePools(R"({"pools":[]})"), std::vector<StoragePoolInfo>{});
}

}  // namespace
}  // namespace quarn::common
