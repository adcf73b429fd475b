/*
 * Checks how the manager moves a console between LAN HTTP and WebRTC, through the log lines, the
 * status row and the calls that reach the fake client. Tests script a probe or enable outcome,
 * start an evaluation with a target list, a path change, a 401 or a reconnect, and settle before
 * they look. Outcomes delayed by virtual time hold an evaluation open so that a second event can
 * land in the middle of it. A scripted outcome serves one call and the default serves the rest,
 * while reading new log lines or clearing calls moves the baseline for the next check.
 */
#include "lan/lan_transport_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/service/quarn_error.hpp"
#include "lan/lan_manager_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using common::LanProbeOutcome;
using common::LANUserToken;
using testing::RecordedCall;
using testing::ScriptedOutcome;
using State = LanTransportStatus::State;
using Target = LanTransportManager::Target;

// Both credentials name one user and differ only in the token, which is enough for a rejected one
// to count as changed.
const LANUserToken kCredential{"lan-user", "lan-token"};
const LANUserToken kRenewed{"lan-user", "renewed-token"};
const std::string kConsole = "console-a";
const std::string kLanURL = "https://192.168.1.20:5001";

// Starts with kConsole holding a credential, connected over the remote transport and shown in a
// row, but not yet a target, so nothing is evaluated until a test sets targets.
class LanTransportManagerTest : public testing::LanManagerTest {
  protected:
    LanTransportManagerTest() {
        setCredential(kConsole, kCredential);
        connect(kConsole);
        showRows({kConsole});
    }

    // kConsole promoted to LAN at kLanURL.
    void promote() {
        setTargets({Target{kConsole, {kLanURL}}});
        ASSERT_EQ(row(kConsole)->state, State::lanHTTP);
        // Dropping the promotion's lines and calls lets a test count from zero: one probe after
        // promote() means one probe since then.
        newLanLines();
        service_->clearCalls();
    }

    // Arguments of the recorded calls of one operation, so a test can check which URLs were used,
    // in which order and how often.
    std::vector<std::string> operations(std::string_view operation) {
        std::vector<std::string> arguments;
        for (const auto& call : service_->calls(operation)) {
            arguments.push_back(call.arguments);
        }
        return arguments;
    }
};

TEST_F(LanTransportManagerTest, PromotionLogsTheLineAndTheStateOnceAndWritesTheRowEveryPass) {
    // This helper settles, so the probe, the enable and the row updates are over when it returns.
    setTargets({Target{kConsole, {kLanURL}}});
    EXPECT_EQ(newLanLines(), (std::vector<std::string>{"[LAN] Promoted to LAN HTTP (" + kLanURL + ")",
                                                       "[LAN] State: LAN · HTTP (" + kLanURL + ")"}));
    EXPECT_EQ(row(kConsole),
              (LanTransportStatus::Row{kConsole, "Console " + kConsole, kLanURL, State::lanHTTP}));
    EXPECT_EQ(operations("enableLan"), std::vector<std::string>{"baseURL=" + kLanURL});

    // The same list again: evaluated again, no client call, no line, the row still written.
    int changes = 0;
    // Watching starts after the first pass, so only the second pass's row changes are counted.
    const auto watch = status_.observe([&] { ++changes; });
    service_->clearCalls();
    setTargets({Target{kConsole, {kLanURL}}});
    EXPECT_TRUE(newLanLines().empty());
    EXPECT_EQ(service_->callCount("enableLan"), 0u);
    EXPECT_EQ(service_->callCount("probe"), 1u);
    EXPECT_EQ(row(kConsole)->state, State::lanHTTP);
    EXPECT_EQ(changes, 2);  // probing…, then LAN · HTTP again
}

