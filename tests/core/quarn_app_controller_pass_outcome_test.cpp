/*
 * Runs whole connection passes of the controller against a scripted console client and checks what
 * each pass leaves behind. A test writes the keychain, scripts the answers that differ from the
 * healthy defaults, and lets runPass() drive connect() to its end on the virtual clock. It then
 * compares the log, the connection state, the LAN status rows, the LAN targets, the bus posts and
 * the polling tasks. Targets and posts arrive after the pass, so they are waited for, while the
 * rest is read at once. The LAN status rows live in a shared object, which the fixture empties
 * before each test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/identity_app/shared_container_defaults.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/file_provider_connection_manager.hpp"
#include "lan/lan_transport_manager.hpp"
#include "lan/lan_transport_status.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using common::OrvexConsoleCredential;
using common::SDKError;
using common::SDKErrorCode;
using State = LanTransportStatus::State;
using testing::jsonResponse;
using testing::ScriptedOutcome;

using testing::kSwitchOff;
using testing::kSwitchOn;
// Two items, which is where the "2 quarn(s)" in the log of a mounted console comes from.
const std::string kQuarnList = R"({"items":[{"id":"q1"},{"id":"q2"}]})";

// Each credential gets a source URL, but a LAN token only with onLan. The token alone therefore
// decides whether a console has LAN information, and so whether it can become a LAN target.
OrvexConsoleCredential outcomeCredential(const std::string& consoleId, bool onLan) {
    OrvexConsoleCredential result;
    result.consoleID = consoleId;
    result.token = "t-" + consoleId;
    result.consoleName = "Name " + consoleId;
    result.quarnFeature = true;
    result.sourceURL = "https://" + consoleId + ".example.test";
    if (onLan) {
        result.lanToken = common::LANUserToken{"user", "secret"};
    }
    return result;
}

// A connection pass on the fake console client, with a LAN transport manager to receive the targets.
class PassOutcomeTest : public testing::AppHarness {
  protected:
    // Sets by hand the parts a pass needs, so that connect() can run without start(). The
    // credential gate reads the virtual timer clock, so its sense of time moves only when the test
    // advances it.
    PassOutcomeTest() {
        controller_->quarnService = service_;
        controller_->connectionManager = std::make_shared<FileProviderConnectionManager>(service_);
        common::LanCredentialGate gate([this] { return clock_.timers().now(); });
        controller_->lanTransportManager = std::make_shared<LanTransportManager>(
            service_, std::move(gate), nullptr,
            LanTransportManager::Services{clock_.pool().makeStrand(), clock_.loop(), clock_.timers(),
                                          pathMonitor_, nameLookup_, LanTransportStatus::shared()});
        // The defaults describe a healthy console with its switch on and a quarn list. An outcome
        // scripted for a method is used up by one call, after which the default answers again.
        service_->setDefault("getServiceSettings", ScriptedOutcome::answering(jsonResponse(200, kSwitchOn)));
        service_->setDefault("getRootChildren", ScriptedOutcome::answering(jsonResponse(200, kQuarnList)));
        // The status object is shared by the whole process, so rows from an earlier test would
        // otherwise still be there.
        LanTransportStatus::shared().setRows({});
        for (const auto name : {common::OVXPostName::connectionType, common::OVXPostName::onDemandSyncState,
                                common::OVXPostName::availableToConnect, common::OVXPostName::eventClear}) {
            // postCount() is later asked for these names, so they are watched before any pass can
            // post.
            watchPosts(std::string(name));
        }
    }

    void writeKeychain(const std::vector<OrvexConsoleCredential>& credentials) {
        common::OVXKeychainRepository(environment_).write(credentials, std::nullopt);
    }

    // Runs one pass to its end on the virtual clock, then lets the tasks it left behind run.
    void runPass() {
        // Steps of 50 ms, at most 400 of them, allow the pass 20 s of virtual time. Small steps
        // let its waits, such as the pause before a verification retry, expire one after another,
        // with work in between.
        bool done = false;
        const auto pass = [](std::shared_ptr<QuarnAppController> controller,
                             bool* finished) -> asio::awaitable<void> {
            co_await controller->connect();
            *finished = true;
        };
        runtime::spawn(clock_.mainExecutor(), pass(controller_, &done));
        for (int step = 0; step < 400 && !done; ++step) {
            clock_.advance(50ms);
        }
        // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
        ASSERT_TRUE(done);
        clock_.runUntilIdle();
    }

    // Whether the LAN transport manager ends up with targets for exactly these consoles, in this order.
    bool targetsBecome(const std::vector<std::string>& consoleIds) {
        // The manager takes new targets on its own strand, after the pass has ended, so the list
        // is polled until it matches instead of being read once.
        return clock_.runUntil([&] {
            std::vector<std::string> ids;
            for (const auto& target : controller_->lanTransportManager->targets()) {
                ids.push_back(target.consoleId);
            }
            return ids == consoleIds;
        });
    }

    // In row order, which the tests expect to be the order of the credentials in the keychain.
    std::vector<State> rowStates() {
        std::vector<State> states;
        for (const auto& row : LanTransportStatus::shared().rows()) {
            states.push_back(row.state);
        }
        return states;
    }

    // Waits up to 500 ms for the count to reach atLeast, then returns the real count. A caller
    // that compares it with an exact number thus also notices surplus posts that have arrived by
    // then.
    int posts(std::string_view name, int atLeast) {
        const std::string key(name);
        clock_.runUntil([&] { return postCount(key) >= atLeast; }, 500ms);
        return postCount(key);
    }

    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
};

TEST_F(PassOutcomeTest, OneConsoleOfEachKind) {
    // The position in this list is the number in the log: "dial-fails" is [4/6] and "verify-fails"
    // is [5/6].
    writeKeychain({outcomeCredential("mounted", true), outcomeCredential("admin-off", true),
                   outcomeCredential("no-sync", false), outcomeCredential("dial-fails", true),
                   outcomeCredential("verify-fails", false), outcomeCredential("unreadable", false)});
    service_->script("getServiceSettings", "admin-off",
                     ScriptedOutcome::answering(jsonResponse(200, kSwitchOff)));
    // A 404 from the verification call means the console has no desktop sync API. That is an
    // outcome of its own, not a connection failure, and the SDK connection is kept.
    service_->script("getRootChildren", "no-sync", ScriptedOutcome::answering(jsonResponse(404, "")));
    service_->script("connect", "dial-fails",
                     ScriptedOutcome::failing(SDKError(SDKErrorCode::transport, "connection refused")));
    // This console dials successfully and fails only at the verification call, yet it is logged
    // and shown as a connection failure like the one before.
    service_->script("getRootChildren", "verify-fails",
                     ScriptedOutcome::failing(SDKError(SDKErrorCode::transport, "reset by peer")));
    // Each read of the switch uses up one answer. With too few of them a later read would get the
    // default, switch on, and the console would not stay unread.
    for (int read = 0; read < 5; ++read) {
        service_->script("getServiceSettings", "unreadable",
                         ScriptedOutcome::answering(jsonResponse(500, "")));
    }

    runPass();
    // The two mounted ones are "mounted" and "unreadable": a switch that can't be read does not
    // stop a mount. The two failures are not named in this line. The newline in the expected text
    // pins the end of the line, so an extra part such as "off by user" would break the match.
    EXPECT_EQ(logCount("Mounted 2/6 console(s), 1 disabled by admin, 1 without desktop sync\n"), 1);
    EXPECT_EQ(logCount("[4/6] Console connection failed: connection refused"), 1);
    EXPECT_EQ(logCount("[5/6] Console connection failed: reset by peer"), 1);
    EXPECT_EQ(logCount("[1/6] Console Name mounted connected, 2 quarn(s)"), 1);
    EXPECT_EQ(logCount("Sync API verify answered HTTP 404 — this console has no desktop sync API"), 1);
    EXPECT_EQ(logCount("[3/6] Console Name no-sync: no desktop sync on this console — not mounting (SDK "
                       "connection kept)"),
              1);
    EXPECT_EQ(logCount("Auto-connection completed successfully!"), 1);
    // Mounted consoles make the pass a success even though two others failed.
    EXPECT_EQ(controller_->connectionState, ConnectionState::connected());
    EXPECT_EQ(controller_->sdkConnectionType, common::QuarnConnectionType::inProcess);
    EXPECT_EQ(clockSkew_->measurements(), 1) << "only the first failure measures";
    EXPECT_EQ(controller_->adminUnreadConsoleIds, std::set<std::string>{"unreadable"});

    // One row per credential. "unreadable" is mounted but has no LAN token, hence noLanInfo, while
    // "mounted" has one and is on WebRTC. A failure outranks missing LAN information:
    // "verify-fails" has no token and still reads connectFailed.
    EXPECT_EQ(rowStates(),
              (std::vector<State>{State::wanWebRTC, State::adminDisabled, State::unsupported,
                                  State::connectFailed, State::connectFailed, State::noLanInfo}));
    const auto& rows = LanTransportStatus::shared().rows();
    EXPECT_EQ(rows[0].candidateURL, "https://mounted.example.test");
    EXPECT_EQ(rows[0].name, "Name mounted");
    // "admin-off" has a LAN token too but is left out because it is disabled, and "verify-fails"
    // is left out because it has no token.
    EXPECT_TRUE(targetsBecome({"mounted", "dial-fails"}))
        << "mounted or failed consoles with LAN information";

    EXPECT_EQ(posts(common::OVXPostName::onDemandSyncState, 6), 6);
    EXPECT_EQ(posts(common::OVXPostName::availableToConnect, 1), 1);
    EXPECT_GE(posts(common::OVXPostName::eventClear, 1), 1) << "the clock-skew banner is cleared";
    EXPECT_EQ(logCount("Quarn quota polling started (every 30s, cooldown 10min)"), 1);
    EXPECT_EQ(logCount("Syncing count polling started (every 1s)"), 1);
    EXPECT_TRUE(controller_->quotaPollingTask);
    EXPECT_TRUE(controller_->syncingCountPollingTask);
    const auto managed = controller_->connectionManager->managedDomains();
    std::set<std::string> managedIds;
    for (const auto& domain : managed) {
        managedIds.insert(domain.identifier);
    }
    // A domain identifier is "quarn_" plus the console id. The consoles that failed, are disabled
    // or lack desktop sync have no managed domain.
    EXPECT_EQ(managedIds, (std::set<std::string>{"quarn_mounted", "quarn_unreadable"}));
}

TEST_F(PassOutcomeTest, EveryConsoleFailingEndsFailedAndMarksEachDomainWhenTheClockIsOff) {
    writeKeychain({outcomeCredential("a", true), outcomeCredential("b", false)});
    // Set as the default rather than as a script, so both consoles fail however often they are
    // dialled.
    service_->setDefault("connect", ScriptedOutcome::failing(SDKError(SDKErrorCode::transport, "refused")));
    clockSkew_->script(1000.0);

    runPass();
    // The minutes are cut, not rounded: 1000 s is 16.67 min and is logged as 16.
    EXPECT_EQ(logCount("Clock skew detected after connection failure: 1000.0s (16 min)"), 1);
    EXPECT_EQ(clockSkew_->measurements(), 1);
    // One measurement serves both failures, but the warning is recorded for each console's domain.
    EXPECT_TRUE(controller_->syncLog->hasTimeMismatchWarning("quarn_a"));
    EXPECT_TRUE(controller_->syncLog->hasTimeMismatchWarning("quarn_b"));
    EXPECT_EQ(logCount("Mounted 0/2 console(s)\n"), 1);
    // Taken from the controller's own error text, so the log line and the failed state are both
    // held to that one wording.
    const std::string allFailed = QuarnAppError::errorDescription(QuarnAppError::Kind::allConsolesFailed);
    EXPECT_EQ(logCount("Connection failed: " + allFailed), 1);
    EXPECT_EQ(controller_->connectionState, ConnectionState::failed(allFailed));
    EXPECT_EQ(controller_->sdkConnectionType, common::QuarnConnectionType::none);
    EXPECT_EQ(rowStates(), (std::vector<State>{State::connectFailed, State::connectFailed}));
    EXPECT_TRUE(targetsBecome({"a"})) << "the rows and targets are published also when every console failed";
    EXPECT_FALSE(controller_->quotaPollingTask);
    EXPECT_TRUE(controller_->clockFixObserver) << "the measurement armed the clock-fix watcher";
}

TEST_F(PassOutcomeTest, UserSwitchOffEndsDisconnectedAndStopsWhatRuns) {
    writeKeychain({outcomeCredential("a", true), outcomeCredential("b", false)});
    common::SharedContainerDefaults(environment_).setOnDemandSyncUserEnabled(false);
    // Starts the watcher and both polls first, so that there is something for the pass to stop. It
    // runs on the main loop, and the co_return is what makes this lambda a coroutine that
    // runOnMain can take.
    runOnMain([](std::shared_ptr<QuarnAppController> controller) -> asio::awaitable<void> {
        controller->armClockFixWatcher();
        controller->startQuotaPolling();
        controller->startSyncingCountPolling();
        co_return;
    }(controller_));
    // Post counts add up over the whole test, so the pass is measured against the count before it.
    const int typePosts = postCount(std::string(common::OVXPostName::connectionType));

    runPass();
    EXPECT_EQ(logCount("Mounted 0/2 console(s), 2 off by user"), 1);
    EXPECT_EQ(logCount("Quarn quota polling stopped"), 1);
    EXPECT_EQ(logCount("Syncing count polling stopped"), 1);
    EXPECT_EQ(logCount("On-demand sync off by user — 2 console(s) left unmounted and undialled"), 1);
    EXPECT_EQ(controller_->connectionState, ConnectionState::disconnected());
    EXPECT_FALSE(controller_->clockFixObserver);
    EXPECT_FALSE(controller_->quotaPollingTask);
    EXPECT_FALSE(controller_->syncingCountPollingTask);
    EXPECT_EQ(posts(common::OVXPostName::connectionType, typePosts + 1), typePosts + 1);
    // The user's switch decides before LAN information is looked at: "a" has a LAN token and gets
    // the same state as "b", and neither becomes a target.
    EXPECT_EQ(rowStates(), (std::vector<State>{State::userDisabled, State::userDisabled}));
    EXPECT_TRUE(targetsBecome({}));
}

TEST_F(PassOutcomeTest, VerificationRetriesOnlyWhileTheApiIsNotReady) {
    struct Case {
        const char* label;
        std::vector<ScriptedOutcome> answers;
        bool mounted;
        int retryLines;
    };
    // The one error that is tried again; the transport error in the table below ends the
    // verification at its first occurrence.
    const auto notReady = ScriptedOutcome::failing(SDKError(SDKErrorCode::notReady, "not ready"));
    // There are three attempts, and a retry line follows a failed attempt only if another one
    // comes. One notReady gives one line, and the default answer then mounts the console; three
    // give two lines and a failure. "[]" is valid JSON but not an object with "items", so it
    // fails, whereas a 500 still mounts.
    const std::vector<Case> cases = {
        {"ready at the second call", {notReady}, true, 1},
        {"never ready", {notReady, notReady, notReady}, false, 2},
        {"another error is not retried",
         {ScriptedOutcome::failing(SDKError(SDKErrorCode::transport, "gone"))},
         false,
         0},
        {"a 500 mounts with a warning", {ScriptedOutcome::answering(jsonResponse(500, ""))}, true, 0},
        {"a body that is no list fails", {ScriptedOutcome::answering(jsonResponse(200, "[]"))}, false, 0},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new console id for each case keeps its scripts and log lines apart from those of
        // earlier cases, since the log is not emptied in between.
        const std::string consoleId = "verify-" + std::to_string(++number);
        // The keychain then holds this one console, so the connection state after the pass says
        // whether it was mounted.
        writeKeychain({outcomeCredential(consoleId, false)});
        for (const auto& answer : c.answers) {
            service_->script("getRootChildren", consoleId, answer);
        }
        runPass();
        EXPECT_EQ(logCount("[" + consoleId + "] Sync API not ready (attempt "), c.retryLines);
        EXPECT_EQ(controller_->connectionState.isConnected(), c.mounted);
    }
    // The number names the attempt that just failed: the first case logs 1/3, the second logs 1/3
    // and 2/3, so 2/3 appears once over all cases.
    EXPECT_EQ(logCount("Sync API not ready (attempt 2/3): not ready — retrying in 250ms"), 1);
    EXPECT_EQ(logCount("Sync API verify answered HTTP 500 — mounting with an empty quarn list"), 1);
}

}  // namespace
}  // namespace quarn
