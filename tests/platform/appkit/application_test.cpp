/*
 * Drives an Application through launch, termination and key events and compares what happened with
 * a trace of strings. The delegate, the activation observer, the exit function and the test jobs
 * append to one shared vector, so a test checks the order across them as well as the content.
 * Terminate requests are mostly made from jobs of the main loop; after a terminateLater answer,
 * terminate() waits in the loop's modal mode until a queued job replies or another request ends
 * the process. The injected exit function returns, so code after terminate() goes on running and
 * appears in the trace.
 */
#include "platform/appkit/application.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.hpp"
#include "runtime/main_loop.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::platform {
namespace {

using runtime::RunLoopMode;
using runtime::RunLoopModes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A delegate that records each call and answers terminate requests from a script.
class ScriptedDelegate : public ApplicationDelegate {
  public:
    // Keeps a reference, so the vector has to outlive the delegate.
    explicit ScriptedDelegate(std::vector<std::string>& trace) : trace_(trace) {}

    void applicationDidFinishLaunching() override {
        trace_.push_back("didFinishLaunching");
        if (onDidFinishLaunching) {
            onDidFinishLaunching();
        }
    }
    TerminateReply applicationShouldTerminate() override {
        trace_.push_back("shouldTerminate");
        // The last answer is read but not removed, so the queue does not run dry through use. With
        // later and now scripted, the calls return later, now, now and so on. A test must leave at
        // least one answer in it, because back() on an empty deque is undefined.
        const TerminateReply answer = answers.size() > 1 ? answers.front() : answers.back();
        if (answers.size() > 1) {
            answers.pop_front();
        }
        return answer;
    }
    void applicationWillTerminate() override {
        trace_.push_back("willTerminate");
        if (onWillTerminate) {
            onWillTerminate();
        }
    }
    bool applicationShouldTerminateAfterLastWindowClosed() override { return terminateAfterLastWindowClosed; }

    std::function<void()> onDidFinishLaunching;
    std::function<void()> onWillTerminate;
    // Answered in turn; the last answer repeats.
    std::deque<TerminateReply> answers{TerminateReply::terminateNow};
    bool terminateAfterLastWindowClosed = false;

  private:
    std::vector<std::string>& trace_;
};

class ApplicationTest : public testing::ManualClockTest {
  protected:
    ApplicationTest() {
        // The delegate is shared with the fixture, so a test can change its script after this
        // point, or drop it altogether.
        app_.setDelegate(delegate_);
        center_.addObserver(std::string(applicationDidBecomeActiveNotification),
                            [this](const Notification&) { trace_.push_back("didBecomeActive"); });
    }

    runtime::MainLoop& loop() { return clock_.loop(); }

    // Runs `job` as a job of the main loop, the way terminate requests arrive, and all it queues.
    void runJob(std::function<void()> job) {
        loop().post(std::move(job));
        clock_.runUntilIdle();
    }

    // Queues the delegate's late answer, as the exit work does when it ends.
    void replyLater(bool reply) {
        // `reply` is captured by value, since the job runs after this method has returned.
        loop().post([this, reply] {
            // The mode is read when the reply is delivered, not when it is queued, so the trace
            // shows whether terminate() was still waiting at that moment.
            const bool modal = loop().currentMode() == RunLoopMode::modal;
            trace_.push_back(std::string("reply ") + (reply ? "true" : "false") + (modal ? " in modal" : ""));
            app_.replyToApplicationShouldTerminate(reply);
        });
    }

