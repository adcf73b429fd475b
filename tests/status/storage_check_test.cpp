/*
 * Follows a console's storage state from an event, through the getStorage answer, to the log and
 * the one "pool not found" banner that all consoles share. Tests enter in two ways: deliver sends
 * an event, which starts a check that waits and can be replaced, while check calls checkStorage
 * directly and skips the wait. The answer is scripted before the check that asks for it. What
 * counts is the change between missing and present, remembered per console, so the steps within a
 * test build on each other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log/localized_text.hpp"
#include "status_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testing::jsonResponse;
using testing::ScriptedOutcome;

const std::string kStoragePresentBody = R"({"pools":[{"number":1,"status":"normal"}]})";
const std::string kStorageMissingBody = R"({"pools":[{"number":1,"status":"missing"}]})";
// The dash means the banner names no console, which is why the post and the clear look the same
// whichever console caused them.
const std::string kMissingBannerPost = "post storage.pool.notfound -";
const std::string kMissingBannerClear = "clear storage.pool.notfound -";

class StorageCheckTest : public testing::StatusFixture {
  protected:
    void answer(const std::string& consoleId, int status, const std::string& body) {
        service_->script("getStorage", consoleId, ScriptedOutcome::answering(jsonResponse(status, body)));
    }

    // The fixed event name turns up in brackets in the log lines the tests look for.
    void check(const std::string& consoleId) {
        runOnMain(controller_->checkStorage(consoleId, "STORAGE_POOL_UPDATED"));
    }

    // A storage event as the console client delivers it, on a thread of its own.
    void deliver(const std::string& consoleId, const std::string& event) {
        // Joining first keeps the captured references valid and makes sure the event has been
        // handed over. Running the loop until idle then lets the queued work start before a test
        // moves the time.
        std::thread([&] { controller_->handleConsoleEvent(consoleId, event); }).join();
        clock_.runUntilIdle();
    }
};

TEST_F(StorageCheckTest, TwoEventsOneSecondApartAskTheConsoleOnce) {
    answer("c1", 200, kStorageMissingBody);
    deliver("c1", "STORAGE_POOL_UPDATED");
    pass(1s);
    deliver("c1", "STORAGE_POOL_REMOVED");
    // The clock now stands at 2.5 s, 1.5 s after the second event. The 500 ms below bring it to 3
    // s, so the wait counts from the latest event and ends no later than 2 s after it.
    pass(1500ms);
    EXPECT_EQ(service_->callCount("getStorage", "c1"), 0u) << "the second check still waits";
    pass(500ms);
    EXPECT_TRUE(clock_.runUntil([&] { return service_->callCount("getStorage", "c1") == 1; }));
    EXPECT_EQ(newBanners(), std::vector<std::string>{kMissingBannerPost});
    EXPECT_EQ(logCount("Storage missing transition for c1 (STORAGE_POOL_REMOVED) — notifying OVX"), 1);
    // A first check that had survived its replacement would have asked again by now.
    pass(10s);
    EXPECT_EQ(service_->callCount("getStorage", "c1"), 1u);
    EXPECT_TRUE(clock_.runUntil([&] { return controller_->pendingStorageChecks.empty(); }));
}

TEST_F(StorageCheckTest, EachEventOfABurstReplacesTheCheckThatWaits) {
    answer("c1", 200, kStorageMissingBody);
    deliver("c1", "STORAGE_POOL_UPDATED");
    pass(1s);
    // The first check has ended (cancelled): its end must not take the second one's place away.
    deliver("c1", "STORAGE_RAID_GROUP_REMOVED");
    pass(1s);
    // Events come at 0, 1 and 2 s. If the end of the cancelled first check removed the second
    // one's entry, this event would find nothing to cancel and the console would be asked twice.
    deliver("c1", "STORAGE_POOL_REMOVED");
    pass(10s);
    EXPECT_TRUE(clock_.runUntil([&] { return controller_->pendingStorageChecks.empty(); }));
    EXPECT_EQ(service_->callCount("getStorage", "c1"), 1u) << "only the last event asks the console";
    EXPECT_EQ(logCount("Storage missing transition for c1 (STORAGE_POOL_REMOVED) — notifying OVX"), 1);
}

TEST_F(StorageCheckTest, MissingThenPresentPostsThenClears) {
    answer("c1", 200, kStorageMissingBody);
    check("c1");
    const auto post = lastPost("storage.pool.notfound");
    ASSERT_TRUE(post);
    EXPECT_TRUE(post->info["consoleId"].is_null());
    EXPECT_EQ(post->info["type"], 0);
    EXPECT_EQ(post->info["actions"], nlohmann::json::array());
    EXPECT_EQ(post->title(), "Storage Pool Not Found");
    EXPECT_EQ(post->info["message"],
              common::LocalizedText::localized("alert.storageMissing.message", "----"));
    // Guards the comparison above: if the text could not be found, both sides might be the
    // placeholder and still be equal.
    EXPECT_NE(post->info["message"], "----");

    answer("c1", 200, kStorageMissingBody);
    check("c1");
    answer("c1", 200, kStoragePresentBody);
    check("c1");
    // Four checks give two banners, since a repeated answer in either direction is no change.
    answer("c1", 200, kStoragePresentBody);
    check("c1");
    EXPECT_EQ(newBanners(), (std::vector<std::string>{kMissingBannerPost, kMissingBannerClear}))
        << "a second missing posts nothing";
    EXPECT_EQ(logCount("Storage recovered for c1 (STORAGE_POOL_UPDATED) — clearing OVX banner"), 1);
}

// Present as the very first answer is not a recovery, so there is neither a clear nor a log line.
TEST_F(StorageCheckTest, PresentStorageNeverSeenMissingPostsNothing) {
    answer("c1", 200, kStoragePresentBody);
    check("c1");
    EXPECT_EQ(newBanners(), std::vector<std::string>{});
    EXPECT_EQ(logCount("Storage recovered"), 0);
}

TEST_F(StorageCheckTest, AThrowingGetStorageIsLoggedAndRecordedAsNoResponse) {
    // Puts c1 on record as missing first, so that the failing call has a state it could wrongly
    // change.
    answer("c1", 200, kStorageMissingBody);
    check("c1");
    service_->script("getStorage", "c1", ScriptedOutcome::failing(std::runtime_error("socket closed")));
    check("c1");
    EXPECT_EQ(logCount("getStorage threw for c1 (STORAGE_POOL_UPDATED): socket closed — skipping OVX notify"),
              1);
    EXPECT_EQ(logCount("Storage state inconclusive"), 0) << "no inconclusive line without a response";
    EXPECT_TRUE(controller_->storageMonitor->isMissing("c1")) << "no response changes nothing";
    EXPECT_EQ(newBanners(), std::vector<std::string>{kMissingBannerPost});
}

TEST_F(StorageCheckTest, AnInconclusiveBodyReachesTheLogOnlyRedactedAndCut) {
    // The body holds a secret, a run of 2000 characters and a line break followed by text shaped
    // like a log entry.
    const std::string body =
        R"({"token":"s3cr3t","detail":")" + std::string(2000, 'x') + "\n[error] forged\"}";
    answer("c1", 503, body);
    check("c1");
    const auto text = logText();
    const auto expected = "Storage state inconclusive for c1 (STORAGE_POOL_UPDATED): HTTP 503, body=" +
                          common::redactStorageBodyForLog(body, 500) + " — skipping OVX notify";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // The expected line is built with the same redaction function, so these two searches check its
    // result independently: the secret is gone, and no run passes the 500 limit.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(text.find(std::string(501, 'x')), std::string::npos);
    EXPECT_EQ(newBanners(), std::vector<std::string>{});
}

TEST_F(StorageCheckTest, NamesAreLoggedAsTheyAre) {
    answer("console%s{}-with-a-long-id-beyond-twenty", 200, kStorageMissingBody);
    runOnMain(controller_->checkStorage("console%s{}-with-a-long-id-beyond-twenty", "%n{}"));
    // The placeholders in both names must come out literally instead of being read as formatting.
    // The console id is cut after 20 characters, which ends it at "-with-a-l".
    EXPECT_EQ(logCount("Storage missing transition for console%s{}-with-a-l (%n{}) — notifying OVX"), 1);
}

TEST_F(StorageCheckTest, TheBannerStaysWhileAnotherConsoleIsStillMissing) {
    answer("a", 200, kStorageMissingBody);
    check("a");
    // An empty pool list counts as missing too.
    answer("b", 200, R"({"pools":[]})");
    check("b");
    EXPECT_EQ(newBanners(), (std::vector<std::string>{kMissingBannerPost, kMissingBannerPost}))
        << "each console's turn posts the one banner";

    const std::string kept =
        "Storage recovered for a (STORAGE_POOL_UPDATED) — keeping OVX banner: another console's storage is "
        "still missing\n";
    answer("a", 200, kStoragePresentBody);
    check("a");
    EXPECT_EQ(newBanners(), std::vector<std::string>{}) << "b is still missing";
    EXPECT_EQ(logCount(kept), 1);
    EXPECT_EQ(logCount("Storage recovered for a (STORAGE_POOL_UPDATED) — clearing OVX banner"), 0)
        << "the line says what happens to the banner";

    // The missing consoles go from b alone to a and b, so a's new change posts again although the
    // banner never went away.
    answer("a", 200, kStorageMissingBody);
    check("a");
    EXPECT_EQ(newBanners(), std::vector<std::string>{kMissingBannerPost}) << "a's warning comes back";

    answer("a", 200, kStoragePresentBody);
    check("a");
    answer("b", 200, kStoragePresentBody);
    // With a already present, b is the last one missing, and only its recovery clears the banner.
    check("b");
    EXPECT_EQ(newBanners(), std::vector<std::string>{kMissingBannerClear});
    EXPECT_EQ(logCount(kept), 2);
    EXPECT_EQ(logCount("Storage recovered for a (STORAGE_POOL_UPDATED) — clearing OVX banner"), 0);
    EXPECT_EQ(logCount("Storage recovered for b (STORAGE_POOL_UPDATED) — clearing OVX banner\n"), 1);
}

TEST_F(StorageCheckTest, ForgettingTheLastMissingConsoleClearsTheBanner) {
    answer("a", 200, kStorageMissingBody);
    check("a");
    answer("b", 200, kStorageMissingBody);
    check("b");
    // Takes the two posts out of the way, so each later read shows only what forgetting a console
    // caused.
    newBanners();
    controller_->forgetConsoleStorage("a");
    EXPECT_EQ(newBanners(), std::vector<std::string>{});
    // A console with no record leaves b's warning alone.
    controller_->forgetConsoleStorage("never-seen");
    EXPECT_EQ(newBanners(), std::vector<std::string>{});
    controller_->forgetConsoleStorage("b");
    EXPECT_EQ(newBanners(), std::vector<std::string>{kMissingBannerClear});
}

TEST_F(StorageCheckTest, NoClientSkipsSilently) {
    // Only the controller loses the client; the fixture still holds it, so its calls can be
    // counted afterwards.
    controller_->quarnService = nullptr;
    check("c1");
    EXPECT_EQ(newBanners(), std::vector<std::string>{});
    EXPECT_EQ(service_->callCount("getStorage"), 0u);
}

}  // namespace
}  // namespace quarn
