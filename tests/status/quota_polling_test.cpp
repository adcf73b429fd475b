#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "status_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using common::QuarnQuotaResult;
using common::StoragePoolInfo;
using testing::ScriptedOutcome;

QuarnQuotaResult quotaAnswer(std::vector<std::string> full, std::vector<std::string> nearlyFull = {},
                             std::map<std::string, std::string> namesById = {}) {
    return QuarnQuotaResult{std::move(full), std::move(nearlyFull), std::move(namesById)};
}

class QuotaPollingTest : public testing::StatusFixture {
  protected:
    // The texts that say Office and the recovery signals for quarn_c1 rest on this mapping from
    // console to domain and from domain to name.
    QuotaPollingTest() {
        controller_->consoleToDomainMap = {{"c1", "quarn_c1"}};
        controller_->lastQuarnConsoles = std::map<std::string, std::string>{{"quarn_c1", "Office"}};
    }

    // The console's answer to its next quota call (later calls answer the empty quota).
    void quota(const std::string& consoleId, QuarnQuotaResult result) {
        service_->script("getQuota", consoleId, ScriptedOutcome::answeringQuota(std::move(result)));
    }

    // The pools every console answers from now on.
    void pools(std::vector<StoragePoolInfo> answer) {
        service_->setDefault("getStoragePools", ScriptedOutcome::answeringPools(std::move(answer)));
    }

    std::set<std::string> postedKeys(common::OVXEventId id, const std::string& consoleId) {
        const auto banners = controller_->quotaBanners.find(id);
        if (banners == controller_->quotaBanners.end() || !banners->second.contains(consoleId)) {
            return {};
        }
        return banners->second.at(consoleId).postedKeys;
    }

    // The quota-recovered signals the File Provider stand-in received for the console's domain.
    std::size_t recoverySignals() {
        const auto manager = fileProvider_.managerForDomain(domain_);
        std::size_t count = 0;
        for (const auto& call : manager->callsNamed("signalErrorResolved")) {
            count += call.arguments == std::vector<std::string>{"NSFileProviderErrorDomain", "-1003"} ? 1 : 0;
        }
        return count;
    }

    const platform::FileProviderDomain domain_{"quarn_c1", "Office"};
};

TEST_F(QuotaPollingTest, TheFirstPassComesThirtySecondsAfterEachStart) {
    connectConsoles({"c1"});
    controller_->startQuotaPolling();
    EXPECT_EQ(logCount("Quarn quota polling started (every 30s, cooldown 10min)"), 1);
    pass(29s);
    EXPECT_EQ(service_->callCount("getQuota"), 0u);
    pass(1s);
    EXPECT_EQ(service_->callCount("getQuota"), 1u);
    EXPECT_EQ(disk_->checks, 1) << "the disk is checked after the pass";
    pass(10s);

    // Restarting ten seconds into the old loop's sleep shows that the new loop waits a full 30 s
    // and does not inherit the remaining 20.
    controller_->startQuotaPolling();
    clock_.runUntilIdle();
    EXPECT_EQ(service_->callCount("getQuota"), 2u)
        << "the old loop, cancelled in its sleep, runs one last pass";
    EXPECT_EQ(disk_->checks, 2);
    pass(29s);
    EXPECT_EQ(service_->callCount("getQuota"), 2u) << "the new loop starts its rhythm again";
    pass(1s);
    EXPECT_EQ(service_->callCount("getQuota"), 3u);
    pass(30s);
    EXPECT_EQ(service_->callCount("getQuota"), 4u) << "one loop only";
    EXPECT_EQ(disk_->checks, 4);
}

TEST_F(QuotaPollingTest, ALoopCancelledBeforeItsFirstStepEndsWithoutAPass) {
    connectConsoles({"c1"});
    controller_->startQuotaPolling();
    // The clock has not run yet, so the first loop is cancelled before it reaches its sleep. A
    // cancel during the sleep would still yield one pass.
    controller_->startQuotaPolling();
    clock_.runUntilIdle();
    EXPECT_EQ(service_->callCount("getQuota"), 0u);
    EXPECT_EQ(disk_->checks, 0);
    pass(30s);
    EXPECT_EQ(service_->callCount("getQuota"), 1u) << "one loop";
}