    // Declared first because the delegate and the exit function below refer to it. Members are
    // destroyed in reverse order, so it outlives both.
    std::vector<std::string> trace_;
    NotificationCenter center_;
    std::shared_ptr<ScriptedDelegate> delegate_ = std::make_shared<ScriptedDelegate>(trace_);
    Application app_{clock_.loop(), center_,
                     [this](int status) { trace_.push_back("exit " + std::to_string(status)); }};
};

TEST_F(ApplicationTest, LaunchesFromTheRunningLoopThenBecomesActive) {
    std::optional<std::size_t> depthAtLaunch;
    delegate_->onDidFinishLaunching = [&] { depthAtLaunch = loop().nestingDepth(); };
    // Becoming active queues the terminate request that stops the loop and lets run() return.
    center_.addObserver(std::string(applicationDidBecomeActiveNotification),
                        [this](const Notification&) { loop().post([this] { app_.terminate(); }); });
    loop().post([this] { trace_.push_back("queued before run"); });
    // Posting runs nothing by itself. The job waits for run() and is then taken ahead of the
    // launch, which shows that launching is itself work of the running loop.
    EXPECT_THAT(trace_, IsEmpty());

    app_.run();

    EXPECT_THAT(trace_, ElementsAre("queued before run", "didFinishLaunching", "didBecomeActive",
                                    "shouldTerminate", "willTerminate", "exit 0"));
    EXPECT_EQ(depthAtLaunch, 1u);  // inside run(), not before it
    EXPECT_TRUE(app_.hasExited());
}

// One answer of the delegate with its expected outcome. `lateReply` is the reply to queue, empty
// where none is sent. `terminating` is the expected final state of three things at once:
// isTerminating, hasExited and the loop being stopped.
struct TerminateCase {
    const char* name;
    TerminateReply answer;
    std::optional<bool> lateReply;
    std::vector<std::string> trace;
    bool terminating;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name in failure
// messages, instead of dumping the bytes of the struct.
void PrintTo(const TerminateCase& c, std::ostream* os) {
    *os << c.name;
}

class ApplicationTerminateTest : public ApplicationTest,
                                 public ::testing::WithParamInterface<TerminateCase> {};

TEST_P(ApplicationTerminateTest, FollowsTheDelegatesAnswer) {
    const TerminateCase& c = GetParam();
    delegate_->answers = {c.answer};

    runJob([this, &c] {
        if (c.lateReply) {
            // Queued before the request, because after a terminateLater answer terminate() does
            // not return until a reply has arrived.
            replyLater(*c.lateReply);
        }
        app_.terminate();
        // Marks where control comes back to the caller. In the laterThenTrue case it follows "exit
        // 0", so the wait, the reply and the exit all took place inside the terminate() call.
        trace_.push_back("terminate returned");
    });

    EXPECT_THAT(trace_, ElementsAreArray(c.trace));
    EXPECT_EQ(app_.isTerminating(), c.terminating);
    EXPECT_EQ(app_.hasExited(), c.terminating);
    EXPECT_EQ(loop().isStopped(), c.terminating);
}

// The two terminateLater cases part at the reply: true goes on to willTerminate and the exit,
// while false ends the wait and leaves the application running. Each case name becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, ApplicationTerminateTest,
    ::testing::Values(TerminateCase{"now",
                                    TerminateReply::terminateNow,
                                    std::nullopt,
                                    {"shouldTerminate", "willTerminate", "exit 0", "terminate returned"},
                                    true},
                      TerminateCase{"cancel",
                                    TerminateReply::terminateCancel,
                                    std::nullopt,
                                    {"shouldTerminate", "terminate returned"},
                                    false},
                      TerminateCase{"laterThenTrue",
                                    TerminateReply::terminateLater,
                                    true,
                                    {"shouldTerminate", "reply true in modal", "willTerminate", "exit 0",
                                     "terminate returned"},
                                    true},
                      TerminateCase{"laterThenFalse",
                                    TerminateReply::terminateLater,
                                    false,
                                    {"shouldTerminate", "reply false in modal", "terminate returned"},
                                    false}),
    [](const ::testing::TestParamInfo<TerminateCase>& info) { return std::string(info.param.name); });

TEST_F(ApplicationTest, TerminateDuringTheWaitAsksTheDelegateAgainAndStartsNoSecondWait) {
    delegate_->answers = {TerminateReply::terminateLater};

    runJob([this] {
        // Runs while the first request is waiting. The delegate is asked again and again says
        // later, but this call returns at once: depth 1 is the first request's wait alone, with no
        // second one nested in it.
        loop().post([this] {
            app_.terminate();
            trace_.push_back("second request returned at depth " + std::to_string(loop().nestingDepth()));
        });
        // Queued behind the second request, so that request is already over when the reply ends
        // the one wait there is.
        replyLater(true);
        app_.terminate();
        trace_.push_back("first request returned");
    });

    EXPECT_THAT(trace_,
                ElementsAre("shouldTerminate", "shouldTerminate", "second request returned at depth 1",
                            "reply true in modal", "willTerminate", "exit 0", "first request returned"));
}

TEST_F(ApplicationTest, NowAnswerDuringTheWaitEndsTheProcessAndTheLateReplyIsIgnored) {
    // The first request is told to wait; the one made during that wait is told to go ahead.
    delegate_->answers = {TerminateReply::terminateLater, TerminateReply::terminateNow};

    runJob([this] {
        // Ends the process from inside the first request's wait. As the injected exit comes back,
        // the first terminate() can still return afterwards, and the reply then arrives outside
        // modal mode, which is why its trace entry lacks "in modal".
        loop().post([this] { app_.terminate(); });
        replyLater(true);
        app_.terminate();
        trace_.push_back("first request returned");
    });

    // The wait ends with the loop stopped; the reply job still runs here (runUntilIdle ignores the stop) and
    // must change nothing.
    EXPECT_THAT(trace_, ElementsAre("shouldTerminate", "shouldTerminate", "willTerminate", "exit 0",
                                    "first request returned", "reply true"));
    EXPECT_TRUE(app_.hasExited());
}

TEST_F(ApplicationTest, ReplyFalseEndsTheWaitAndTheApplicationRunsOn) {
    delegate_->answers = {TerminateReply::terminateLater, TerminateReply::terminateNow};
    delegate_->onDidFinishLaunching = [this] {
        // A block of the default mode must wait for the end of the modal wait.
        loop().perform([this] { trace_.push_back("default-mode block"); }, RunLoopModes::defaultMode);
        // Delivered inside the wait of the terminate() call below, which then returns with the
        // request withdrawn.
        replyLater(false);
        app_.terminate();
        trace_.push_back(app_.isTerminating() ? "still terminating" : "not terminating");
        // A refused request does not block later ones. This one takes the second scripted answer,
        // terminateNow, and so ends run().
        loop().post([this] { app_.terminate(); });
    };

    app_.run();

    // The default-mode block was queued before the reply, yet it runs after it and even after
    // "didBecomeActive": the modal wait skips it, and the launch finishes before the loop gets to
    // it.
    EXPECT_THAT(trace_, ElementsAre("didFinishLaunching", "shouldTerminate", "reply false in modal",
                                    "not terminating", "didBecomeActive", "default-mode block",
                                    "shouldTerminate", "willTerminate", "exit 0"));
}

TEST_F(ApplicationTest, TerminateDuringLaunchComesBackWithAnInjectedExitAndLeavesTheApplicationExited) {
    delegate_->onDidFinishLaunching = [this] {
        // The hook carries on after this call, but the launch does not: the expected trace has no
        // "didBecomeActive", because the application has exited by then.
        app_.terminate();
        trace_.push_back("launch carried on");
    };

    app_.run();
    // After the exit, another terminate, reply or run must return without adding anything to the
    // trace. In particular the second run() may not launch again.
    app_.terminate();
    app_.replyToApplicationShouldTerminate(true);
    app_.run();

    EXPECT_THAT(trace_, ElementsAre("didFinishLaunching", "shouldTerminate", "willTerminate", "exit 0",
                                    "launch carried on"));
    EXPECT_TRUE(app_.hasExited());
}

// The exit function may end the process past every destructor: the cleanups run just before it, once.
TEST_F(ApplicationTest, ExitCleanupsRunOnceInOrderJustBeforeTheExitFunction) {
    app_.addExitCleanup([this] { trace_.push_back("cleanup 1"); });
    app_.addExitCleanup([this] { trace_.push_back("cleanup 2"); });

    runJob([this] { app_.terminate(); });
    app_.exitProcess(5);  // the application has exited: nothing more

    // Cleanups come after willTerminate, so the delegate is told while the things they take down
    // are still there. The later exitProcess(5) neither repeats them nor reaches the exit
    // function, so 0 stays the one status.
    EXPECT_THAT(trace_, ElementsAre("shouldTerminate", "willTerminate", "cleanup 1", "cleanup 2", "exit 0"));
}

TEST_F(ApplicationTest, ADelegateThatEndsTheProcessItselfRunsTheCleanupsAndEndsItOnce) {
    app_.addExitCleanup([this] { trace_.push_back("cleanup"); });
    // This runs inside terminate(), which would normally go on to exit with status 0 once
    // willTerminate returns. The application counts as exited by then, so status 3 stands and the
    // cleanup is not run a second time.
    delegate_->onWillTerminate = [this] { app_.exitProcess(3); };

    runJob([this] { app_.terminate(); });

    EXPECT_THAT(trace_, ElementsAre("shouldTerminate", "willTerminate", "cleanup", "exit 3"));
    EXPECT_TRUE(app_.hasExited());
}

TEST_F(ApplicationTest, ReplyWithoutAPendingRequestIsIgnored) {
    // No request is waiting for an answer, so even a reply of true must not start an exit or call
    // the delegate.
    runJob([this] { app_.replyToApplicationShouldTerminate(true); });

    EXPECT_THAT(trace_, IsEmpty());
    EXPECT_FALSE(app_.isTerminating());
}

TEST_F(ApplicationTest, WithTheDelegateGoneATerminateRequestEndsTheProcessAtOnce) {
    // The fixture held the delegate's owning pointer, and the application does not keep the
    // delegate alive. With nobody to ask or tell, terminate() goes straight to the exit, and the
    // trace holds nothing else.
    delegate_.reset();

    runJob([this] { app_.terminate(); });

    EXPECT_THAT(trace_, ElementsAre("exit 0"));
}

TEST_F(ApplicationTest, LastWindowClosingTerminatesOnlyWhenTheDelegateSaysSo) {
    runJob([this] { app_.lastWindowDidClose(); });
    EXPECT_THAT(trace_, IsEmpty());

    // The first close left the application running, so the same one can be tried again. This time
    // the close takes the ordinary terminate path, in which the delegate is still asked and could
    // refuse.
    delegate_->terminateAfterLastWindowClosed = true;
    runJob([this] { app_.lastWindowDidClose(); });
    EXPECT_THAT(trace_, ElementsAre("shouldTerminate", "willTerminate", "exit 0"));
}

TEST_F(ApplicationTest, IsTheOnlyApplicationOfTheProgram) {
    EXPECT_EQ(Application::current(), &app_);
    // The constructor throws while another application exists. The failed attempt must leave
    // current() pointing to the first one, which is checked again afterwards.
    EXPECT_THROW(Application(loop(), center_), std::logic_error);
    EXPECT_EQ(Application::current(), &app_);
}

TEST_F(ApplicationTest, QuitShortcutMonitorSwallowsCommandQWhateverElseIsHeld) {
    // A monitor returns the event to pass it on, or nullopt to swallow it.
    app_.addLocalMonitorForKeyDown([](const KeyEvent& event) -> std::optional<KeyEvent> {
        // Shift still shows in this text, as the Command-Shift-Q case with its "Q" has it, so the
        // letter is lowered before it is compared.
        std::string lower = event.charactersIgnoringModifiers;
        for (char& ch : lower) {
            // std::tolower is undefined for negative values other than EOF. A plain char above 127
            // may be negative, hence the cast to unsigned char first.
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        // The flags are tested for containing Command, not for being equal to it, so Shift or
        // Option held as well makes no difference. The whole text is compared, so "qq" passes.
        if (contains(event.modifierFlags, ModifierFlags::command) && lower == "q") {
            return std::nullopt;
        }
        return event;
    });

    struct KeyCase {
        const char* name;
        KeyEvent event;
        bool passes;
    };
    const KeyCase cases[] = {
        {"Command-Q", {ModifierFlags::command, "q"}, false},
        {"Command-Shift-Q", {ModifierFlags::command | ModifierFlags::shift, "Q"}, false},
        {"Command-Option-Q", {ModifierFlags::command | ModifierFlags::option, "q"}, false},
        {"Q", {ModifierFlags::none, "q"}, true},
        {"Control-Option-Q", {ModifierFlags::control | ModifierFlags::option, "q"}, true},
        {"Command-W", {ModifierFlags::command, "w"}, true},
        {"Command-QQ", {ModifierFlags::command, "qq"}, true},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // sendKeyDown returns true when the event got past the monitors and false when one
        // swallowed it.
        EXPECT_EQ(app_.sendKeyDown(c.event), c.passes);
    }
}

TEST_F(ApplicationTest, KeyDownMonitorsRunInOrderOnTheEventAsChangedAndStopAtOneThatSwallows) {
    app_.addLocalMonitorForKeyDown([this](const KeyEvent& event) -> std::optional<KeyEvent> {
        trace_.push_back("first " + event.charactersIgnoringModifiers);
        if (event.charactersIgnoringModifiers == "x") {
            // Hands a changed event to the monitors that follow, keeping the modifiers.
            return KeyEvent{event.modifierFlags, "y"};
        }
        return event;
    });
    app_.addLocalMonitorForKeyDown([this](const KeyEvent& event) -> std::optional<KeyEvent> {
        trace_.push_back("second " + event.charactersIgnoringModifiers);
        if (event.charactersIgnoringModifiers == "z") {
            return std::nullopt;
        }
        return event;
    });
    app_.addLocalMonitorForKeyDown([this](const KeyEvent& event) -> std::optional<KeyEvent> {
        trace_.push_back("third " + event.charactersIgnoringModifiers);
        return event;
    });

    // The first monitor turns "x" into "y", which is what the second and third then see, and the
    // event passes. "z" goes through the first unchanged and is swallowed by the second, so the
    // third is not called for it and the result is false.
    EXPECT_TRUE(app_.sendKeyDown(KeyEvent{ModifierFlags::none, "x"}));
    EXPECT_FALSE(app_.sendKeyDown(KeyEvent{ModifierFlags::none, "z"}));

    EXPECT_THAT(trace_, ElementsAre("first x", "second y", "third y", "first z", "second z"));
}

TEST_F(ApplicationTest, RemovedMonitorsNoLongerRunIncludingOnesRemovedWhileAnEventIsUnderWay) {
    MonitorToken self;
    MonitorToken later;
    // The monitor uses its own captures after removing itself: it must stay alive for the call.
    const std::string label = "self-removing monitor with a long enough label to live on the heap";
    // The tokens are captured by reference because their values are known only once the monitors
    // are registered, `later` being set after this lambda is made. The label is captured by value,
    // so it lives inside the monitor.
    self = app_.addLocalMonitorForKeyDown([this, &self, &later, label](const KeyEvent& event) {
        app_.removeMonitor(self);
        // The third monitor has not had its turn for the event under way. Removing it now must
        // keep it from running for this very event, not just for the next one.
        app_.removeMonitor(later);
        // A default-made token names no monitor, so removing it must change nothing.
        app_.removeMonitor(MonitorToken{});
        trace_.push_back(label);
        return std::optional<KeyEvent>(event);
    });
    app_.addLocalMonitorForKeyDown([this](const KeyEvent& event) {
        trace_.push_back("kept");
        return std::optional<KeyEvent>(event);
    });
    later = app_.addLocalMonitorForKeyDown([this](const KeyEvent&) -> std::optional<KeyEvent> {
        trace_.push_back("removed");
        return std::nullopt;
    });

    // Both events pass, since the third monitor, which would have swallowed them, is gone before
    // its turn. The first event leaves the label and "kept"; the second finds just the kept
    // monitor.
    EXPECT_TRUE(app_.sendKeyDown(KeyEvent{ModifierFlags::command, "q"}));
    EXPECT_TRUE(app_.sendKeyDown(KeyEvent{ModifierFlags::command, "q"}));

    EXPECT_THAT(trace_, ElementsAre(label, "kept", "kept"));
}

}  // namespace
}  // namespace quarn::platform