TEST_F(LanTransportManagerTest, CandidatesResolveToPrivateIPv4DialURLsOrAreSkippedWithTheirLine) {
    lookup_->answer("nas.local", {"192.168.1.7", ""});
    lookup_->answer("public.example", {"93.184.216.34", ""});
    lookup_->answer("127.1", {"127.0.0.1", ""});
    lookup_->answer("010.0.0.1", {"8.0.0.1", ""});
    struct Case {
        std::string candidate;
        std::optional<std::string> dialURL;
        std::vector<std::string> lines;
        // Hosts expected to reach the lookup; an empty list means the candidate is settled without
        // one.
        std::vector<std::string> asked;
    };
    // A DNS name has at most 253 characters; this host has 254 and is expected to be refused
    // before any lookup.
    const std::string longName = "https://" + std::string(254, 'a');
    const std::vector<Case> cases{
        {"https://10.0.0.5:8443/web", "https://10.0.0.5:8443/web", {}, {}},
        {"https://nas.local:5001/web", "https://192.168.1.7", {}, {"nas.local"}},
        {"https://127.1", "https://127.0.0.1", {}, {"127.1"}},
        {"https://010.0.0.1",
         std::nullopt,
         {"[LAN] DNS 010.0.0.1 → 8.0.0.1 is not a private address — skipping this candidate"},
         {"010.0.0.1"}},
        {"https://8.8.8.8:5001",
         std::nullopt,
         {"[LAN] Candidate 8.8.8.8 is not a private address — skipping"},
         {}},
        {"https://public.example",
         std::nullopt,
         {"[LAN] DNS public.example → 93.184.216.34 is not a private address — skipping this candidate"},
         {"public.example"}},
        {"https://gone.example",
         std::nullopt,
         {"[LAN] DNS gone.example → no answer (no such host) — skipping this candidate"},
         {"gone.example"}},
        {"not a url", std::nullopt, {"[LAN] Unusable candidate base URL: not a url"}, {}},
        {"nas.local", std::nullopt, {"[LAN] Unusable candidate base URL: nas.local"}, {}},
        {"https://[fe80::1]:5001",
         std::nullopt,
         {"[LAN] Unusable candidate base URL: https://[fe80::1]:5001"},
         {}},
        {longName, std::nullopt, {"[LAN] Unusable candidate base URL: " + longName}, {}},
    };
    for (const auto& c : cases) {
        newLanLines();
        // The lookup's list of hosts grows over the cases, so the size taken here marks where this
        // case's hosts begin.
        const auto asked = lookup_->hostsAsked().size();
        service_->clearCalls();
        const auto answer = dialURL(kConsole, {c.candidate});
        EXPECT_EQ(answer, c.dialURL) << c.candidate;
        // After any skip line, each run ends with one summary line: either the candidate with its
        // dial URL, or that no candidate answered.
        auto lines = c.lines;
        lines.push_back(answer ? "[LAN] Dial probe passed (" + c.candidate + ") — dialing with LAN HTTP " +
                                     *answer
                               : "[LAN] Dial probe: no candidate answered — dialing WebRTC only");
        EXPECT_EQ(newLanLines(), lines) << c.candidate;
        const auto hosts = lookup_->hostsAsked();
        EXPECT_EQ(std::vector<std::string>(hosts.begin() + static_cast<std::ptrdiff_t>(asked), hosts.end()),
                  c.asked)
            << c.candidate;
        // Only private addresses are probed, and never without a dial URL.
        EXPECT_EQ(operations("probe"),
                  c.dialURL ? std::vector<std::string>{"baseURL=" + *c.dialURL} : std::vector<std::string>{})
            << c.candidate;
    }
}

TEST_F(LanTransportManagerTest, AFirstPublicAnswerSkipsTheNameAndTheRunGoesOnInOrder) {
    lookup_->answer("first.example", {"93.184.216.34", ""});
    service_->script("probe", ScriptedOutcome::probing(LanProbeOutcome::refused));
    const auto answer = dialURL(kConsole, {"https://first.example", "https://10.0.0.9", "https://10.0.0.10"});
    EXPECT_EQ(answer, "https://10.0.0.10");
    EXPECT_EQ(operations("probe"),
              (std::vector<std::string>{"baseURL=https://10.0.0.9", "baseURL=https://10.0.0.10"}));
}

// Only the first probe of each round goes unanswered; the second gets the default answer, so the
// URL is returned. Cancelling the task must lose neither the second probe nor its answer.
TEST_F(LanTransportManagerTest, AnUnansweredProbeIsRetriedOnceHalfASecondLaterEvenInACancelledTask) {
    for (const bool cancel : {false, true}) {
        service_->clearCalls();
        newLanLines();
        service_->script("probe", ScriptedOutcome::probing(LanProbeOutcome::unanswered));
        std::optional<std::string> answer;
        bool done = false;
        const auto ask = [](std::shared_ptr<LanTransportManager> manager, std::optional<std::string>* out,
                            bool* finished) -> asio::awaitable<void> {
            std::vector<std::string> candidates(1, kLanURL);
            *out = co_await manager->dialURL(kConsole, std::move(candidates));
            *finished = true;
        };
        const auto task = runtime::spawn(clock_.pool().executor(), ask(manager_, &answer, &done));
        // The probe count alone is not enough to wait for: the retry delay must be armed before
        // the clock moves, or the 499 ms would pass before the timer exists.
        waitFor([&] { return service_->callCount("probe") == 1 && clock_.timers().pendingCount() > 0; });
        if (cancel) {
            // The clock stands still in this round, so the second probe can come only if
            // cancelling ends the delay at once.
            task.cancel();
        } else {
            // Still one probe at 499 ms and a second at 500 ms pins the delay to exactly half a
            // second.
            clock_.advance(499ms);
            EXPECT_EQ(service_->callCount("probe"), 1u);
            clock_.advance(1ms);
        }
        waitFor([&] { return done; });
        EXPECT_EQ(service_->callCount("probe"), 2u) << cancel;
        EXPECT_EQ(answer, kLanURL) << cancel;
        const auto lines = newLanLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "[LAN] Probe " + kLanURL + " unanswered (attempt 1/2) — retrying");
    }
}

