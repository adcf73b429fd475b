/*
 * Checks the LAN, storage and share link calls of the scripted fake service. A test queues
 * outcomes with script, starts calls on the manual clock's main executor, then runs the clock and
 * reads both the results and the recorded calls. A call with no script falls back to built-in
 * behaviour, and outcomes scripted for one console do not reach another. Results can be read only
 * after the clock has run, since starting a call does not finish it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/service/quarn_error.hpp"
#include "runtime/task.hpp"
#include "support/fake_quarn_service.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
using common::LanProbeOutcome;
using common::LANUserToken;
using common::SDKError;
using common::SDKErrorCode;

class FakeQuarnServiceLanStorageTest : public ManualClockTest {
  protected:
    template <class T>
    runtime::Task<T> start(asio::awaitable<T> operation) {
        // The task is returned unfinished, so several calls can be pending together; the caller
        // has to run clock_ before reading a result.
        return runtime::spawn(clock_.mainExecutor(), std::move(operation));
    }

    FakeQuarnService fake_;
};

TEST_F(FakeQuarnServiceLanStorageTest, EnableLanAnswersTheCredentialAndMovesTheConsoleOntoTheLan) {
    // Credentials come from two places: c1 is answered by this provider, c2 by its script although
    // the provider has nothing for it. c4 has neither and fails.
    fake_.lanCredentialProvider = [](const std::string& consoleId) -> std::optional<LANUserToken> {
        if (consoleId == "c1") {
            return LANUserToken{"u", "from-keychain"};
        }
        return std::nullopt;
    };
    fake_.script("enableLan", "c2", ScriptedOutcome::enablingLan({"u2", "scripted"}));
    fake_.script("enableLan", "c3", ScriptedOutcome::failing(SDKError(SDKErrorCode::unauthorized, "no")));

    auto c1 = start(fake_.enableLan("c1", "https://10.0.0.2"));
    auto c2 = start(fake_.enableLan("c2", "https://10.0.0.3"));
    auto c3 = start(fake_.enableLan("c3", "https://10.0.0.4"));
    auto c4 = start(fake_.enableLan("c4", "https://10.0.0.5"));
    clock_.runUntilIdle();

    EXPECT_EQ(c1.takeValue(), (LANUserToken{"u", "from-keychain"}));
    EXPECT_EQ(c2.takeValue(), (LANUserToken{"u2", "scripted"}));
    EXPECT_TRUE(c3.error()) << "a scripted refusal";
    EXPECT_TRUE(c4.error()) << "no LAN credential to enable with";
    EXPECT_EQ(fake_.currentLanDialURL("c1"), "https://10.0.0.2");
    // A refused enable leaves the console without a dial URL.
    EXPECT_EQ(fake_.currentLanDialURL("c3"), std::nullopt);
    EXPECT_EQ(fake_.calls("enableLan").front(),
              (RecordedCall{"enableLan", "c1", "baseURL=https://10.0.0.2"}));

    auto off = start(fake_.disableLan("c1"));
    clock_.runUntilIdle();
    EXPECT_TRUE(off.isFinished());
    // Disabling drops the URL that enableLan stored.
    EXPECT_EQ(fake_.currentLanDialURL("c1"), std::nullopt);
}

TEST_F(FakeQuarnServiceLanStorageTest, ProbesAnswerTheirScriptedOutcomeAndACancelledOneIsRefused) {
    // No console is named, so the two outcomes are played in call order: the first probe waits 2s,
    // the second an hour.
    fake_.script("probe", ScriptedOutcome::probing(LanProbeOutcome::unanswered).after(2s));
    fake_.script("probe", ScriptedOutcome::probing(LanProbeOutcome::answered).after(1h));

    auto first = start(fake_.probe("c1", "https://10.0.0.2"));
    auto second = start(fake_.probe("c1", "https://10.0.0.3"));
    clock_.advance(2s);
    EXPECT_EQ(first.takeValue(), LanProbeOutcome::unanswered);
    // After the 2s advance the second probe still has 59 minutes 58 seconds to wait, so the cancel
    // reaches it mid-wait.
    second.cancel();
    clock_.runUntilIdle();
    ASSERT_TRUE(second.isFinished());
    EXPECT_FALSE(second.error()) << "a probe never throws";
    EXPECT_EQ(second.takeValue(), LanProbeOutcome::refused);

    auto unscripted = start(fake_.probe("c1", "https://10.0.0.4"));
    clock_.runUntilIdle();
    EXPECT_EQ(unscripted.takeValue(), LanProbeOutcome::answered);
}

TEST_F(FakeQuarnServiceLanStorageTest, CallsThatNeverFailCannotBeScriptedToFail) {
    const auto failure = ScriptedOutcome::failing(SDKError(SDKErrorCode::transport, "x"));
    // These calls are not meant to end in an error, so a failing outcome is turned down when it is
    // set, both as a queued and as a default one. getStorage can fail and accepts the same
    // outcome.
    for (const auto* operation : {"disableLan", "probe", "getQuota", "getStoragePools"}) {
        EXPECT_THROW(fake_.script(operation, failure), std::invalid_argument) << operation;
        EXPECT_THROW(fake_.setDefault(operation, failure), std::invalid_argument) << operation;
    }
    EXPECT_NO_THROW(fake_.script("getStorage", failure));
}

TEST_F(FakeQuarnServiceLanStorageTest, QuotaPoolsAndDownloadTrafficAreScripted) {
    common::QuarnQuotaResult quota;
    quota.fullQuarnNames = {"A"};
    quota.quarnNamesById = {{"q1", "A"}};
    fake_.script("getQuota", "c1", ScriptedOutcome::answeringQuota(quota));
    fake_.script("getStoragePools", "c1",
                 ScriptedOutcome::answeringPools(std::vector<common::StoragePoolInfo>{{1, 10, 9}}));
    fake_.setHadDownloadBytes("c1", true);

    auto scriptedQuota = start(fake_.getQuota("c1"));
    auto defaultQuota = start(fake_.getQuota("c2"));
    auto scriptedPools = start(fake_.getStoragePools("c1"));
    auto defaultPools = start(fake_.getStoragePools("c2"));
    clock_.runUntilIdle();
    EXPECT_EQ(scriptedQuota.takeValue(), quota);
    EXPECT_EQ(defaultQuota.takeValue(), common::QuarnQuotaResult{});
    EXPECT_EQ(scriptedPools.takeValue(), (std::vector<common::StoragePoolInfo>{{1, 10, 9}}));
    EXPECT_EQ(defaultPools.takeValue(), std::nullopt);

    EXPECT_TRUE(fake_.hadDownloadBytes("c1", 30s));
    EXPECT_FALSE(fake_.hadDownloadBytes("c2", 30s));
    // The duration is recorded as seconds with six decimals, so 30s reads 30.000000.
    EXPECT_EQ(fake_.calls("hadDownloadBytes").front(),
              (RecordedCall{"hadDownloadBytes", "c1", "within=30.000000"}));
}

TEST_F(FakeQuarnServiceLanStorageTest, ShareLinkCallsRecordTheirParametersAndPlayTheirScripts) {
    fake_.script("getShareLinkInfo", ScriptedOutcome::failing(common::QuarnError::shareLinksDisabled()));
    fake_.script("createShareLink", ScriptedOutcome::answering(jsonResponse(409, "{}")));
    common::QuarnShareLinkParams params;
    params.expiresAt = "2030-01-01T00:00:00Z";
    params.accessLimit = 2;
    // Set but empty, which the record must keep apart from unset: nothing follows password= here,
    // while the update with default parameters shows a marker for a missing value.
    params.password = "";

    auto info = start(fake_.getShareLinkInfo("c1"));
    auto create = start(fake_.createShareLink("c1", "f1", 0, params));
    auto update = start(fake_.updateShareLink("c1", "l1", common::QuarnShareLinkParams{}));
    auto remove = start(fake_.deleteShareLink("c1", "l1"));
    auto list = start(fake_.getFileShareLinks("c1", "f1"));
    clock_.runUntilIdle();

    EXPECT_TRUE(info.error());
    // The 409 comes back as an ordinary response; a failing outcome, as scripted for
    // getShareLinkInfo, is what ends a task with an error.
    EXPECT_EQ(create.takeValue().errorCode, 409);
    EXPECT_EQ(update.takeValue().errorCode, 200);
    EXPECT_EQ(fake_.calls("createShareLink").front().arguments,
              "fileId=f1 shareKind=0 expiresAt=2030-01-01T00:00:00Z accessLimit=2 password= recipients=[]");
    EXPECT_EQ(fake_.calls("updateShareLink").front().arguments,
              "linkId=l1 expiresAt=<none> accessLimit=0 password=<none> recipients=[]");
    EXPECT_EQ(fake_.callCount("deleteShareLink"), 1u);
    EXPECT_EQ(fake_.callCount("getFileShareLinks", "c1"), 1u);
}

}  // namespace
}  // namespace quarn::testing