TEST_F(QuotaPollingTest, ALoopCancelledInItsSleepFinishesOnePassAndOneCheck) {
    connectConsoles({"c1"});
    controller_->startQuotaPolling();
    pass(10s);
    controller_->quotaPollingTask.cancel();
    clock_.runUntilIdle();
    EXPECT_EQ(service_->callCount("getQuota"), 1u);
    EXPECT_EQ(disk_->checks, 1);
    pass(5min);
    EXPECT_EQ(service_->callCount("getQuota"), 1u);
    EXPECT_EQ(disk_->checks, 1);
    EXPECT_TRUE(controller_->quotaPollingTask.isFinished());
}

TEST_F(QuotaPollingTest, ALoopCancelledMidPassFinishesThatPassWithItsAnswers) {
    connectConsoles({"c1"});
    quota("c1", quotaAnswer({"Photos"}));
    controller_->startQuotaPolling();
    pass(30s);
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.quarnfull c1"});

    // The answer names Photos again because the default empty quota would clear the banner. It
    // comes 5 s late so that the cancel at 61 s falls into the pass that began at 60 s.
    service_->script("getQuota", "c1", ScriptedOutcome::answeringQuota(quotaAnswer({"Photos"})).after(5s));
    pass(30s);
    EXPECT_EQ(service_->callCount("getQuota"), 2u);
    pass(1s);
    controller_->quotaPollingTask.cancel();
    clock_.runUntilIdle();
    // The pools are asked for after the quota answer, so a count still at 1 shows that the pass is
    // waiting. At 65 s the answer arrives and the pass goes on to the pools and the disk check.
    EXPECT_EQ(service_->callCount("getStoragePools"), 1u)
        << "the cancel does not cut the console's answer short";
    EXPECT_EQ(disk_->checks, 1);
    pass(4s);
    EXPECT_EQ(service_->callCount("getStoragePools"), 2u);
    EXPECT_EQ(disk_->checks, 2);
    EXPECT_EQ(newBanners(), std::vector<std::string>{}) << "the banner stands";
    pass(2min);
    EXPECT_EQ(service_->callCount("getQuota"), 2u);
}

// A banner remembers the keys it was posted with, here pool numbers, and the time. Within 600 s a
// pass posts again only if a full pool is not among those keys; after that it posts whatever is
// full now. Here {1, 2} covers {1} at T + 300 s, the repeat at T + 600 s narrows the keys to {1},
// and pool 2 filling up a second later posts at once.
TEST_F(QuotaPollingTest, CooldownKeepsCoveredKeysAndPostsNewOnesAtOnce) {
    connectConsoles({"c1"});
    pools({{1, 100, 100}, {2, 1000, 999}});
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.full c1"});
    const auto first = lastPost("storage.quota.full");
    EXPECT_EQ(first->title(), "Storage Pools 1, 2 Are Full");
    EXPECT_EQ(first->notificationTitle(), "Storage Pools 1, 2 on Office Are Full");
    EXPECT_EQ(first->info["type"], 1);
    EXPECT_EQ(first->info["actions"], nlohmann::json::array({2}));
    EXPECT_EQ(logCount("storage.quota.full on console c1: Storage Pools 1, 2 on Office Are Full"), 1);

    // Pool 2 drops to 1 % and is no longer full, yet both stored keys stay, since keys change with
    // a post and none is made here.
    pools({{1, 100, 100}, {2, 1000, 10}});
    pass(300s);
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{}) << "a subset within the cooldown";
    EXPECT_EQ(postedKeys(common::OVXEventId::storageQuotaFull, "c1"), (std::set<std::string>{"1", "2"}));

    pass(300s);
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.full c1"}) << "at T + 600 s exactly";
    EXPECT_EQ(lastPost("storage.quota.full")->title(), "Storage Pool 1 Is Full");
    EXPECT_EQ(postedKeys(common::OVXEventId::storageQuotaFull, "c1"), (std::set<std::string>{"1"}));

    pools({{1, 100, 100}, {2, 100, 100}});
    pass(1s);
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.full c1"}) << "keys grew";

    pass(1s);
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{});
    // The reset ends the cooldown but keeps the keys, so the next pass posts the same pools again.
    controller_->resetQuotaBannerCooldowns();
    EXPECT_EQ(postedKeys(common::OVXEventId::storageQuotaFull, "c1"), (std::set<std::string>{"1", "2"}));
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.full c1"})
        << "re-posted after a reset";
}