// Both halves give no URL and no probe, but only the blocked credential leaves a line; having no
// credential at all is silent in a dial.
TEST_F(LanTransportManagerTest, DialHookAnswersWithoutProbingWhenThereIsNoCredentialOrItIsBlocked) {
    setCredential(kConsole, std::nullopt);
    EXPECT_EQ(dialURL(kConsole, {kLanURL}), std::nullopt);
    EXPECT_TRUE(newLanLines().empty());
    EXPECT_EQ(service_->callCount("probe"), 0u);

    setCredential(kConsole, kCredential);
    // A 401 counts only for a console on LAN, hence the promotion first. It also clears the calls,
    // so the zero at the end covers just what comes after.
    promote();
    run(manager_->handleUnauthorized(kConsole));
    settle();
    newLanLines();
    EXPECT_EQ(dialURL(kConsole, {kLanURL}), std::nullopt);
    EXPECT_EQ(
        newLanLines(),
        std::vector<std::string>{
            "[LAN] Dial probe skipped: the console rejected this LAN credential — dialing WebRTC only"});
    EXPECT_EQ(service_->callCount("probe"), 0u);
}

TEST_F(LanTransportManagerTest, ReconnectNamesTheLastDialsCandidateOnlyForTheURLThatDialGave) {
    lookup_->answer("nas.local", {"192.168.1.7", ""});
    ASSERT_EQ(dialURL(kConsole, {"https://nas.local:5001"}), "https://192.168.1.7");
    newLanLines();
    std::string dialled = "https://192.168.1.7";
    // The URL is a by-value parameter, so the coroutine owns its copy. The provider reads dialled
    // anew at each connect, which lets the test change it further down.
    const auto answer = [](std::string url) -> asio::awaitable<std::optional<std::string>> { co_return url; };
    service_->lanDialURLProvider = [&dialled, answer](std::string) { return answer(dialled); };
    // The client dialled what the hook gave.
    run(service_->connect(kConsole, "token"));
    run(manager_->consoleReconnected(kConsole));
    EXPECT_EQ(newLanLines(), std::vector<std::string>{"[LAN] State: LAN · HTTP (https://nas.local:5001 → "
                                                      "https://192.168.1.7) — dialed with LAN HTTP"});
    EXPECT_EQ(row(kConsole)->candidateURL, "https://nas.local:5001 → https://192.168.1.7");
    EXPECT_EQ(row(kConsole)->state, State::lanHTTP);
    // The connection is already on LAN when the reconnect is reported, so the manager adopts that
    // state without an enable.
    EXPECT_EQ(service_->callCount("enableLan"), 0u);

    // The client reconnects at a URL of its own: the last dial's candidate does not belong to it.
    dialled = "https://10.0.0.8:5001";
    run(service_->connect(kConsole, "token"));
    run(manager_->consoleReconnected(kConsole));
    EXPECT_EQ(newLanLines(), std::vector<std::string>{
                                 "[LAN] State: LAN · HTTP (https://10.0.0.8:5001) — dialed with LAN HTTP"});
    EXPECT_EQ(row(kConsole)->candidateURL, "https://10.0.0.8:5001");
    EXPECT_EQ(row(kConsole)->state, State::lanHTTP);
}

TEST_F(LanTransportManagerTest, WebRTCOnlyReconnectResetsLanStateAndEvaluatesAgain) {
    promote();
    run(service_->connect(kConsole, "token"));  // over the remote transport: no dial URL
    service_->clearCalls();
    run(manager_->consoleReconnected(kConsole));
    settle();
    EXPECT_EQ(
        newLanLines(),
        (std::vector<std::string>{
            "[LAN] SDK console reconnected (WebRTC-only) — LAN HTTP state reset — re-probing",
            "[LAN] Promoted to LAN HTTP (" + kLanURL + ")", "[LAN] State: LAN · HTTP (" + kLanURL + ")"}));
    // The replaced connection took its LAN state with it, so there is nothing to disable; the
    // console only has to be probed and enabled afresh.
    EXPECT_EQ(service_->callCount("disableLan"), 0u);
    EXPECT_EQ(service_->callCount("enableLan"), 1u);
}

