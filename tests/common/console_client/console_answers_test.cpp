#include "common/console_client/console_answers.hpp"

#include <gtest/gtest.h>

namespace quarn::common {
namespace {

TEST(ConsoleAnswersTest, QuotaNamesTheFullAndNearlyFullQuarns) {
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

TEST(ConsoleAnswersTest, PoolsAreReadInTheirOrder) {
    const auto pools = ConsoleAnswers::storagePools(
        R"({"pools":[{"number":3,"total":100,"used":10},{"number":-1,"total":5,"used":5,"extra":true}]})");
    EXPECT_EQ(pools, (std::vector<StoragePoolInfo>{{3, 100, 10}, {-1, 5, 5}}));
    EXPECT_EQ(ConsoleAnswers::storagePools(R"({"pools":[]})"), std::vector<StoragePoolInfo>{});
}

}  // namespace
}  // namespace quarn::common
