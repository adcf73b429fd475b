/*
 * Pins down how storage pools are classified by the share they use, and the exact wording of the
 * quota banners. The first tests pass pools, given as id, total and used, through the two filters
 * to fix their thresholds, their behaviour at extreme values and the order of their results. The
 * last one compares complete sets of banner texts, each with a title and message for the banner
 * and another pair for the notification.
 */
#include "status/quota_banner_texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn {
namespace {

using common::StoragePoolInfo;

// Full starts at 99.5 % and nearly full at 90 %: 995 of 1000 is full, 994 and 900 are nearly full,
// 899 is neither. A full pool is not also nearly full, and a total of 0 puts a pool in neither
// group, whatever its used value.
TEST(QuotaBannerTextsTest, ClassifiesPoolsByShareUsed) {
    struct Case {
        const char* name;
        StoragePoolInfo pool;
        bool full;
        bool nearlyFull;
    };
    // Totals this large catch arithmetic that would wrap around in 64 bits, such as used * 1000.
    // The rows below divide kMax before multiplying for the same reason; the rounding lost is far
    // too small to move a pool across a threshold.
    constexpr std::uint64_t kMax = UINT64_MAX;
    const Case cases[] = {
        {"995 of 1000", {1, 1000, 995}, true, false},
        {"994 of 1000", {1, 1000, 994}, false, true},
        {"900 of 1000", {1, 1000, 900}, false, true},
        {"899 of 1000", {1, 1000, 899}, false, false},
        {"total 0, nothing used", {1, 0, 0}, false, false},
        {"total 0, something used", {1, 0, 50}, false, false},
        {"used above total", {1, 1000, 1500}, true, false},
        {"near 2^64, all used", {1, kMax, kMax}, true, false},
        {"near 2^64, 99.6 % used", {1, kMax, kMax / 1000 * 996}, true, false},
        {"near 2^64, 95 % used", {1, kMax, kMax / 100 * 95}, false, true},
        {"near 2^64, half used", {1, kMax, kMax / 2}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call gets a single pool, so the result size alone tells whether it was classified.
        EXPECT_EQ(fullPools({c.pool}).size(), c.full ? 1u : 0u);
        EXPECT_EQ(nearlyFullPools({c.pool}).size(), c.nearlyFull ? 1u : 0u);
    }
}

TEST(QuotaBannerTextsTest, ClassificationKeepsInputOrder) {
    // The ids are unsorted on purpose: the nearly full result must come out as 2, 1, 5, as in the
    // input, not ordered by id or by share used. Pool 7 is at 100 % and pool 3 at 10 %, so both
    // are missing from it.
    const std::vector<StoragePoolInfo> pools{
        {7, 100, 100}, {2, 100, 95}, {3, 100, 10}, {1, 100, 99}, {5, 100, 92}};
    EXPECT_EQ(fullPools(pools), (std::vector<StoragePoolInfo>{{7, 100, 100}}));
    EXPECT_EQ(nearlyFullPools(pools),
              (std::vector<StoragePoolInfo>{{2, 100, 95}, {1, 100, 99}, {5, 100, 92}}))
        << "99 of 100 is below 99.5 %: nearly full";
    // Numbers are joined as plain decimals, with the sign kept and no thousands separator.
    EXPECT_EQ(poolNumberList({1, 3, -2, 10000}), "1, 3, -2, 10000");
    EXPECT_EQ(poolNumberList({}), "");
}

// Every row of the summary of banner texts, with and without a console name.
TEST(QuotaBannerTextsTest, BannerTextsForEveryCase) {
    const std::string admin = "Contact your admin to free up space.";
    const std::string one =
        "Free up space on this quarn in Orvex Quarn by removing files or emptying its trash.";
    const std::string several =
        "Free up space on these quarns in Orvex Quarn by removing files or emptying their trash.";
    struct Case {
        const char* name;
        QuotaBannerTexts actual;
        QuotaBannerTexts expected;
    };
    const std::optional<std::string> c = "Office";
    const std::optional<std::string> none;
    // With a first argument of 1 or an empty list, the pool texts use the general title without
    // numbers; otherwise one listed id gives the singular and several the plural. The console name
    // lands in different places: for full pools with listed numbers in the notification title, for
    // nearly full pools in the notification message. An empty quarn list takes the plural wording,
    // which leaves a title starting with a space. Names holding %s, %@ or {} must come through
    // unchanged, so they must not be used as format strings.
    const Case cases[] = {
        {"pool-full, one pool, named",
         poolFullTexts(1, {1}, c),
         {"Orvex Quarn Storage Space Is Full.", admin, "Orvex Quarn Storage Space Is Full.",
          "Contact your admin to free up space on Office."}},
        {"pool-full, none listed, unnamed",
         poolFullTexts(3, {}, none),
         {"Orvex Quarn Storage Space Is Full.", admin, "Orvex Quarn Storage Space Is Full.", admin}},
        {"pool-full, one listed, named",
         poolFullTexts(3, {2}, c),
         {"Storage Pool 2 Is Full", admin, "Storage Pool 2 on Office Is Full", admin}},
        {"pool-full, one listed, unnamed",
         poolFullTexts(3, {2}, none),
         {"Storage Pool 2 Is Full", admin, "Storage Pool 2 Is Full", admin}},
        {"pool-full, several listed, named",
         poolFullTexts(3, {1, 3}, c),
         {"Storage Pools 1, 3 Are Full", admin, "Storage Pools 1, 3 on Office Are Full", admin}},
        {"pool-full, several listed, unnamed",
         poolFullTexts(3, {1, 3}, none),
         {"Storage Pools 1, 3 Are Full", admin, "Storage Pools 1, 3 Are Full", admin}},
        {"near-full, one pool, named",
         poolNearlyFullTexts(1, {4}, c),
         {"Orvex Quarn Storage Is 90% Full", admin, "Orvex Quarn Storage Is 90% Full",
          "Contact your admin to free up space on Office."}},
        {"near-full, none listed, unnamed",
         poolNearlyFullTexts(2, {}, none),
         {"Orvex Quarn Storage Is 90% Full", admin, "Orvex Quarn Storage Is 90% Full", admin}},
        {"near-full, one listed, named",
         poolNearlyFullTexts(2, {4}, c),
         {"Storage Pool 4 Is 90% Full", admin, "Storage Pool 4 Is 90% Full",
          "Contact your admin to free up space on Office."}},
        {"near-full, one listed, unnamed",
         poolNearlyFullTexts(2, {4}, none),
         {"Storage Pool 4 Is 90% Full", admin, "Storage Pool 4 Is 90% Full", admin}},
        {"near-full, several listed, named",
         poolNearlyFullTexts(5, {1, 4}, c),
         {"Storage Pools 1, 4 Are 90% Full", admin, "Storage Pools 1, 4 Are 90% Full",
          "Contact your admin to free up space on Office."}},
        {"near-full, several listed, unnamed",
         poolNearlyFullTexts(5, {1, 4}, none),
         {"Storage Pools 1, 4 Are 90% Full", admin, "Storage Pools 1, 4 Are 90% Full", admin}},
        {"quarn-full, one", quotaFullTexts({"Photos"}), {"Photos Is Full", one, "Photos Is Full", one}},
        {"quarn-full, several",
         quotaFullTexts({"Photos", "Docs"}),
         {"Photos, Docs Are Full", several, "Photos, Docs Are Full", several}},
        {"quarn-full, none", quotaFullTexts({}), {" Are Full", several, " Are Full", several}},
        {"limit-reduced, named",
         limitReducedTexts("Photos", c),
         {"Reduced Storage Limit for Photos on Office", one, "Reduced Storage Limit for Photos on Office",
          one}},
        {"limit-reduced, unnamed",
         limitReducedTexts("Photos", none),
         {"Reduced Storage Limit for Photos", one, "Reduced Storage Limit for Photos", one}},
        {"limit-reduced, no quarn",
         limitReducedTexts("", none),
         {"Reduced Storage Limit for ", one, "Reduced Storage Limit for ", one}},
        {"names are written as they are",
         quotaFullTexts({"50% {} %@"}),
         {"50% {} %@ Is Full", one, "50% {} %@ Is Full", one}},
        {"console names are written as they are",
         poolFullTexts(2, {1}, std::string("%s {}")),
         {"Storage Pool 1 Is Full", admin, "Storage Pool 1 on %s {} Is Full", admin}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The fields are compared one by one so that a failure shows which text differs.
        EXPECT_EQ(test.actual.title, test.expected.title);
        EXPECT_EQ(test.actual.message, test.expected.message);
        EXPECT_EQ(test.actual.notificationTitle, test.expected.notificationTitle);
        EXPECT_EQ(test.actual.notificationMessage, test.expected.notificationMessage);
    }
    EXPECT_EQ(adminContactMessage(none), admin);
    EXPECT_EQ(adminContactMessage(std::string("Lab")), "Contact your admin to free up space on Lab.");
}

}  // namespace
}  // namespace quarn