TEST_F(LanTransportManagerTest, TriggersDuringAnEvaluationAreDroppedButAWebRTCOnlyReconnectRunsOnceMore) {
    // The enable stays open for 1 s of virtual time, which keeps the console's evaluation running
    // while the two triggers arrive.
    service_->script("enableLan", ScriptedOutcome::enablingLan(kCredential).after(1s));
    run(manager_->setTargets({Target{kConsole, {kLanURL}}}));
    waitFor([&] { return service_->callCount("enableLan") == 1; });
    monitor_->deliver();  // a path change: dropped, the console's evaluation runs
    settle();
    EXPECT_EQ(service_->callCount("probe"), 1u);

    // A WebRTC-only reconnect during enableLan: the promotion is discarded and the console evaluated again.
    run(manager_->consoleReconnected(kConsole));
    clock_.advance(1s);
    waitFor([&] { return service_->callCount("enableLan") == 2; });
    settle();
    // The path change is logged although it was dropped for this console. The first enable's
    // result belongs to the connection that was replaced, so it brings no promotion line; only the
    // second enable does.
    const auto lines = newLanLines();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[LAN] Network path changed — re-evaluating all consoles",
                         "[LAN] SDK console reconnected (WebRTC-only) — re-probing",
                         "[LAN] Console reconnected during enable — discarding this promotion, re-probing",
                         "[LAN] Promoted to LAN HTTP (" + kLanURL + ")",
                         "[LAN] State: LAN · HTTP (" + kLanURL + ")",
                     }));
    EXPECT_EQ(service_->callCount("probe"), 2u);
}

TEST_F(LanTransportManagerTest, ACredentialRejectedWhileItsProbeRunsKeepsTheConsoleOffLan) {
    promote();
    // One delayed answer leaves a gap between the credential check before the probe and the
    // decision after it.
    service_->script("probe", ScriptedOutcome::probing(LanProbeOutcome::answered).after(1s));
    monitor_->deliver();
    waitFor([&] { return service_->callCount("probe") == 1; });
    // The console rejects the credential while the evaluation's probe waits for its answer.
    run(manager_->handleUnauthorized(kConsole));
    settle();
    ASSERT_EQ(service_->callCount("disableLan"), 1u);
    newLanLines();
    // The answer now arrives when the credential is already blocked, so it has to be checked once
    // more between the probe and the enable. Relying on the earlier check would put the rejected
    // credential back in use during its cooldown.
    clock_.advance(1s);
    settle();
    EXPECT_EQ(service_->callCount("enableLan"), 0u) << "the probe's hit does not bring the credential back";
    EXPECT_TRUE(newLanLines().empty());
    EXPECT_EQ(row(kConsole)->state, State::wanWebRTC);
    // The row leaves LAN but goes on showing the URL.
    EXPECT_EQ(row(kConsole)->candidateURL, kLanURL);
}

// The disable has to follow the pending enable. Sent before it, the enable could still take effect
// afterwards and leave a console on LAN that is no longer a target, with no evaluation to take it
// off.
TEST_F(LanTransportManagerTest, AConsoleDroppedWhileLanIsBeingEnabledIsTakenOffLan) {
    service_->script("enableLan", ScriptedOutcome::enablingLan(kCredential).after(1s));
    run(manager_->setTargets({Target{kConsole, {kLanURL}}}));
    waitFor([&] { return service_->callCount("enableLan") == 1; });
    setTargets({});
    clock_.advance(1s);
    waitFor([&] { return service_->callCount("disableLan") == 1; });
    settle();
    EXPECT_TRUE(newLanLines().empty());  // neither "Promoted" nor a state line
    const auto calls = service_->calls();
    std::vector<std::string> lanCalls;
    for (const auto& call : calls) {
        if (call.operation == "enableLan" || call.operation == "disableLan") {
            lanCalls.push_back(call.operation);
        }
    }
    EXPECT_EQ(lanCalls, (std::vector<std::string>{"enableLan", "disableLan"}));
    EXPECT_EQ(row(kConsole)->state, State::wanWebRTC);
    // Untracked: a path change evaluates nothing.
    service_->clearCalls();
    monitor_->deliver();
    settle();
    EXPECT_EQ(service_->callCount("probe"), 0u);
}

