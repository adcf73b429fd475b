/*
 * Drives the change poll loop on virtual time against a scripted console and a file provider in
 * the test's environment. A loop asks for the rank to get an anchor, then queries changes from
 * that anchor, moves on to the anchor in each decoded page and signals the domain's working set
 * when something has changed. Tests queue outcomes with script(), start a loop and move time with
 * advance(); once the queue is empty, the defaults park the loop for 20 seconds. They then compare
 * the recorded queries, the signals and the log lines, so the exact wording of the log is part of
 * what is tested.
 */
#include "fileprovider/change_poll_monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/log/quarn_log.hpp"
#include "common/service/quarn_types.hpp"
#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_binding.hpp"
#include "support/environment_fixture.hpp"
#include "support/fake_quarn_service.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using platform::FileProviderDomain;
using platform::FileProviderOperation;
using ::testing::ElementsAre;
using testing::FakeQuarnService;
using ::testing::IsEmpty;
using testing::jsonResponse;
using testing::ScriptedOutcome;

constexpr auto kConsole = "c1";
// Anchors longer than the 12 characters the log keeps of them.
constexpr auto kAnchorA = "run-0001.anchor-AAAA-0001";
// The last 12 characters differ between the three anchors, so shortened log lines such as
// ...or-BBBB-0002 still tell them apart.
constexpr auto kAnchorB = "run-0001.anchor-BBBB-0002";
constexpr auto kAnchorC = "run-0001.anchor-CCCC-0003";

std::string rankBody(const std::string& anchor) {
    return R"({"anchor":")" + anchor + R"(","rank":"1"})";
}