TEST_F(QuotaPollingTest, AFullPoolSuppressesTheNearFullBanner) {
    connectConsoles({"c1"});
    pools({{1, 1000, 500}, {2, 100, 95}});
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.nearfull c1"});
    EXPECT_EQ(lastPost("storage.quota.nearfull")->title(), "Storage Pool 2 Is 90% Full");
    EXPECT_EQ(lastPost("storage.quota.nearfull")->info["notificationMessage"],
              "Contact your admin to free up space on Office.");

    // Pool 1 reaches 99.5 % while pool 2 stays at 95 %: the near-full banner goes although its own
    // pool has not changed. The full banner is posted before the other is cleared.
    pools({{1, 1000, 995}, {2, 100, 95}});
    pollOnce();
    EXPECT_EQ(newBanners(),
              (std::vector<std::string>{"post storage.quota.full c1", "clear storage.quota.nearfull c1"}));
    EXPECT_EQ(postedKeys(common::OVXEventId::storageQuotaFull, "c1"), std::set<std::string>{"1"});

    pools({{1, 0, 50}});
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{"clear storage.quota.full c1"})
        << "total 0 is never full";
}

TEST_F(QuotaPollingTest, AnUnexplainedRefusalIsRetiredAfterThreeMinutes) {
    addDomain(domain_);
    connectConsoles({"c1"});
    // No pool or quarn explains the refusal, so the banner carries the key "refused" instead of
    // pool numbers, and the general title.
    runOnMain(controller_->handleQuotaRefusal("c1", std::nullopt));
    EXPECT_EQ(logCount("Upload refused for quota on console c1; no quarn at 90%, the file does not fit"), 1);
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.full c1"});
    EXPECT_EQ(postedKeys(common::OVXEventId::storageQuotaFull, "c1"), std::set<std::string>{"refused"});
    EXPECT_EQ(lastPost("storage.quota.full")->title(), "Orvex Quarn Storage Space Is Full.");

    // A refusal must be older than 180 s to be retired. At exactly 180 s it still stands, and its
    // key is within the 600 s cooldown, so nothing is posted either.
    pass(180s);
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{}) << "180 s is not more than 180 s";
    pass(1s);
    pollOnce();
    EXPECT_EQ(logCount("Quota refusal on console c1 cleared: no refusal for 180s, the upload is gone"), 1);
    EXPECT_EQ(newBanners(), std::vector<std::string>{"clear storage.quota.full c1"});
    EXPECT_TRUE(clock_.runUntil([&] { return recoverySignals() == 1; }));
    EXPECT_TRUE(controller_->quotaRefusedConsoles.empty());
    EXPECT_TRUE(controller_->lastQuotaRefusalAt.empty());
}