// The first evaluation ends in the credential provider, before any probe. A trigger for a console
// whose evaluation still counts as running is dropped, so the second list reaches its probe only
// if the exception also cleared that mark.
TEST_F(LanTransportManagerTest, AThrowingEvaluationFreesItsEntry) {
    int calls = 0;
    service_->lanCredentialProvider = [&calls](const std::string&) -> std::optional<LANUserToken> {
        if (++calls == 1) {
            throw std::runtime_error("keychain gone");
        }
        return kCredential;
    };
    setTargets({Target{kConsole, {kLanURL}}});
    EXPECT_EQ(service_->callCount("probe"), 0u);
    setTargets({Target{kConsole, {kLanURL}}});
    EXPECT_EQ(service_->callCount("probe"), 1u);
    EXPECT_EQ(row(kConsole)->state, State::lanHTTP);
}

TEST_F(LanTransportManagerTest, PollEvery30SecondsStopsWithAnEmptyListAndRestartsWithTheNext) {
    setTargets({Target{kConsole, {kLanURL}}});
    EXPECT_EQ(service_->callCount("probe"), 1u);
    // 29 s and then 1 s bracket the 30 s period: probe 1 comes from setting the list and probe 2
    // from the poll.
    clock_.advance(29s);
    settle();
    EXPECT_EQ(service_->callCount("probe"), 1u);
    clock_.advance(1s);
    waitFor([&] { return service_->callCount("probe") == 2; });

    setTargets({});
    EXPECT_EQ(service_->callCount("disableLan"), 1u);
    EXPECT_EQ(row(kConsole)->state, State::wanWebRTC);
    // Two full periods with an empty list add no probe, so the count stays at 2.
    clock_.advance(60s);
    settle();
    EXPECT_EQ(service_->callCount("probe"), 2u);
    monitor_->deliver();  // the monitor runs on; nothing to evaluate
    settle();
    EXPECT_EQ(service_->callCount("probe"), 2u);
    EXPECT_EQ(monitor_->startCount(), 1);

    // The new list is evaluated at once, giving probe 3, and the poll gives probe 4 after 30 s
    // more.
    setTargets({Target{kConsole, {kLanURL}}});
    EXPECT_EQ(service_->callCount("probe"), 3u);
    clock_.advance(30s);
    waitFor([&] { return service_->callCount("probe") == 4; });
}

// Download bytes excuse a timeout but not a refusal, which demotes the console in spite of them.
// Keeping LAN writes no state line, since the state has not changed, while both demotions write
// one.
TEST_F(LanTransportManagerTest, ARunWithoutAHitKeepsLanOnlyAfterTimeoutsWithDownloadBytes) {
    struct Case {
        const char* name;
        std::uint8_t outcome;
        bool downloadBytes;
        std::vector<std::string> lines;
        State state;
    };
    const std::vector<Case> cases{
        {"timeouts with bytes",
         LanProbeOutcome::unanswered,
         true,
         {"[LAN] Probe " + kLanURL + " unanswered (attempt 1/2) — retrying",
          "[LAN] Probes timed out but download bytes flowed within 30 s — keeping LAN HTTP"},
         State::lanHTTP},
        {"timeouts without bytes",
         LanProbeOutcome::unanswered,
         false,
         {"[LAN] Probe " + kLanURL + " unanswered (attempt 1/2) — retrying",
          "[LAN] All candidates failed — demoting to WebRTC", "[LAN] State: WAN · WebRTC (" + kLanURL + ")"},
         State::wanWebRTC},
        {"refused with bytes",
         LanProbeOutcome::refused,
         true,
         {"[LAN] All candidates failed — demoting to WebRTC", "[LAN] State: WAN · WebRTC (" + kLanURL + ")"},
         State::wanWebRTC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty list takes the console off LAN, so each case begins with a fresh promotion
        // whatever the case before left behind.
        setTargets({});
        setTargets({Target{kConsole, {kLanURL}}});
        ASSERT_EQ(row(kConsole)->state, State::lanHTTP);
        newLanLines();
        service_->setHadDownloadBytes(kConsole, c.downloadBytes);
        // A default and not a script, because an unanswered probe is tried twice and both attempts
        // have to fail. It is set back at the end of the loop, or the next case could not be
        // promoted.
        service_->setDefault("probe", ScriptedOutcome::probing(c.outcome));
        monitor_->deliver();
        if (c.outcome == LanProbeOutcome::unanswered) {
            // The 30 s poll already holds one timer here, so more than one means that the retry
            // delay is armed and the clock may move.
            waitFor([&] { return clock_.timers().pendingCount() > 1; });
            clock_.advance(500ms);
        }
        waitFor([&] { return row(kConsole)->state == c.state; });
        settle();
        auto lines = newLanLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "[LAN] Network path changed — re-evaluating all consoles");
        // The path-change line is the same in each case, so it is checked once and removed before
        // the rest is compared.
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.lines);
        service_->setDefault("probe", ScriptedOutcome::probing(LanProbeOutcome::answered));
    }
}