// Builds a page with ids counted from 0: two changes give [{"id":"0"},{"id":"1"}]. A comma goes
// before each element except the first, so no changes give a valid empty list.
std::string pageBody(int changes, bool hasMore, const std::string& anchor, bool reloadQuarns = false) {
    std::string list;
    for (int i = 0; i < changes; ++i) {
        list += (i == 0 ? "" : ",") + std::string(R"({"id":")") + std::to_string(i) + R"("})";
    }
    return R"({"changes":[)" + list + R"(],"hasMore":)" + (hasMore ? "true" : "false") +
           R"(,"reloadQuarns":)" + (reloadQuarns ? "true" : "false") + R"(,"anchor":")" + anchor + R"("})";
}

ScriptedOutcome rank(const std::string& anchor) {
    return ScriptedOutcome::answering(jsonResponse(200, rankBody(anchor)));
}

ScriptedOutcome page(int changes, bool hasMore, const std::string& anchor, bool reloadQuarns = false) {
    return ScriptedOutcome::answering(jsonResponse(200, pageBody(changes, hasMore, anchor, reloadQuarns)));
}

ScriptedOutcome status(int code, std::string body = "{}") {
    return ScriptedOutcome::answering(jsonResponse(code, std::move(body)));
}

// The error text is what sets this apart: a 403 with another error is retried like other failures,
// while this one ends the loop.
ScriptedOutcome serviceDisabled() {
    return status(403, R"({"error":"service_disabled","service":"desktopOnDemandSync"})");
}

// Matches the argument text that the fake service records. waitSeconds=20 is a long poll, and 0
// asks the console to answer at once.
std::string query(const std::string& anchor, int waitSeconds) {
    return "anchor=" + anchor + " limit=100 waitSeconds=" + std::to_string(waitSeconds);
}

// A monitor on an executor of the test's own, bound to the virtual clock, that only the test thread runs:
// every step of a loop happens inside settle() or advance(). Unscripted calls park: the rank request
// answers kAnchorA and the change query waits out the console's 20 seconds with an empty page, so a loop
// never runs without a suspension. The log is written at debug level into the private state folder.
class ChangePollMonitorTest : public testing::EnvironmentTest {
  protected:
    ChangePollMonitorTest() {
        // The monitor was already built by its member initializer, but no loop runs before the
        // first start(), so the virtual clock is in place before a loop can wait on a timer.
        runtime::bindTimerService(context_, clock_.timers());
        common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::debug,
                                     false);
        service_->setDefault("getSyncRank", rank(kAnchorA));
        service_->setDefault("enumerateChanges", page(0, false, kAnchorA).after(20s));
        // The lambda is not a coroutine itself: the report is noted at the call, and the awaitable
        // it returns has nothing left to do.
        monitor_->onServiceDisabled = [this](std::string consoleId) {
            disabledReports_.push_back(consoleId);
            return noWork();
        };
        // signals() goes through the manager of lab_, so the domain has to be added before any
        // test asks for it.
        run(fileProvider_.addDomain(lab_));
        run(fileProvider_.addDomain(lab2_));
    }

    ~ChangePollMonitorTest() override {
        // Ends the loops while the context and the log still exist, so their last steps run here
        // and not during the members' destruction.
        run(monitor_->stopAll());
        common::QuarnLog::shutdown();
    }

    static asio::awaitable<void> noWork() { co_return; }

    // Runs whatever is ready on the test's context and on the clock until a round finds nothing in
    // either, without moving time. restart() is needed because poll() leaves a context that ran
    // out of work stopped, and a later poll() would return at once. The limit on rounds turns a
    // loop that never suspends into a failure instead of a hang.
    void settle() {
        for (int round = 0; round < 10000; ++round) {
            context_.restart();
            if (context_.poll() + clock_.runUntilIdle() == 0) {
                return;
            }
        }
        ADD_FAILURE() << "the loops never settled";
    }

    // Moves virtual time on, settling after every timer that fires.
    void advance(runtime::Duration delta) {
        // Steps from deadline to deadline because a loop arms its next timer from the current
        // time. With retries after 2 s and then 4 s, advance(10s) fires them at 2 s and 6 s; one
        // jump to the end would arm the second only at 10 s.
        const auto target = clock_.timers().now() + delta;
        settle();
        while (const auto next = clock_.timers().nextDeadline()) {
            if (*next > target) {
                break;
            }
            clock_.timers().advanceTo(*next);
            settle();
        }
        // Covers the stretch after the last deadline, so the clock has moved by the full delta
        // even if no timer fired.
        clock_.timers().advanceTo(target);
        settle();
    }

    // Spawns the call on the test's executor, not on the monitor's strand, and lets it finish
    // without moving time; an operation that needed a timer would fail the check. An exception
    // from the call is passed on to the test.
    void run(asio::awaitable<void> call) {
        const auto task = runtime::spawn(context_.get_executor(), std::move(call));
        settle();
        ASSERT_TRUE(task.isFinished());
        if (const auto error = task.error()) {
            std::rethrow_exception(error);
        }
    }

    void start(const FileProviderDomain& domain, const std::string& consoleId = kConsole) {
        run(monitor_->start(consoleId, domain));
    }

    // The arguments of the change queries so far.
    std::vector<std::string> queries() const {
        std::vector<std::string> out;
        for (const auto& call : service_->calls("enumerateChanges")) {
            out.push_back(call.arguments);
        }
        return out;
    }

    // Counts the calls on the manager of lab_ alone; signals for lab2_ do not show here.
    std::size_t signals() {
        return fileProvider_.managerForDomain(lab_)->callsNamed("signalEnumerator").size();
    }

    // The feed's lines from the `from`th on, without their timestamps: "[info] [mainApp] [c1] ChangePoll:
    // ...".
    std::vector<std::string> feedLines(std::size_t from = 0) {
        // Flushed first, so that lines still held by the logger are in the file before it is read.
        common::QuarnLog::flush();
        static const std::regex timestamped(R"(^\S+ \S+ \+0000 (.*ChangePoll: .*)$)");
        std::vector<std::string> lines;
        std::ifstream in(environment_.folders.stateDir() / "orvex-quarn.log");
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            if (std::regex_match(line, match, timestamped)) {
                lines.push_back(match[1].str());
            }
        }
        // Capped at the number of lines, so a start beyond the end gives an empty list and not an
        // iterator out of range.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
        return lines;
    }

    // Those of them that contain `text`.
    std::vector<std::string> feedLinesWith(const std::string& text, std::size_t from = 0) {
        // `from` counts lines of the feed before the text filter, so a size taken from feedLines()
        // can be passed on as it is.
        std::vector<std::string> out;
        for (auto& line : feedLines(from)) {
            if (line.find(text) != std::string::npos) {
                out.push_back(std::move(line));
            }
        }
        return out;
    }

    // Declared before the monitor, whose strand runs on it, and therefore destroyed after it.
    asio::io_context context_{1};
    platform::FileProviderSystem fileProvider_{environment_};
    std::shared_ptr<FakeQuarnService> service_ = std::make_shared<FakeQuarnService>();
    std::shared_ptr<ChangePollMonitor> monitor_ =
        std::make_shared<ChangePollMonitor>(service_, fileProvider_, asio::make_strand(context_));
    // Both domains are used with the same console in the test of replacement, where only the
    // domain tells one start from the other.
    FileProviderDomain lab_{"com.orvex.quarn_c1", "Lab"};
    FileProviderDomain lab2_{"com.orvex.quarn_c1_b", "Lab 2"};
    std::vector<std::string> disabledReports_;
};