TEST_F(QuotaPollingTest, TheRefusalAgeAndCooldownHoldWhenTheWallClockIsSetBack) {
    connectConsoles({"c1"});
    // Only the wall clock moves here. An age taken from it would be an hour too small after the
    // step back, and the refusal would outlive its 180 s.
    clock_.wallClock().advance(std::chrono::hours(1));
    runOnMain(controller_->handleQuotaRefusal("c1", std::nullopt));
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.full c1"});
    // The user sets the clock back an hour, as a clock-skew alert asks.
    clock_.wallClock().advance(-std::chrono::hours(1));
    pass(181s);
    pollOnce();
    EXPECT_EQ(logCount("cleared: no refusal for 180s"), 1) << "the refusal is retired";

    // Drops the clear event of the retired refusal, so the next check sees only the new banner.
    newBanners();
    pools({{1, 100, 100}});
    clock_.wallClock().advance(std::chrono::hours(1));
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.full c1"});
    clock_.wallClock().advance(-std::chrono::hours(1));
    // Counted from the post, 599 s is still inside the cooldown and 600 s is its end. Measured by
    // the wall clock, both would come out negative.
    pass(599s);
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{});
    pass(1s);
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.full c1"})
        << "re-posted after 600 s";
}

TEST_F(QuotaPollingTest, AConsoleThatLeftHasItsBannersClearedAndItsDomainSignalled) {
    addDomain(domain_);
    connectConsoles({"c1"});
    quota("c1", quotaAnswer({"Photos"}));
    pools({{1, 100, 95}});
    pollOnce();
    EXPECT_EQ(newBanners(), (std::vector<std::string>{"post storage.quota.nearfull c1",
                                                      "post storage.quota.quarnfull c1"}));

    // c1 is no longer polled, so the pass has to evaluate it once more as having nothing full;
    // otherwise its banners would stay up.
    disconnectConsole("c1");
    pollOnce();
    EXPECT_EQ(newBanners(), (std::vector<std::string>{"clear storage.quota.nearfull c1",
                                                      "clear storage.quota.quarnfull c1"}));
    EXPECT_TRUE(clock_.runUntil([&] { return recoverySignals() == 1; }));
    EXPECT_TRUE(clock_.runUntil([&] {
        return logCount("Quota recovered on console c1 — resolved .insufficientQuota for quarn_c1") == 1;
    }));
    EXPECT_FALSE(controller_->lastPoolsByConsole.contains("c1"));
    EXPECT_TRUE(controller_->quotaBanners.empty());

    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{}) << "evaluated once more only";
}

TEST_F(QuotaPollingTest, ANearFullBannerAloneSendsNoRecoverySignal) {
    addDomain(domain_);
    connectConsoles({"c1"});
    pools({{1, 100, 95}});
    pollOnce();
    pools({{1, 100, 5}});
    pollOnce();
    EXPECT_EQ(newBanners(), (std::vector<std::string>{"post storage.quota.nearfull c1",
                                                      "clear storage.quota.nearfull c1"}));
    // Pending work is run first, so a signal still on its way would be counted.
    clock_.runUntilIdle();
    EXPECT_EQ(recoverySignals(), 0u);
}

TEST_F(QuotaPollingTest, WithoutAClientAPassDoesNothing) {
    controller_->quarnService = nullptr;
    // The seeded banner is long past its cooldown and no pool backs it. A pass that evaluated c1
    // would clear it, so the remaining key shows that the pass left it untouched.
    controller_->quotaBanners[common::OVXEventId::storageQuotaFull]["c1"] = {{"1"},
                                                                             runtime::SteadyTime::min()};
    pollOnce();
    EXPECT_EQ(newBanners(), std::vector<std::string>{});
    EXPECT_EQ(postedKeys(common::OVXEventId::storageQuotaFull, "c1"), std::set<std::string>{"1"});
}