TEST_F(LanTransportManagerTest, RejectedCredentialDemotesThenRecoversAfterDisableAndBlocksUntilTheCooldown) {
    promote();
    run(manager_->handleUnauthorized(kConsole));
    settle();
    EXPECT_EQ(newLanLines(),
              std::vector<std::string>{
                  "[LAN] HTTP 401 on LAN — the console rejected the LAN credential; demoting to "
                  "WebRTC until OVX delivers a new one (retry in 15 min)"});
    EXPECT_EQ(service_->callCount("disableLan"), 1u);
    EXPECT_EQ(recovered(), std::vector<std::string>{kConsole});
    EXPECT_EQ(row(kConsole)->state, State::wanWebRTC);

    // A second 401 for a console off LAN: nothing.
    run(manager_->handleUnauthorized(kConsole));
    settle();
    EXPECT_TRUE(newLanLines().empty());

    // Blocked: evaluations end at the credential check.
    monitor_->deliver();
    settle();
    EXPECT_EQ(service_->callCount("probe"), 0u);
    // At 14 min 59 s the block still holds; one more second makes exactly 15 min, when the same
    // credential may be tried again. The 30 s poll falls due many times in between, and those
    // passes add no probe either.
    clock_.advance(14min + 59s);
    monitor_->deliver();
    settle();
    EXPECT_EQ(service_->callCount("probe"), 0u);
    clock_.advance(1s);
    monitor_->deliver();
    waitFor([&] { return service_->callCount("enableLan") == 1; });
    settle();
    const auto lines = newLanLines();
    // Path changes have written lines of their own by now, so the expected ones are picked from
    // the end: the retry third from last, the promotion second from last.
    ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[lines.size() - 3], "[LAN] Retrying the LAN credential the console rejected 15 min ago");
    EXPECT_EQ(lines[lines.size() - 2], "[LAN] Promoted to LAN HTTP (" + kLanURL + ")");
    EXPECT_EQ(recovered().size(), 1u);  // cooldownOver does not call onAuthRecovered
}

// A different credential lifts the block at once; the clock is not advanced at all. Recovery is
// reported twice in total: once after the rejection took the console off LAN, and once more when
// the renewed credential is promoted.
TEST_F(LanTransportManagerTest, ARenewedCredentialAfterARejectionPromotesAndRecovers) {
    promote();
    run(manager_->handleUnauthorized(kConsole));
    settle();
    ASSERT_EQ(recovered().size(), 1u);
    setCredential(kConsole, kRenewed);
    service_->script("enableLan", ScriptedOutcome::enablingLan(kRenewed));
    newLanLines();
    monitor_->deliver();
    waitFor([&] { return row(kConsole)->state == State::lanHTTP; });
    settle();
    EXPECT_EQ(
        newLanLines(),
        (std::vector<std::string>{
            "[LAN] Network path changed — re-evaluating all consoles",
            "[LAN] LAN credential changed since the console rejected it — LAN HTTP allowed again",
            "[LAN] Promoted to LAN HTTP (" + kLanURL + ")", "[LAN] State: LAN · HTTP (" + kLanURL + ")"}));
    EXPECT_EQ(recovered().size(), 2u);
}

// The 401 concerns the old token while the provider already hands out a new one. The manager
// therefore enables again at the same URL instead of demoting, so there is no disableLan and still
// one recovery.
TEST_F(LanTransportManagerTest, A401WithANewerCredentialReenablesAtTheSameURL) {
    promote();
    setCredential(kConsole, kRenewed);
    service_->script("enableLan", ScriptedOutcome::enablingLan(kRenewed));
    run(manager_->handleUnauthorized(kConsole));
    settle();
    EXPECT_EQ(newLanLines(),
              (std::vector<std::string>{
                  "[LAN] HTTP 401 on LAN — the keychain has a newer LAN credential, re-enabling",
                  "[LAN] LAN credential rotated — re-enabled LAN HTTP (" + kLanURL + ")"}));
    EXPECT_EQ(service_->callCount("disableLan"), 0u);
    EXPECT_EQ(recovered(), std::vector<std::string>{kConsole});
}