TEST_F(ChangePollMonitorTest, AcquiresTheAnchorAndLongPollsWhileNothingChanges) {
    service_->script("enumerateChanges", page(0, false, kAnchorA));
    service_->script("enumerateChanges", page(0, false, kAnchorB));
    start(lab_);

    EXPECT_EQ(service_->callCount("getSyncRank", kConsole), 1u);
    // The two scripted pages answer at once, so all three queries happen within start(). The first
    // page repeats its anchor; the second moves it, and the third query already uses the new one.
    EXPECT_THAT(queries(), ElementsAre(query(kAnchorA, 20), query(kAnchorA, 20), query(kAnchorB, 20)));
    EXPECT_THAT(feedLines(),
                ElementsAre("[info] [mainApp] [c1] ChangePoll: started for Lab (waitSeconds=20, limit=100)",
                            "[info] [mainApp] [c1] ChangePoll: anchor acquired ...or-AAAA-0001",
                            "[debug] [mainApp] [c1] ChangePoll: idle",
                            "[debug] [mainApp] [c1] ChangePoll: idle, anchor moved ...or-AAAA-0001 → "
                            "...or-BBBB-0002"));
    EXPECT_EQ(signals(), 0u);

    // The third query is the console's long poll: nothing more until it answers.
    advance(19s);
    EXPECT_EQ(queries().size(), 3u);
    advance(1s);
    EXPECT_EQ(queries().size(), 4u);
}

