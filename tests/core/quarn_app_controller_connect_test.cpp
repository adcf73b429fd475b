/*
 * Tests the controller's connection pass: it reads the keychain, drops domains and consoles that
 * no longer belong, dials new or changed tokens, reads each console's on-demand sync switch and
 * decides whether its domain is mounted. The other tests cover the switch re-reads that happen
 * around passes, and the admin turning the switch off at run time. The fixture wires a controller
 * to a scripted console service and a fake file provider, all on a virtual clock. Tests first
 * arrange the keychain, the held consoles and the scripted answers, then run a pass and compare
 * recorded calls, log lines, posts and controller state. An operation that waits for time must be
 * spawned and the clock advanced by the test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/identity_app/consoles_index.hpp"
#include "common/identity_app/ovx_bus_names.hpp"
#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/identity_app/shared_container_defaults.hpp"
#include "common/log/log_text.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/file_provider_connection_manager.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using common::OrvexConsoleCredential;
using platform::FileProviderCall;
using platform::FileProviderDomain;
using testing::jsonResponse;
using testing::ScriptedOutcome;

using testing::kSwitchOff;
using testing::kSwitchOn;

// Leaving out the name tests the fallback texts for a console without one; passing false for the
// feature makes a credential that the pass filters out.
OrvexConsoleCredential passCredential(const std::string& consoleId, const std::string& token,
                                      std::optional<std::string> name = std::nullopt,
                                      bool quarnFeature = true) {
    OrvexConsoleCredential result;
    result.consoleID = consoleId;
    result.token = token;
    result.consoleName = std::move(name);
    result.quarnFeature = quarnFeature;
    return result;
}

class ConnectionPassTest : public testing::AppHarness {
  protected:
    // The switch reads "on" unless a test scripts another answer, so a pass mounts by default.
    ConnectionPassTest() {
        controller_->quarnService = service_;
        controller_->connectionManager = std::make_shared<FileProviderConnectionManager>(service_);
        service_->setDefault("getServiceSettings", ScriptedOutcome::answering(jsonResponse(200, kSwitchOn)));
        watchPosts(std::string(common::OVXPostName::connectionType));
        watchPosts(std::string(common::OVXPostName::onDemandSyncState));
        watchPosts(std::string(common::OVXPostName::message));
    }

    void writeKeychain(const std::vector<OrvexConsoleCredential>& credentials) {
        common::OVXKeychainRepository(environment_).write(credentials, std::nullopt);
    }

    // Writes the text past the repository, so that malformed content reaches the reader. The
    // directory is made first because an output stream creates the file but no missing folders.
    void writeRawKeychain(const std::string& text) {
        platform::Folders::ensurePrivateDirectory(environment_.folders.keychainDir());
        std::ofstream(environment_.folders.keychainDir() / (environment_.settings.keychainGroup + ".json"))
            << text;
    }

    // Makes the console client hold `consoleId` with `token`, as an earlier pass would have left it.
    void holdConsole(const std::string& consoleId, const std::string& token) {
        // Clearing the calls afterwards keeps this setup connect out of the counts. It also drops
        // everything recorded before, so call it ahead of the actions a test counts.
        runOnMain(service_->connect(consoleId, token));
        service_->clearCalls();
    }

    void setUserSwitch(bool on) {
        common::SharedContainerDefaults(environment_).setOnDemandSyncUserEnabled(on);
    }

    // Runs one pass, then lets the delayed registry removals of its removed domains happen.
    void runPass() {
        runOnMain(controller_->connect());
        clock_.advance(1s);
    }

    std::set<std::string> registered() { return registeredDomainIds(); }

    // Waits for at least the expected number and returns all posts, so a caller that compares the
    // size also notices a surplus. With too few posts the expectation fails but the function still
    // returns; callers check the size before they index.
    std::vector<nlohmann::json> syncStatePosts(std::size_t expected) {
        const std::string name(common::OVXPostName::onDemandSyncState);
        EXPECT_TRUE(clock_.runUntil([&] { return postsOf(name).size() >= expected; }));
        return postsOf(name);
    }

    // Reads the console's switch with retries on the virtual clock, advancing it while the read waits.
    QuarnAppController::DesktopSyncSupport readSwitch(const std::string& consoleId) {
        std::optional<QuarnAppController::DesktopSyncSupport> result;
        const auto read =
            [](std::shared_ptr<QuarnAppController> controller, std::string id,
               std::optional<QuarnAppController::DesktopSyncSupport>* out) -> asio::awaitable<void> {
            *out = co_await controller->readOnDemandSyncSwitch(std::move(id));
        };
        // Spawned, not run to its end, because the read sleeps between attempts and only this
        // function moves the clock on.
        runtime::spawn(clock_.mainExecutor(), read(controller_, consoleId, &result));
        // 200 steps of 50 ms give the read 10 virtual seconds, enough for the slowest case below,
        // whose single answer comes after 9.8 s.
        for (int step = 0; step < 200 && !result; ++step) {
            clock_.advance(50ms);
        }
        EXPECT_TRUE(result.has_value());
        // No case expects "unsupported", so a read that never finished also fails the caller's
        // comparison.
        return result.value_or(QuarnAppController::DesktopSyncSupport::unsupported);
    }

    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
    // A domain's identifier is the console id behind "quarn_": domainA_ belongs to console "a". No
    // test gives domainGone_ a credential.
    const FileProviderDomain domainA_{"quarn_a", "Console A"};
    const FileProviderDomain domainB_{"quarn_b", "Console B"};
    const FileProviderDomain domainGone_{"quarn_gone", "Gone"};
};

TEST_F(ConnectionPassTest, CallsDuringAPassAskForExactlyOneMorePass) {
    writeKeychain({passCredential("a", "ta", "A")});
    // The slow answer holds the first pass open for 5 s, which leaves time for the calls below to
    // arrive in the middle of it.
    service_->script("connect", ScriptedOutcome::answering(jsonResponse(200)).after(5s));
    runtime::spawn(clock_.mainExecutor(), controller_->connect());
    clock_.runUntilIdle();
    ASSERT_TRUE(controller_->isConnecting);

    // Each call returns at once and leaves one shared flag set, so ten calls lead to ten log lines
    // but a single further pass.
    for (int call = 0; call < 10; ++call) {
        runOnMain(controller_->connect());
    }
    EXPECT_TRUE(controller_->pendingReconnect);
    EXPECT_EQ(controller_->connectionState, ConnectionState::connecting())
        << "a refused call changes nothing";
    EXPECT_EQ(logCount("connect() already in progress, will re-run after completion"), 10);

    clock_.advance(5s);
    // The second starting line proves the further pass began; the loop must then run idle before
    // the flags are read, since that pass is still under way.
    EXPECT_TRUE(clock_.runUntil([&] { return logCount("Starting auto-connection process") == 2; }));
    clock_.runUntilIdle();
    EXPECT_FALSE(controller_->isConnecting);
    EXPECT_FALSE(controller_->pendingReconnect);
    EXPECT_EQ(logCount("Re-running connect() due to pending credential change"), 1);
    EXPECT_EQ(service_->callCount("connect"), 1) << "the second pass finds the token unchanged";
    EXPECT_EQ(logCount("[1/1] Console unchanged, skipping SDK reconnect: A"), 1);
}

TEST_F(ConnectionPassTest, PassesThatEndBeforeAnyConsole) {
    const std::string noConsoles = QuarnAppError::errorDescription(QuarnAppError::Kind::noConsoles);
    const std::string noFeature = QuarnAppError::errorDescription(QuarnAppError::Kind::noQuarnFeature);
    struct Case {
        const char* label;
        std::function<void()> arrange;
        // Left empty where the text is not compared; those cases check just that the state is
        // failed.
        std::string failure;  // the failed state's text
        // May be the beginning of a line: the two "Keychain error: " cases leave the detail open.
        std::string logLine;  // the pass's last error line
        bool postsNoConnection;
    };
    const std::vector<Case> cases = {
        // The texts hold blank lines, which the log writes escaped.
        {"empty keychain", [&] { writeKeychain({}); }, noConsoles,
         "Connection failed: " + common::LogText::oneLine(noConsoles), true},
        {"no console with the feature", [&] { writeKeychain({passCredential("a", "ta", "A", false)}); },
         noFeature, "Connection failed: " + common::LogText::oneLine(noFeature), true},
        {"unreadable keychain", [&] { writeRawKeychain(R"({"credentials": [)"); }, "",
         "Keychain error: ", true},
        {"a credential without console id",
         [&] { writeRawKeychain(R"({"credentials":[{"consoleID":"","token":"t","quarnFeature":true}]})"); },
         "", "Keychain error: ", true},
        {"no connection manager", [&] { controller_->connectionManager.reset(); }, "SDK not initialized",
         "connect() called but SDK not initialized", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a new controller, since a pass changes its state and the last case takes
        // away its connection manager. Log, posts and registered domains belong to the harness and
        // carry over.
        controller_ = std::make_shared<QuarnAppController>(context());
        controller_->quarnService = service_;
        controller_->connectionManager = std::make_shared<FileProviderConnectionManager>(service_);
        // Starts from a real connection type so that the reset to none can be seen.
        controller_->sdkConnectionType = common::QuarnConnectionType::inProcess;
        addDomain(domainA_);
        // Runs after the new controller is in place, because the last case changes that
        // controller.
        c.arrange();
        // Counts are taken before the pass and compared as differences: two cases look for the
        // same "Keychain error: " text, so an absolute count would be wrong for the second.
        const int postsBefore = postCount(std::string(common::OVXPostName::connectionType));
        const int linesBefore = logCount(c.logLine);

        runPass();
        EXPECT_FALSE(controller_->isConnecting);
        EXPECT_TRUE(controller_->connectionState.isFailed());
        if (!c.failure.empty()) {
            EXPECT_EQ(controller_->connectionState.failureMessage(), c.failure);
        }
        EXPECT_EQ(logCount(c.logLine), linesBefore + 1);
        if (c.postsNoConnection) {
            EXPECT_EQ(controller_->sdkConnectionType, common::QuarnConnectionType::none);
            EXPECT_TRUE(clock_.runUntil([&] {
                return postCount(std::string(common::OVXPostName::connectionType)) == postsBefore + 1;
            }));
        } else {
            EXPECT_EQ(controller_->sdkConnectionType, common::QuarnConnectionType::inProcess);
        }
        // An empty or fully filtered keychain is a real answer, so the domain goes. A keychain
        // that failed to read says nothing about which consoles remain, and without a connection
        // manager the pass stops early; in both the domain stays.
        const bool reconciled = c.failure == noConsoles || c.failure == noFeature;
        EXPECT_EQ(registered().contains(domainA_.identifier), !reconciled)
            << "only a keychain that was read removes domains";
        EXPECT_EQ(service_->callCount("connect"), 0);
    }
}

TEST_F(ConnectionPassTest, ReconcilesDomainsConsolesAndAdminStateWithTheKeychain) {
    addDomain(domainGone_);
    addDomain(domainA_);
    addDomain(domainB_);
    // "b" stays in the keychain but lost the feature; "gone" left it; both are still held by the client.
    writeKeychain({passCredential("a", "ta", "A"), passCredential("b", "tb", "B", false)});
    holdConsole("b", "tb");
    holdConsole("gone", "tg");
    // Seeds admin state for the console that stays and the two that go, to show that a pass
    // forgets exactly the latter.
    controller_->adminDisabledConsoleIds = {"a", "b", "gone"};
    controller_->adminEnabledByConsole = {{"a", false}, {"b", false}};
    controller_->adminUnreadConsoleIds = {"gone"};
    std::vector<std::string> notices;
    // The observer collects the removal notices in the order they come, which the test compares as
    // a list.
    notifications_.addObserver("quarnDomainWillBeRemoved", [&](const platform::Notification& notice) {
        notices.push_back(notice.userInfo.at("domainId"));
    });

    runPass();
    // The removed domains come in the order they were registered, "gone" before "b", not in
    // alphabetical order.
    EXPECT_EQ(notices, (std::vector<std::string>{domainGone_.identifier, domainB_.identifier}));
    EXPECT_TRUE(clock_.runUntil([&] { return registered() == std::set<std::string>{domainA_.identifier}; }));
    EXPECT_EQ(fileProvider_.callsNamed("removeDomain"),
              (std::vector<FileProviderCall>{{"removeDomain", {domainGone_.identifier, "0"}},
                                             {"removeDomain", {domainB_.identifier, "0"}}}));
    EXPECT_EQ(controller_->connectionManager->managedDomains(), std::vector<FileProviderDomain>{domainA_});
    EXPECT_EQ(controller_->authorizedDomainIds, std::set<std::string>{domainA_.identifier});
    // Losing the feature counts like leaving the keychain: both consoles are disconnected, though
    // "b" still has a credential with an unchanged token.
    EXPECT_EQ(service_->callCount("disconnect", "b"), 1);
    EXPECT_EQ(service_->callCount("disconnect", "gone"), 1);
    EXPECT_EQ(logCount("Disconnecting removed console: gone"), 1);
    // The two forgotten consoles are "b" and "gone". The entry for "a" is still there below, and
    // still false.
    EXPECT_EQ(logCount("Forgetting admin-disabled state for 2 removed console(s)"), 1);
    EXPECT_EQ(controller_->adminEnabledByConsole, (std::map<std::string, bool>{{"a", false}}));
    EXPECT_TRUE(controller_->adminUnreadConsoleIds.empty());
    EXPECT_EQ(logCount("Filtered 1 console(s) without quarn feature"), 1);
    // The pass also leaves the link from domain back to console with the log.
    EXPECT_EQ(common::QuarnLog::consoleForDomain(domainA_.identifier), "a");
    const auto index = common::ConsolesIndex(environment_).read();
    // Stops the test before index[0] if the index is empty. The filtered console "b" must not be
    // in it.
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].consoleId, "a");
    EXPECT_EQ(controller_->lastQuarnConsoles,
              (std::map<std::string, std::string>{{domainA_.identifier, "A"}}));
}

TEST_F(ConnectionPassTest, DialsNewAndChangedTokensAndLogsThePassWordForWord) {
    writeKeychain({passCredential("console-unchanged", "t1", "A"),
                   passCredential("console-changed", "t2-new", "B"), passCredential("console-new", "t3")});
    // Holding one console with the same token and one with an older token gives the pass its three
    // kinds: unchanged, changed and new.
    holdConsole("console-unchanged", "t1");
    holdConsole("console-changed", "t2-old");

    runPass();
    std::vector<std::string> clientCalls;
    // The service also records the switch reads, so the list keeps just connects and disconnects,
    // in call order.
    for (const auto& call : service_->calls()) {
        if (call.operation == "connect" || call.operation == "disconnect") {
            clientCalls.push_back(call.operation + " " + call.consoleId);
        }
    }
    // A changed token means disconnect first, then connect; a new console is connected directly,
    // and the unchanged one gets neither call.
    EXPECT_EQ(clientCalls, (std::vector<std::string>{"disconnect console-changed", "connect console-changed",
                                                     "connect console-new"}));
    const auto text = logText();
    // Checks that each text is present, not its order or count. The credential list counts from 0
    // and the progress counter from 1, so console-new is [2] in one and [3/3] in the other. Its
    // missing name shows as nil in the first and as Unknown in the second.
    for (const std::string line : {
             "Starting auto-connection process (In-Process SDK)...",
             "Reading credentials from OVX Keychain...",
             "Current account ID from OVX: nil",
             "Total credentials found: 3",
             "  [2] identifier=nil, consoleID=console-new, consoleName=nil, userId=nil, siteId=nil, "
             "siteName=nil, "
             "quarnFeature=true, email=nil",
             "Found 3 console(s) with Quarn feature in OVX Keychain",
             "[1/3] Console unchanged, skipping SDK reconnect: A",
             "[2/3] Processing console: B (token changed)",
             "Connecting via in-process SDK for console: console-changed...",
             "[3/3] Processing console: Unknown (new)",
             "Connecting via in-process SDK for console: console-new...",
             "On-demand sync switch: enable=true",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("t2-new"), std::string::npos) << "tokens are never logged";
    EXPECT_EQ(text.find("Filtered"), std::string::npos);
    // The switch is read for the unchanged console too, although it is not dialled.
    EXPECT_EQ(service_->callCount("getServiceSettings"), 3);
    EXPECT_EQ(controller_->consoleToDomainMap.size(), 3u);
}

TEST_F(ConnectionPassTest, ASecondCredentialOfOneConsoleIsIgnored) {
    writeKeychain({passCredential("a", "first", "A"), passCredential("a", "second", "A2")});
    runPass();
    ASSERT_EQ(service_->calls("connect").size(), 1u);
    EXPECT_EQ(service_->calls("connect")[0].arguments, "token=first");
    // Duplicates are dropped before the consoles are counted, which is why the next line expects 1
    // and not 2.
    EXPECT_EQ(logCount("Ignoring a second credential for console a — the first one is used"), 1);
    EXPECT_EQ(logCount("Found 1 console(s) with Quarn feature"), 1);

    // The count stays at 1 over both passes. Had the second pass picked the other credential, the
    // token would look changed and the console would be dialled again.
    runPass();
    EXPECT_EQ(service_->callCount("connect"), 1u) << "the token does not flip between passes";
}

TEST_F(ConnectionPassTest, UserSwitchOffDialsNothingAndUnmountsWhatWasHeld) {
    addDomain(domainA_);
    addDomain(domainB_);
    writeKeychain({passCredential("a", "ta", "A"), passCredential("b", "tb")});
    // Just "a" is held, so the pass has one connection to close, while both domains are registered
    // and must go.
    holdConsole("a", "ta");
    setUserSwitch(false);

    runPass();
    EXPECT_EQ(service_->callCount("connect"), 0);
    // With the user's switch off the admin's switch is not even asked for, so the posts below
    // carry null for adminEnabled instead of true or false.
    EXPECT_EQ(service_->callCount("getServiceSettings"), 0);
    EXPECT_EQ(service_->callCount("disconnect", "a"), 1) << "held when the pass began";
    EXPECT_EQ(service_->callCount("disconnect", "b"), 0);
    EXPECT_TRUE(clock_.runUntil([&] { return registered().empty(); }));
    // Both domains are removed, also that of "b", which had no connection to close.
    EXPECT_EQ(fileProvider_.callsNamed("removeDomain"),
              (std::vector<FileProviderCall>{{"removeDomain", {domainA_.identifier, "0"}},
                                             {"removeDomain", {domainB_.identifier, "0"}}}));
    EXPECT_EQ(controller_->authorizedDomainIds,
              (std::set<std::string>{domainA_.identifier, domainB_.identifier}))
        << "the kept ids, also with the switch off";
    EXPECT_EQ(
        logCount(
            "On-demand sync switched off by the user — no domain will be mounted and no console dialled"),
        1);
    EXPECT_EQ(logCount("[2/2] Console Unknown: on-demand sync off by user — not mounting, not dialling"), 1);
    // One post for each console, in keychain order, so posts[1] is the one for "b". Its credential
    // has no name: the post carries null where the log says Unknown.
    const auto posts = syncStatePosts(2);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1], (nlohmann::json{{"consoleId", "b"},
                                        {"consoleName", nullptr},
                                        {"adminEnabled", nullptr},
                                        {"userEnabled", false},
                                        {"mounted", false},
                                        {"rootPath", nullptr}}));
}

// Runs the switch read alone, without a pass. A clear answer ends it at the first attempt: on,
// off, 403 with service_disabled, or 404. Other answers are tried again up to five attempts, as
// long as time is left, and the result is then unknown, which the log treats as mounting.
TEST_F(ConnectionPassTest, ReadingTheConsoleSwitch) {
    using Support = QuarnAppController::DesktopSyncSupport;
    const auto at = [](int status, const std::string& body) {
        return ScriptedOutcome::answering(jsonResponse(status, body));
    };
    struct Case {
        const char* label;
        std::vector<ScriptedOutcome> answers;  // then the default: 500
        Support expected;
        std::size_t reads;
        std::vector<std::pair<std::string, int>> lines;  // whole lines and how often each is logged
    };
    const std::string retry = "On-demand sync switch not readable (attempt ";
    // The waits double: 250, 500, 1000 and 2000 ms. Five failures therefore take 3750 ms, logged
    // as 3s because the fraction is cut. One failure that arrives after 9.8 s ends the read with
    // no second attempt, logged as 9s. The line break behind "HTTP 403" makes sure nothing follows
    // the status.
    const std::vector<Case> cases = {
        {"on", {at(200, kSwitchOn)}, Support::enabled, 1, {{"On-demand sync switch: enable=true", 1}}},
        {"off", {at(200, kSwitchOff)}, Support::disabled, 1, {{"On-demand sync switch: enable=false", 1}}},
        {"the disabled service",
         {at(403, R"({"error":"service_disabled"})")},
         Support::disabled,
         1,
         {{"On-demand sync switch: HTTP 403 service_disabled", 1}}},
        {"another 403 is retried",
         {at(403, R"({"error":"forbidden"})"), at(200, kSwitchOn)},
         Support::enabled,
         2,
         {{"On-demand sync switch: HTTP 403\n", 1}, {retry + "1/5) — retrying in 250ms", 1}}},
        {"no switch",
         {at(404, "")},
         Support::noSwitch,
         1,
         {{"On-demand sync switch: HTTP 404 — this console has no switch", 1}}},
        {"an answer without data.enable is retried",
         {at(200, R"({"data":{}})"), at(200, "{}"), at(200, kSwitchOff)},
         Support::disabled,
         3,
         {{"On-demand sync switch: envelope has no data.enable", 2},
          {retry + "2/5) — retrying in 500ms", 1}}},
        {"a body that does not decode",
         {at(200, "[1]"), at(200, kSwitchOn)},
         Support::enabled,
         2,
         {{"On-demand sync switch unreadable: The service settings are not a JSON object.", 1}}},
        {"five failures",
         {},
         Support::unknown,
         5,
         {{"On-demand sync switch: HTTP 500", 5},
          {retry + "1/5) — retrying in 250ms", 1},
          {retry + "2/5) — retrying in 500ms", 1},
          {retry + "3/5) — retrying in 1000ms", 1},
          {retry + "4/5) — retrying in 2000ms", 1},
          {"On-demand sync switch unreadable after 3s — treating as unknown (mounting)", 1}}},
        {"a slow failure leaves no budget",
         {ScriptedOutcome::failing(common::SDKError(common::SDKErrorCode::transport, "timed out"))
              .after(9800ms)},
         Support::unknown,
         1,
         {{"On-demand sync switch unreadable: timed out", 1},
          {"On-demand sync switch unreadable after 9s — treating as unknown (mounting)", 1}}},
    };
    int consoleNumber = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A console id of its own keeps each case's calls and log lines apart, as the service and
        // the log are shared by the whole loop.
        const std::string consoleId = "switch-" + std::to_string(++consoleNumber);
        // Replaces the fixture's "on" answer, so a read that goes beyond its scripted answers
        // meets failures and cannot succeed by accident.
        service_->setDefault("getServiceSettings", at(500, ""));
        // The answers are used up in the order they are scripted, one per attempt; after that the
        // default applies.
        for (const auto& answer : c.answers) {
            service_->script("getServiceSettings", consoleId, answer);
        }
        EXPECT_EQ(readSwitch(consoleId), c.expected);
        EXPECT_EQ(service_->callCount("getServiceSettings", consoleId), c.reads);
        const std::string ofConsole = "[" + consoleId + "] ";
        for (const auto& [line, times] : c.lines) {
            EXPECT_EQ(logCount(ofConsole + line), times) << line;
        }
        // Checks the closing line in all cases: it must appear when the result is unknown and must
        // be absent otherwise.
        EXPECT_EQ(logCount(ofConsole + "On-demand sync switch unreadable after"),
                  c.expected == Support::unknown ? 1 : 0);
    }
}

TEST_F(ConnectionPassTest, AdminSwitchOffInThePassRemovesTheDomainAndKeepsTheConsole) {
    addDomain(domainA_);
    writeKeychain({passCredential("a", "ta", "A")});
    service_->script("getServiceSettings", "a", ScriptedOutcome::answering(jsonResponse(200, kSwitchOff)));

    runPass();
    // The console is dialled although its switch is off. The admin's switch decides about the
    // domain and leaves the connection alone, unlike the user's switch, which stops both.
    EXPECT_EQ(service_->callCount("connect", "a"), 1);
    EXPECT_EQ(service_->callCount("disconnect", "a"), 0) << "the console connection stays";
    EXPECT_TRUE(clock_.runUntil([&] { return registered().empty(); }));
    // The second argument is "1" here and in the run-time test below, but "0" when the console
    // left the keychain or the user turned sync off.
    EXPECT_EQ(fileProvider_.callsNamed("removeDomain"),
              (std::vector<FileProviderCall>{{"removeDomain", {domainA_.identifier, "1"}}}));
    EXPECT_EQ(controller_->adminDisabledConsoleIds, std::set<std::string>{"a"});
    EXPECT_EQ(controller_->adminEnabledByConsole, (std::map<std::string, bool>{{"a", false}}));
    EXPECT_EQ(
        logCount(
            "[1/1] Console A: desktop on-demand sync disabled by admin — not mounting (SDK connection kept)"),
        1);
    const auto posts = syncStatePosts(1);
    ASSERT_EQ(posts.size(), 1u);
    // An admin who turned sync off shows as adminEnabled false with userEnabled still true, so a
    // receiver can tell whose switch it was.
    EXPECT_EQ(posts[0], (nlohmann::json{{"consoleId", "a"},
                                        {"consoleName", "A"},
                                        {"adminEnabled", false},
                                        {"userEnabled", true},
                                        {"mounted", false},
                                        {"rootPath", nullptr}}));
}

TEST_F(ConnectionPassTest, FailedConsolesDoNotEndThePass) {
    writeKeychain({passCredential("a", "ta", "A"), passCredential("b", "tb", "B")});
    // The failure is scripted for the first console, so that reaching "b" proves the pass went on.
    service_->script("connect", "a",
                     ScriptedOutcome::failing(common::SDKError(common::SDKErrorCode::transport, "refused")));
    runPass();
    EXPECT_EQ(logCount("[1/2] Console connection failed: refused"), 1);
    // A console that could not be connected is not asked for its switch.
    EXPECT_EQ(service_->callCount("getServiceSettings", "a"), 0);
    EXPECT_EQ(service_->callCount("getServiceSettings", "b"), 1) << "the next console goes on";
    EXPECT_FALSE(controller_->isConnecting);
}

TEST_F(ConnectionPassTest, AdminSwitchOffAtRunTimeUnmountsAndKeepsTheConsole) {
    addDomain(domainA_);
    holdConsole("a", "ta");
    // No pass runs in this test, so the mapping and the name that one would have left behind are
    // set by hand. The names are keyed by domain identifier, not by console id.
    controller_->consoleToDomainMap["a"] = domainA_.identifier;
    controller_->lastQuarnConsoles = std::map<std::string, std::string>{{domainA_.identifier, "A"}};

    runOnMain(controller_->handleDesktopSyncDisabledByAdmin("a"));
    EXPECT_EQ(logCount("Desktop on-demand sync disabled by admin mid-session — unmounting Console A (SDK "
                       "connection kept)"),
              1);
    // The registry removal is delayed, so the clock has to move before the domain can disappear.
    clock_.advance(1s);
    EXPECT_TRUE(clock_.runUntil([&] { return registered().empty(); }));
    EXPECT_EQ(fileProvider_.callsNamed("removeDomain"),
              (std::vector<FileProviderCall>{{"removeDomain", {domainA_.identifier, "1"}}}));
    EXPECT_EQ(service_->callCount("disconnect"), 0);
    EXPECT_EQ(controller_->adminDisabledConsoleIds, std::set<std::string>{"a"});

    // A console without a domain mapping is still recorded and reported.
    runOnMain(controller_->handleDesktopSyncDisabledByAdmin("unmapped"));
    // Without a mapping there is no domain to remove, but the admin state and the post are still
    // written, as the checks below show.
    EXPECT_EQ(logCount("Desktop on-demand sync disabled by admin — no domain mapping for console, nothing to "
                       "unmount"),
              1);
    const auto posts = syncStatePosts(2);
    ASSERT_EQ(posts.size(), 2u);
    // The name is found through the domain mapping, so the unmapped console is posted with null.
    EXPECT_EQ(posts[0]["consoleName"], "A");
    EXPECT_EQ(posts[1], (nlohmann::json{{"consoleId", "unmapped"},
                                        {"consoleName", nullptr},
                                        {"adminEnabled", false},
                                        {"userEnabled", true},
                                        {"mounted", false},
                                        {"rootPath", nullptr}}));
    EXPECT_EQ(controller_->adminEnabledByConsole,
              (std::map<std::string, bool>{{"a", false}, {"unmapped", false}}));
}

TEST_F(ConnectionPassTest, LanAuthReReadDuringAPassRunsAfterIt) {
    writeKeychain({passCredential("a", "ta", "A")});
    // With the token already held the pass skips dialling, so it goes to the switch read without
    // needing a connect answer.
    holdConsole("a", "ta");
    controller_->adminUnreadConsoleIds = {"a"};
    // The pass finds the switch unreadable, slowly; the re-read after it gets the default answer (on).
    service_->script("getServiceSettings", "a", ScriptedOutcome::answering(jsonResponse(500, "")).after(5s));
    // Together with the slow answer above this makes five failures, which use up all attempts of
    // the pass. The sixth read is then the first to get the default answer.
    for (int read = 0; read < 4; ++read) {
        service_->script("getServiceSettings", "a", ScriptedOutcome::answering(jsonResponse(500, "")));
    }
    runtime::spawn(clock_.mainExecutor(), controller_->connect());
    clock_.runUntilIdle();
    ASSERT_TRUE(controller_->isConnecting);

    // While a pass runs, the call just notes the console and returns; the one read counted below
    // is the pass's own.
    runOnMain(controller_->recheckOnDemandSyncAfterLanAuth("a"));
    EXPECT_EQ(controller_->pendingAdminRereadConsoleIds, std::set<std::string>{"a"});
    EXPECT_EQ(service_->callCount("getServiceSettings", "a"), 1u) << "no read of its own while the pass runs";

    // Allows up to 50 virtual seconds; the pass needs 8.75: the slow answer's 5 s plus waits of
    // 0.25, 0.5, 1 and 2 s. The log cuts this to 8s.
    for (int step = 0; step < 100 && controller_->isConnecting; ++step) {
        clock_.advance(500ms);
    }
    ASSERT_FALSE(controller_->isConnecting);
    EXPECT_EQ(logCount("[a] On-demand sync switch unreadable after 8s — treating as unknown (mounting)"), 1);
    clock_.runUntilIdle();
    // Five failed reads by the pass and one by the queued re-read, which finds the switch on and
    // so clears the unread mark.
    EXPECT_EQ(service_->callCount("getServiceSettings", "a"), 6u) << "one read after the pass";
    EXPECT_TRUE(controller_->pendingAdminRereadConsoleIds.empty());
    EXPECT_TRUE(controller_->adminUnreadConsoleIds.empty());
    EXPECT_EQ(controller_->adminEnabledByConsole, (std::map<std::string, bool>{{"a", true}}));
    EXPECT_TRUE(controller_->onDemandSyncRecheckInFlight.empty());
}

// A pass that starts while a LAN-auth re-read waits for its answer owns the admin state: the re-read's
// answer ("off") is not acted on, the console is read again after the pass, which found it on, and the domain
// stays mounted.
TEST_F(ConnectionPassTest, ALanAuthReReadOvertakenByAPassWritesNoAdminState) {
    addDomain(domainA_);
    writeKeychain({passCredential("a", "ta", "A")});
    holdConsole("a", "ta");
    controller_->consoleToDomainMap["a"] = domainA_.identifier;
    controller_->lastQuarnConsoles = std::map<std::string, std::string>{{domainA_.identifier, "A"}};
    controller_->adminUnreadConsoleIds = {"a"};
    // The order of the two scripted answers matters: the re-read starts first and takes "off"
    // after 5 s, and the pass takes "on" after 10 s.
    service_->script("getServiceSettings", "a",
                     ScriptedOutcome::answering(jsonResponse(200, kSwitchOff)).after(5s));
    service_->script("getServiceSettings", "a",
                     ScriptedOutcome::answering(jsonResponse(200, kSwitchOn)).after(10s));
    runtime::spawn(clock_.mainExecutor(), controller_->recheckOnDemandSyncAfterLanAuth("a"));
    clock_.runUntilIdle();
    // Makes sure the re-read has taken its answer before the pass starts; otherwise the two
    // answers would be swapped.
    ASSERT_EQ(service_->callCount("getServiceSettings", "a"), 1u);
    runtime::spawn(clock_.mainExecutor(), controller_->connect());
    clock_.runUntilIdle();
    ASSERT_TRUE(controller_->isConnecting);

    clock_.advance(5s);  // the re-read's answer comes while the pass runs
    ASSERT_TRUE(controller_->isConnecting);
    // At 5 s the "off" has arrived and left no trace in the admin state. The console is still
    // marked unread and is now queued for after the pass.
    EXPECT_TRUE(controller_->adminDisabledConsoleIds.empty());
    EXPECT_TRUE(controller_->adminEnabledByConsole.empty());
    EXPECT_EQ(controller_->adminUnreadConsoleIds, std::set<std::string>{"a"});
    EXPECT_EQ(controller_->pendingAdminRereadConsoleIds, std::set<std::string>{"a"});

    for (int step = 0; step < 100 && controller_->isConnecting; ++step) {
        clock_.advance(500ms);
    }
    ASSERT_FALSE(controller_->isConnecting);
    // Gives a delayed removal time to happen, so that finding none below means none was started.
    clock_.advance(1s);
    EXPECT_EQ(logCount("Desktop on-demand sync disabled by admin"), 0);
    EXPECT_TRUE(fileProvider_.callsNamed("removeDomain").empty());
    EXPECT_TRUE(registered().contains(domainA_.identifier));
    EXPECT_TRUE(controller_->adminDisabledConsoleIds.empty());
    EXPECT_TRUE(controller_->adminUnreadConsoleIds.empty()) << "the pass read the switch";
    EXPECT_TRUE(controller_->pendingAdminRereadConsoleIds.empty());
    EXPECT_TRUE(controller_->onDemandSyncRecheckInFlight.empty());
    // One read by the overtaken re-read and one by the pass. As the pass cleared the unread mark,
    // the queued entry is dropped without a third request.
    EXPECT_EQ(service_->callCount("getServiceSettings", "a"), 2u);
}

TEST_F(ConnectionPassTest, AccessChangesAreReportedFromTheSecondPassOn) {
    writeKeychain({passCredential("a", "ta", "Alpha"), passCredential("b", "tb", "Beta")});
    runPass();
    // The first pass has no earlier list to compare with, so it must not announce all consoles as
    // new. The short text matches both the added and the removed line.
    EXPECT_EQ(logCount("Quarn access"), 0) << "the first pass reports nothing";

    writeKeychain({passCredential("a", "ta", "Alpha")});
    runPass();
    EXPECT_EQ(logCount("Quarn access removed: Beta"), 1);
    writeKeychain(
        {passCredential("a", "ta", "Alpha"), passCredential("c", "tc"), passCredential("b", "tb", "Beta")});
    runPass();
    // The names are listed in another order than in the keychain, where "c" stands before "b". A
    // console without a name is called Orvex Console here, not Unknown.
    EXPECT_EQ(logCount("Quarn access added: Beta, Orvex Console"), 1);
    const std::string name(common::OVXPostName::message);
    // Two posts for three passes: one for the removal and one for the two additions together, in
    // that order.
    EXPECT_TRUE(clock_.runUntil([&] { return postsOf(name).size() == 2; }));
    const auto posts = postsOf(name);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0],
              (nlohmann::json{{"title", "Access Permissions Updated"},
                              {"message", "Your access to Orvex Quarn on Beta has been removed."}}));
    EXPECT_EQ(posts[1]["message"], "You now have access to Orvex Quarn on Beta, Orvex Console.");
}

TEST_F(ConnectionPassTest, ReReadsOutsideAPass) {
    addDomain(domainA_);
    // Stands in for the state a finished pass leaves, since no pass runs here.
    controller_->consoleToDomainMap["a"] = domainA_.identifier;
    controller_->lastQuarnConsoles = std::map<std::string, std::string>{{domainA_.identifier, "A"}};

    // LAN authentication works again for a mounted console whose switch was unreadable: it reads "on".
    controller_->adminUnreadConsoleIds = {"a"};
    runOnMain(controller_->recheckOnDemandSyncAfterLanAuth("a"));
    // A successful read takes the console off the unread list, which is what makes the repeated
    // call further down do nothing.
    EXPECT_TRUE(controller_->adminUnreadConsoleIds.empty());
    EXPECT_EQ(controller_->adminEnabledByConsole, (std::map<std::string, bool>{{"a", true}}));
    EXPECT_EQ(logCount("On-demand sync switch re-read after LAN auth recovered: enabled"), 1);
    const auto posts = syncStatePosts(1);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["consoleName"], "A");
    // The domain is registered and the switch reads on, so the post reports it as mounted and
    // carries a root path, where the posts for unmounted consoles have null.
    EXPECT_EQ(posts[0]["mounted"], true);
    EXPECT_TRUE(posts[0]["rootPath"].is_string());

    // A console that is not unread is not read again.
    runOnMain(controller_->recheckOnDemandSyncAfterLanAuth("a"));
    EXPECT_EQ(service_->callCount("getServiceSettings", "a"), 1u);

    // Back online: an admin-disabled console is skipped; another one acts only on "off".
    controller_->adminDisabledConsoleIds = {"a"};
    runOnMain(controller_->recheckOnDemandSyncAfterReconnect("a"));
    // The count has not moved: for an admin-disabled console the check after a reconnect ends
    // before any request.
    EXPECT_EQ(service_->callCount("getServiceSettings", "a"), 1u);
    // Without this the next call would be skipped as well and the "on" answer never tested.
    controller_->adminDisabledConsoleIds.clear();
    runOnMain(controller_->recheckOnDemandSyncAfterReconnect("a"));
    EXPECT_EQ(service_->callCount("getServiceSettings", "a"), 2u);
    EXPECT_TRUE(registered().contains(domainA_.identifier)) << "on: nothing changes";
    service_->script("getServiceSettings", "a", ScriptedOutcome::answering(jsonResponse(200, kSwitchOff)));
    // This time the answer is "off", and the re-read takes the same steps as a run-time
    // switch-off: the domain goes and the console is recorded as admin-disabled.
    runOnMain(controller_->recheckOnDemandSyncAfterReconnect("a"));
    clock_.advance(1s);
    EXPECT_TRUE(clock_.runUntil([&] { return registered().empty(); }));
    EXPECT_EQ(controller_->adminDisabledConsoleIds, std::set<std::string>{"a"});
    // Finished re-reads take their console out of this set, whichever way they ended.
    EXPECT_TRUE(controller_->onDemandSyncRecheckInFlight.empty());
}

}  // namespace
}  // namespace quarn