// The one scripted failure hits the move from kLanURL to 10.0.0.7. State and URL stay as they
// were, because showing the new URL would name an address the client never switched to.
TEST_F(LanTransportManagerTest, AFailedEnableKeepsTheLanStateAndTheShownURL) {
    promote();
    service_->script("enableLan",
                     ScriptedOutcome::failing(common::SDKError(common::SDKErrorCode::transport, "refused")));
    setTargets({Target{kConsole, {"https://10.0.0.7"}}});
    EXPECT_EQ(newLanLines(), std::vector<std::string>{"[LAN] Probe passed but enable failed: refused"});
    EXPECT_EQ(row(kConsole)->state, State::lanHTTP);
    EXPECT_EQ(row(kConsole)->candidateURL, kLanURL);
    // Still on LAN at the old URL: the next pass re-dials to the new one.
    setTargets({Target{kConsole, {"https://10.0.0.7"}}});
    // The second enable gets the default outcome. The line names the old and the new URL and
    // speaks of no promotion, since the console was on LAN all along.
    EXPECT_EQ(newLanLines(),
              std::vector<std::string>{"[LAN] Re-dialed LAN HTTP: " + kLanURL + " → https://10.0.0.7"});
}

// Only kConsole was connected by the fixture, so console-b counts as offline. It has no candidates
// either, which leaves the brackets in its state line empty.
TEST_F(LanTransportManagerTest, OffLanStateLineNamesWhetherTheConsoleIsConnected) {
    const std::string offline = "console-b";
    setCredential(offline, kCredential);
    showRows({kConsole, offline});
    service_->setDefault("probe", ScriptedOutcome::probing(LanProbeOutcome::refused));
    setTargets({Target{kConsole, {kLanURL, "https://10.0.0.2"}}, Target{offline, {}}});
    // The state lines are searched for and not compared as a list, so the test does not depend on
    // which console's evaluation ends first.
    const auto lines = newLanLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[LAN] State: WAN · WebRTC (" + kLanURL + ", https://10.0.0.2)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[LAN] State: OFFLINE · console not connected ()"),
              lines.end());
    EXPECT_EQ(row(kConsole)->state, State::wanWebRTC);
    EXPECT_EQ(row(offline)->state, State::connectFailed);
    // Unchanged on-LAN values: the next pass writes no state line.
    setTargets({Target{kConsole, {kLanURL, "https://10.0.0.2"}}, Target{offline, {}}});
    EXPECT_TRUE(newLanLines().empty());
}

// With the credential gone, the next pass takes the console off LAN although a probe of its URL
// would still be answered. The line gives the reason, and no separate state line follows it.
TEST_F(LanTransportManagerTest, NoCredentialDemotesWithItsLine) {
    promote();
    setCredential(kConsole, std::nullopt);
    setTargets({Target{kConsole, {kLanURL}}});
    EXPECT_EQ(newLanLines(), std::vector<std::string>{"[LAN] No LAN credential — staying on WebRTC"});
    EXPECT_EQ(service_->callCount("disableLan"), 1u);
    EXPECT_EQ(row(kConsole)->state, State::wanWebRTC);
}