TEST_F(ChangePollMonitorTest, PagesWithChangesAreFetchedBackToBackAndSignalledOnceAtTheirEnd) {
    struct Case {
        const char* name;
        ScriptedOutcome first;
        const char* firstLine;
    };
    const std::vector<Case> cases{
        {"three changes with more to come", page(3, true, kAnchorB),
         "[info] [mainApp] [c1] ChangePoll: 3 change(s), reloadQuarns=false, hasMore=true"},
        {"quarns to reload and no change", page(0, true, kAnchorB, true),
         "[info] [mainApp] [c1] ChangePoll: 0 change(s), reloadQuarns=true, hasMore=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one monitor and one log file, so the calls are cleared and the log is
        // read from the position it has reached here.
        service_->clearCalls();
        fileProvider_.managerForDomain(lab_)->clearCalls();
        const auto before = feedLines().size();
        service_->script("enumerateChanges", c.first);
        service_->script("enumerateChanges", page(0, false, kAnchorC));
        start(lab_);

        // hasMore=true makes the next query ask with waitSeconds=0. The signal is held back until
        // the page that says false, which is why two pages bring one signal.
        EXPECT_THAT(queries(), ElementsAre(query(kAnchorA, 20), query(kAnchorB, 0), query(kAnchorC, 20)));
        EXPECT_EQ(signals(), 1u);
        // The two lines left out are the start and the acquired anchor.
        EXPECT_THAT(feedLines(before + 2),
                    ElementsAre(c.firstLine,
                                "[debug] [mainApp] [c1] ChangePoll: idle, anchor moved ...or-BBBB-0002 → "
                                "...or-CCCC-0003",
                                "[info] [mainApp] [c1] ChangePoll: signalled workingSet for Lab"));
        // Without the stop, the next start for the same domain would keep this loop and ask for no
        // new anchor.
        run(monitor_->stop(kConsole));
    }
}

TEST_F(ChangePollMonitorTest, Http400And410ReacquireTheAnchorAtOnceAndSignalAfterTheNextPage) {
    for (const int code : {400, 410}) {
        SCOPED_TRACE(code);
        service_->clearCalls();
        fileProvider_.managerForDomain(lab_)->clearCalls();
        const auto before = feedLines().size();
        service_->script("getSyncRank", rank(kAnchorA));
        service_->script("getSyncRank", rank(kAnchorB));
        service_->script("enumerateChanges", status(code));
        // This page holds no changes, yet a signal follows it: the lost anchor alone is reason
        // enough to have the system look again.
        service_->script("enumerateChanges", page(0, false, kAnchorB));
        start(lab_);

        // No backoff: the new anchor is asked for and used without any time passing.
        EXPECT_EQ(service_->callCount("getSyncRank"), 2u);
        // The first query on the new anchor asks for an immediate answer, so the signal that is
        // due does not wait behind a long poll.
        EXPECT_THAT(queries(), ElementsAre(query(kAnchorA, 20), query(kAnchorB, 0), query(kAnchorB, 20)));
        EXPECT_EQ(signals(), 1u);
        EXPECT_THAT(feedLinesWith("re-acquiring", before),
                    ElementsAre("[warn] [mainApp] [c1] ChangePoll: HTTP " + std::to_string(code) +
                                " for anchor ...or-AAAA-0001 — re-acquiring from /sync/rank"));
        // Leaves out the start, the first anchor and the warning, which is checked on its own
        // above.
        EXPECT_THAT(feedLines(before + 3),
                    ElementsAre("[info] [mainApp] [c1] ChangePoll: anchor acquired ...or-BBBB-0002",
                                "[debug] [mainApp] [c1] ChangePoll: idle",
                                "[info] [mainApp] [c1] ChangePoll: signalled workingSet for Lab"));
        run(monitor_->stop(kConsole));
    }
}

TEST_F(ChangePollMonitorTest, ErrorsBackOffByDoublingUpToAMinuteUntilAPageDecodes) {
    // Rank failures first: a rank answer alone does not reset the backoff, only a page that decoded.
    service_->script("getSyncRank", status(500));
    service_->script("getSyncRank", ScriptedOutcome::failing(common::SDKError(
                                        common::SDKErrorCode::transport, "The console cannot be reached.")));
    service_->script("getSyncRank", status(200, R"({"rank":"1"})"));
    // A 403 that does not say service_disabled counts as an ordinary error and is retried.
    service_->script("getSyncRank", status(403, R"({"error":"forbidden"})"));
    service_->script("getSyncRank", rank(kAnchorA));
    // These continue the same backoff. The four rank failures took 2, 4, 8 and 16 seconds, so the
    // queries go on with 32, then 60 in place of 64, then 60 again.
    for (int i = 0; i < 3; ++i) {
        service_->script("enumerateChanges", status(503));
    }
    service_->script("enumerateChanges", page(0, false, kAnchorA));
    service_->script("enumerateChanges", status(500));
    start(lab_);

    // Each retry waits its whole backoff: not a moment less.
    for (const auto backoff : {2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
        // Counts rank requests and change queries together, because the retries move from the one
        // to the other halfway through.
        const auto calls = service_->calls().size();
        advance(backoff - 1ms);
        EXPECT_EQ(service_->calls().size(), calls);
        advance(1ms);
        EXPECT_GT(service_->calls().size(), calls);
    }
    // The page decoded: the next failure starts again at 2 seconds.
    advance(2s);
    // Three refused queries, the decoded page, the failure right after it and its retry make six.
    EXPECT_EQ(queries().size(), 6u);

    EXPECT_THAT(
        feedLinesWith("retrying"),
        ElementsAre("[warn] [mainApp] [c1] ChangePoll: HTTP 500 — retrying in 2s",
                    "[warn] [mainApp] [c1] ChangePoll: The console cannot be reached. — retrying in 4s",
                    "[warn] [mainApp] [c1] ChangePoll: The rank answer has no 'anchor' that is a text. — "
                    "retrying in 8s",
                    "[warn] [mainApp] [c1] ChangePoll: HTTP 403 — retrying in 16s",
                    "[warn] [mainApp] [c1] ChangePoll: HTTP 503 — retrying in 32s",
                    "[warn] [mainApp] [c1] ChangePoll: HTTP 503 — retrying in 60s",
                    "[warn] [mainApp] [c1] ChangePoll: HTTP 503 — retrying in 60s",
                    "[warn] [mainApp] [c1] ChangePoll: HTTP 500 — retrying in 2s"));
    // A failed query keeps its anchor.
    EXPECT_THAT(queries(), ::testing::Each(query(kAnchorA, 20)));
}

TEST_F(ChangePollMonitorTest, AFailedSignalIsRetriedWithItsOwnDelayWhilePollingGoesOn) {
    fileProvider_.faults().failNext(
        FileProviderOperation::signalEnumerator,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable,
                                        "The system is busy."),
        2);
    service_->script("enumerateChanges", page(2, false, kAnchorB));
    service_->script("enumerateChanges", page(0, false, kAnchorB));
    service_->script("enumerateChanges", page(0, false, kAnchorC));
    service_->script("enumerateChanges", page(1, false, kAnchorC).after(20s));
    start(lab_);
    // The failed signal holds back the next query for its delay of 5 seconds. That query then asks
    // with waitSeconds=0, so the retry of the signal is not stuck behind a long poll.
    EXPECT_EQ(queries().size(), 1u);

    advance(5s);  // the first retry delay; then a query without waiting, and the second failure
    EXPECT_EQ(queries().size(), 2u);
    advance(10s - 1ms);
    EXPECT_EQ(queries().size(), 2u);
    advance(1ms);  // then the signal goes through, and the delay is back to 5 s for the next failure

    // From here the domain has no manager to signal through, which is a failure of another kind
    // with the same retry.
    fileProvider_.faults().withholdManager(lab_.identifier);
    // The signal went through at 15 s and the next query was parked for 20 s, so its page arrives
    // at 35 s. The signal for it then fails, and the fifth query is not due before 40 s.
    advance(20s);
    EXPECT_THAT(queries(), ElementsAre(query(kAnchorA, 20), query(kAnchorB, 0), query(kAnchorB, 0),
                                       query(kAnchorC, 20)));
    EXPECT_THAT(
        feedLinesWith("signal"),
        ElementsAre(
            "[warn] [mainApp] [c1] ChangePoll: signalEnumerator failed for Lab: The system is busy. — "
            "will retry in 5s",
            "[warn] [mainApp] [c1] ChangePoll: signalEnumerator failed for Lab: The system is busy. — "
            "will retry in 10s",
            "[info] [mainApp] [c1] ChangePoll: signalled workingSet for Lab",
            "[warn] [mainApp] [c1] ChangePoll: no NSFileProviderManager for Lab — cannot signal, will "
            "retry in 5s"));
}

TEST_F(ChangePollMonitorTest, APauseHoldsTheLoopFromItsNextCycleUntilResumed) {
    service_->script("enumerateChanges", page(0, false, kAnchorA).after(20s));
    service_->script("enumerateChanges", page(1, false, kAnchorB));
    start(lab_);
    // A console without a loop has nothing to pause, and no line is logged for it.
    run(monitor_->pause("c-without-loop"));
    run(monitor_->resume(kConsole));  // not paused: nothing
    run(monitor_->pause(kConsole));
    // Pausing twice changes nothing: the log has a single paused line at the end.
    run(monitor_->pause(kConsole));

    // The long poll in flight is answered and used; then the loop waits.
    advance(20s);
    EXPECT_EQ(queries().size(), 1u);
    advance(10min);
    EXPECT_EQ(queries().size(), 1u);

    run(monitor_->resume(kConsole));
    // The pause took hold at 20 s, so the checks fall on whole seconds from there. Resuming does
    // not wake the loop early: 999 ms later it has still not looked.
    advance(999ms);
    EXPECT_EQ(queries().size(), 1u);
    advance(1ms);  // the loop looks again every second: it polls, signals, and goes on polling
    // The loop goes on from the anchor it had before the pause, without a new rank request. The
    // page with one change brings the signal, then the next long poll starts from its anchor.
    EXPECT_THAT(queries(), ElementsAre(query(kAnchorA, 20), query(kAnchorA, 20), query(kAnchorB, 20)));
    EXPECT_EQ(signals(), 1u);
    EXPECT_THAT(feedLinesWith("sumed"), ElementsAre("[info] [mainApp] [c1] ChangePoll: resumed"));
    EXPECT_THAT(feedLinesWith("paused"), ElementsAre("[info] [mainApp] [c1] ChangePoll: paused"));
}

TEST_F(ChangePollMonitorTest, AStartForTheSameDomainKeepsTheLoopAndAnotherDomainReplacesIt) {
    start(lab_);
    run(monitor_->pause(kConsole));
    start(lab_);
    advance(1min);
    // A second start for the same domain is not a restart: the anchor is not asked for again, and
    // the pause stays in force.
    EXPECT_EQ(service_->callCount("getSyncRank"), 1u);
    EXPECT_EQ(queries().size(), 1u);  // still paused
    EXPECT_THAT(feedLinesWith("started"),
                ElementsAre("[info] [mainApp] [c1] ChangePoll: started for Lab (waitSeconds=20, limit=100)"));

    // Another domain: the old loop ends, a new one starts at once, and the pause is gone.
    start(lab2_);
    // The second rank request and the second query belong to the new loop, which polls at once
    // although its predecessor was paused.
    EXPECT_EQ(service_->callCount("getSyncRank"), 2u);
    EXPECT_EQ(queries().size(), 2u);
    EXPECT_THAT(feedLinesWith("exited"), ElementsAre("[debug] [mainApp] [c1] ChangePoll: loop exited"));
    EXPECT_THAT(feedLinesWith("started for Lab 2"), ::testing::SizeIs(1));

    // The old loop's end left the new loop's entries alone: it can be paused and is kept by a restart.
    run(monitor_->pause(kConsole));
    start(lab2_);
    // One paused line for each of the two loops; the last start(lab2_) added no started line
    // because it found its loop running.
    EXPECT_THAT(feedLinesWith("paused"), ::testing::SizeIs(2));
    EXPECT_THAT(feedLinesWith("started"), ::testing::SizeIs(2));
}

// Notes `operation` when its caller, on an executor of its own, came back from it still on the monitor's
// strand.
void noteIfOnStrand(const ChangePollMonitor& monitor, const char* operation, std::vector<std::string>& out) {
    // True only while the calling thread is running work of that strand, so it tells where the
    // coroutine resumed after its co_await.
    if (monitor.strand().running_in_this_thread()) {
        out.emplace_back(operation);
    }
}

// A free coroutine with its monitor and domain passed by value, so both live in its frame across
// suspensions. The vector is passed by pointer and has to outlive the call.
asio::awaitable<void> callEveryOperation(std::shared_ptr<ChangePollMonitor> monitor,
                                         FileProviderDomain domain, std::vector<std::string>* onStrandAfter) {
    const std::string consoleId = kConsole;
    co_await monitor->start(consoleId, domain);
    noteIfOnStrand(*monitor, "start", *onStrandAfter);
    co_await monitor->pause(consoleId);
    noteIfOnStrand(*monitor, "pause", *onStrandAfter);
    co_await monitor->resume(consoleId);
    noteIfOnStrand(*monitor, "resume", *onStrandAfter);
    co_await monitor->stop(consoleId);
    noteIfOnStrand(*monitor, "stop", *onStrandAfter);
    co_await monitor->stopAll();
    noteIfOnStrand(*monitor, "stopAll", *onStrandAfter);
}

TEST_F(ChangePollMonitorTest, CallersOnOtherExecutorsResumeOnTheirOwnAfterEachOperation) {
    std::vector<std::string> onStrandAfter;
    run(callEveryOperation(monitor_, lab_, &onStrandAfter));
    EXPECT_THAT(onStrandAfter, IsEmpty());
    // The filter matches both started and stopped. A single stopped line shows that stopAll()
    // found no loop left after stop().
    EXPECT_THAT(feedLinesWith("ChangePoll: st"),
                ElementsAre("[info] [mainApp] [c1] ChangePoll: started for Lab (waitSeconds=20, limit=100)",
                            "[info] [mainApp] [c1] ChangePoll: stopped"));
}

TEST_F(ChangePollMonitorTest, StopEndsTheLoopInFlightAndForgetsIt) {
    start(lab_);
    start(lab2_, "c2");
    run(monitor_->stop(kConsole));
    run(monitor_->stop(kConsole));  // no loop any more: no line
    advance(1min);
    // The long poll would have been answered after 20 seconds and followed by others, so one query
    // after a whole minute shows that the loop is gone.
    EXPECT_EQ(service_->callCount("enumerateChanges", kConsole), 1u);
    EXPECT_THAT(feedLinesWith("[c1] ChangePoll: stopped"), ::testing::SizeIs(1));
    EXPECT_THAT(feedLinesWith("[c1] ChangePoll: loop exited"), ::testing::SizeIs(1));

    // A stopped console starts afresh, with a new anchor.
    start(lab_);
    EXPECT_EQ(service_->callCount("getSyncRank", kConsole), 2u);

    run(monitor_->stopAll());
    // The console c1 appears twice, once from its own stop and once from stopAll(), and c2 once.
    EXPECT_THAT(
        feedLinesWith("ChangePoll: stopped"),
        ElementsAre("[info] [mainApp] [c1] ChangePoll: stopped", "[info] [mainApp] [c1] ChangePoll: stopped",
                    "[info] [mainApp] [c2] ChangePoll: stopped"));
    const auto calls = service_->calls().size();
    advance(5min);
    EXPECT_EQ(service_->calls().size(), calls);
}

TEST_F(ChangePollMonitorTest, TheAdminDisabledAnswerEndsTheLoopAndReportsTheConsoleOnce) {
    struct Case {
        const char* name;
        const char* operation;
    };
    for (const auto& c :
         {Case{"to the rank request", "getSyncRank"}, Case{"to the change query", "enumerateChanges"}}) {
        SCOPED_TRACE(c.name);
        disabledReports_.clear();
        service_->clearCalls();
        const auto before = feedLines().size();
        service_->script(c.operation, serviceDisabled());
        start(lab_);
        // The backoff never exceeds a minute, so five minutes are long enough for a retry to show.
        advance(5min);

        EXPECT_THAT(disabledReports_, ElementsAre(kConsole));
        // Exactly one request of the scripted kind: this answer is final, unlike the errors that
        // back off.
        EXPECT_EQ(service_->callCount(c.operation), 1u);  // no retry
        ASSERT_THAT(feedLines(before), ::testing::Not(IsEmpty()));
        EXPECT_EQ(feedLines(before).back(), "[debug] [mainApp] [c1] ChangePoll: loop exited");
        EXPECT_THAT(
            feedLinesWith("HTTP 403", before),
            ElementsAre("[warn] [mainApp] [c1] ChangePoll: HTTP 403 service_disabled — desktop on-demand "
                        "sync disabled by admin, stopping loop and notifying controller"));

        // The console's entries are gone: nothing to pause or stop, and a start makes a new loop.
        run(monitor_->pause(kConsole));
        // Neither call may log anything, because the loop removed its entries for the console when
        // it ended.
        run(monitor_->stop(kConsole));
        EXPECT_THAT(feedLinesWith("paused", before), IsEmpty());
        EXPECT_THAT(feedLinesWith("stopped", before), IsEmpty());
        service_->clearCalls();
        start(lab_);
        EXPECT_EQ(service_->callCount("getSyncRank"), 1u);
        run(monitor_->stopAll());
    }
}

TEST_F(ChangePollMonitorTest, ALoopEndedByACancellationItDidNotAskForMakesWayForTheNextStart) {
    // The same cancellation comes in two forms, as an error of the service and as the runtime's
    // own exception, and the loop has to end on both.
    const std::vector<ScriptedOutcome> cancellations{
        ScriptedOutcome::failing(
            common::SDKError(common::SDKErrorCode::cancelled, "The request was cancelled.")),
        ScriptedOutcome::failing(runtime::CancellationError()),
    };
    for (const auto& cancellation : cancellations) {
        service_->clearCalls();
        service_->script("enumerateChanges", cancellation);
        start(lab_);
        // A minute is well past the first backoff of 2 seconds, so a retry would have been seen.
        advance(1min);
        EXPECT_EQ(queries().size(), 1u);  // the loop ended, without a retry

        // The same domain again: a new loop, not the dead one kept.
        start(lab_);
        // One rank request came from the loop that died and one from its successor. If the dead
        // loop's entry were still there, this start would have been ignored and the count would be
        // 1.
        EXPECT_EQ(service_->callCount("getSyncRank"), 2u);
        EXPECT_EQ(queries().size(), 2u);
        run(monitor_->stop(kConsole));
    }
    // Two starts for each of the two cancellations.
    EXPECT_THAT(feedLinesWith("started for Lab"), ::testing::SizeIs(4));
    EXPECT_THAT(feedLinesWith("retrying"), IsEmpty());
}

}  // namespace
}  // namespace quarn