TEST_F(QuotaPollingTest, BannersArePostedConsoleByConsoleInByteOrderOfIds) {
    // In byte order B (0x42) comes before a (0x61) and b (0x62), whatever the order of connecting.
    // Within one console the pool banner comes before the quarn-full one.
    connectConsoles({"b", "a", "B"});
    service_->script("getStoragePools", "B",
                     ScriptedOutcome::answeringPools(std::vector<StoragePoolInfo>{{1, 1, 1}}));
    service_->script("getStoragePools", "a",
                     ScriptedOutcome::answeringPools(std::vector<StoragePoolInfo>{{1, 100, 92}}));
    quota("b", quotaAnswer({"Photos"}));
    quota("a", quotaAnswer({"Docs"}));
    pollOnce();
    EXPECT_EQ(newBanners(),
              (std::vector<std::string>{"post storage.quota.full B", "post storage.quota.nearfull a",
                                        "post storage.quota.quarnfull a", "post storage.quota.quarnfull b"}));
    // Only the pools of B and a need new answers: the scripted quotas are used up, so Photos and
    // Docs drop out by themselves.
    for (const std::string consoleId : {"B", "a"}) {
        service_->script("getStoragePools", consoleId,
                         ScriptedOutcome::answeringPools(std::vector<StoragePoolInfo>{}));
    }
    pollOnce();
    EXPECT_EQ(newBanners(), (std::vector<std::string>{
                                "clear storage.quota.full B", "clear storage.quota.nearfull a",
                                "clear storage.quota.quarnfull a", "clear storage.quota.quarnfull b"}));
}

TEST_F(QuotaPollingTest, AHookPassOverlappingALoopPassPostsOnce) {
    connectConsoles({"c1"});
    controller_->startQuotaPolling();
    // The loop's pass starts at 30 s and gets this answer at 35 s. The refusal at 31 s runs a
    // complete pass in between, because the delayed answer is already taken and the second call is
    // answered at once.
    service_->script("getQuota", "c1", ScriptedOutcome::answeringQuota(QuarnQuotaResult{}).after(5s));
    pass(31s);
    EXPECT_EQ(service_->callCount("getQuota"), 1u) << "the loop's pass waits for the console";
    runOnMain(controller_->handleQuotaRefusal("c1", std::nullopt));
    EXPECT_EQ(service_->callCount("getQuota"), 2u);
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.full c1"});
    pass(5s);
    EXPECT_EQ(disk_->checks, 1) << "the loop's pass ended";
    EXPECT_EQ(newBanners(), std::vector<std::string>{}) << "the loop's pass finds the banner posted";
    EXPECT_EQ(postedKeys(common::OVXEventId::storageQuotaFull, "c1"), std::set<std::string>{"refused"});
}

TEST_F(QuotaPollingTest, AnOlderPassLeavesTheRefusalsAndBannersOfANewerPassAlone) {
    connectConsoles({"c1"});
    controller_->startQuotaPolling();
    // The pass that starts at 30 s takes its list of consoles then, while c2 connects at 31 s.
    // When that pass ends at 35 s, c2 is missing from its list, which must not be read as a
    // console that left: clearing here would remove a refusal and a banner that are still current.
    service_->script("getQuota", "c1", ScriptedOutcome::answeringQuota(QuarnQuotaResult{}).after(5s));
    pass(31s);
    ASSERT_EQ(service_->callCount("getQuota"), 1u) << "the loop's pass waits for c1, c2 not in its list";

    // c2 connects and refuses an upload: its pass sees c2 and posts the banner.
    connectConsoles({"c2"});
    runOnMain(controller_->handleQuotaRefusal("c2", std::nullopt));
    EXPECT_EQ(newBanners(), std::vector<std::string>{"post storage.quota.full c2"});

    pass(5s);
    EXPECT_EQ(disk_->checks, 1) << "the loop's pass ended";
    EXPECT_EQ(newBanners(), std::vector<std::string>{}) << "the older pass clears nothing";
    EXPECT_TRUE(controller_->quotaRefusedConsoles.contains("c2"));
    EXPECT_TRUE(controller_->lastQuotaRefusalAt.contains("c2"));
    EXPECT_EQ(postedKeys(common::OVXEventId::storageQuotaFull, "c2"), std::set<std::string>{"refused"});

    // By now the refusal is about 35 s old, under the 180 s limit, and the banner is inside its
    // cooldown, so a pass that does see c2 neither clears nor repeats it.
    pass(30s);
    EXPECT_EQ(newBanners(), std::vector<std::string>{}) << "the next pass of the loop keeps the banner";
    EXPECT_TRUE(controller_->quotaRefusedConsoles.contains("c2"));
}

}  // namespace
}  // namespace quarn