TEST_F(LanTransportManagerTest, TwoTargetsWithOneIdUseTheLaterAndTargetsAreReadableAnywhere) {
    setTargets({Target{kConsole, {"https://10.0.0.1"}}, Target{kConsole, {kLanURL}}});
    EXPECT_EQ(manager_->targets(), (std::vector<Target>{Target{kConsole, {kLanURL}}}));
    EXPECT_EQ(operations("probe"), std::vector<std::string>{"baseURL=" + kLanURL});
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Here kConsole has a credential and a row but no connection at the start, so each test chooses
// whether it is dialled on LAN, held over the relay or not connected at all.
class LanReconnectTest : public testing::LanManagerTest {
  protected:
    LanReconnectTest() {
        setCredential(kConsole, kCredential);
        showRows({kConsole});
    }

    // The client holds the console, dialled at `dialURL` (none: over the relay), and reports the reconnect.
    void reconnect(std::optional<std::string> dialURL) {
        // This lambda is a coroutine that captures dialURL, so its closure has to outlive the
        // coroutine. The service keeps the closure until the next call replaces it, and by then
        // the connect has ended.
        service_->lanDialURLProvider = [dialURL](std::string) -> asio::awaitable<std::optional<std::string>> {
            co_return dialURL;
        };
        run(service_->connect(kConsole, "token"));
        run(manager_->consoleReconnected(kConsole));
        settle();
    }
};

// The steps build on one another: each starts from the state the one before left, with no reset in
// between.
TEST_F(LanReconnectTest, AReconnectNoticeAdoptsReplacesOrResetsTheConsolesLanState) {
    // A dial URL that no dial probe gave: shown alone.
    reconnect("https://10.0.0.8:5001");
    EXPECT_EQ(newLanLines(), std::vector<std::string>{
                                 "[LAN] State: LAN · HTTP (https://10.0.0.8:5001) — dialed with LAN HTTP"});
    EXPECT_EQ(row(kConsole)->candidateURL, "https://10.0.0.8:5001");

    // Already on LAN, now at other URLs: replaced, and the state line written again.
    reconnect("https://10.0.0.9:5001");
    EXPECT_EQ(newLanLines(), std::vector<std::string>{
                                 "[LAN] State: LAN · HTTP (https://10.0.0.9:5001) — dialed with LAN HTTP"});
    EXPECT_EQ(row(kConsole)->candidateURL, "https://10.0.0.9:5001");
    EXPECT_EQ(service_->callCount("enableLan"), 0u);

    // Over the relay, not a target: nothing but the count.
    service_->clearCalls();
    reconnect(std::nullopt);
    EXPECT_TRUE(newLanLines().empty());
    // The row still says LAN although the client is now on the relay: a console that is no target
    // gets neither a reset nor an evaluation.
    EXPECT_EQ(row(kConsole)->state, State::lanHTTP);

    // Over the relay, a target that is not on LAN: the line without the reset, no row change, an evaluation.
    service_->setDefault("probe", ScriptedOutcome::probing(LanProbeOutcome::refused));
    setTargets({Target{kConsole, {kLanURL}}});  // evaluated: not a hit, so taken off LAN
    newLanLines();
    service_->clearCalls();
    int changes = 0;
    const auto watch = status_.observe([&] { ++changes; });
    // Reported directly and not through reconnect(), since the client already holds the console
    // over the relay from the step before.
    run(manager_->consoleReconnected(kConsole));
    settle();
    const auto lines = newLanLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[LAN] SDK console reconnected (WebRTC-only) — re-probing");
    EXPECT_EQ(service_->callCount("probe"), 1u);
    EXPECT_EQ(changes, 2) << "only the evaluation's probing… and its end";
}

TEST_F(LanReconnectTest, ADialProbeWhoseCredentialIsRejectedMeanwhileAnswersNothingWithoutALine) {
    connect(kConsole);
    setTargets({Target{kConsole, {kLanURL}}});
    ASSERT_EQ(row(kConsole)->state, State::lanHTTP);
    service_->script("probe", ScriptedOutcome::probing(LanProbeOutcome::answered).after(1s));
    // A preset text shows that the empty answer was really written; an untouched variable would
    // still hold it.
    std::optional<std::string> answer = "unset";
    bool done = false;
    const auto ask = [](std::shared_ptr<LanTransportManager> manager, std::optional<std::string>* out,
                        bool* finished) -> asio::awaitable<void> {
        std::vector<std::string> candidates(1, kLanURL);
        *out = co_await manager->dialURL(kConsole, std::move(candidates));
        *finished = true;
    };
    runtime::spawn(clock_.pool().executor(), ask(manager_, &answer, &done));
    // Probe 1 came from the evaluation behind setTargets, so a count of 2 means that the dial's
    // own probe is waiting for its answer.
    waitFor([&] { return service_->callCount("probe") == 2; });
    run(manager_->handleUnauthorized(kConsole));
    // Removes the lines written up to the 401, so the check at the end sees only what is logged
    // once the probe's answer is due.
    newLanLines();
    clock_.advance(1s);
    waitFor([&] { return done; });
    EXPECT_EQ(answer, std::nullopt);
    const auto lines = newLanLines();
    // Only dial lines are ruled out, as other work may log here. The probe did pass, but with a
    // credential that is now blocked, so neither the passed line nor the no-answer line may
    // appear.
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Dial probe") != std::string::npos;
    })) << ::testing::PrintToString(lines);
}

TEST_F(LanReconnectTest, ADialProbeCancelledBetweenCandidatesProbesNoMore) {
    service_->script("probe", ScriptedOutcome::probing(LanProbeOutcome::refused).after(1s));
    bool done = false;
    std::optional<std::string> answer = "unset";
    const auto ask = [](std::shared_ptr<LanTransportManager> manager, std::optional<std::string>* out,
                        bool* finished) -> asio::awaitable<void> {
        std::vector<std::string> candidates{"https://10.0.0.1", "https://10.0.0.2"};
        *out = co_await manager->dialURL(kConsole, std::move(candidates));
        *finished = true;
    };
    const auto task = runtime::spawn(clock_.pool().executor(), ask(manager_, &answer, &done));
    waitFor([&] { return service_->callCount("probe") == 1; });
    task.cancel();
    waitFor([&] { return done; });
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(service_->callCount("probe"), 1u);
}

}  // namespace
}  // namespace quarn
