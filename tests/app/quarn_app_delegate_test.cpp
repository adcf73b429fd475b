/*
 * Checks how the delegate launches the controller, filters the quit shortcut and answers a
 * terminate request, on a virtual clock and a scripted console service. A quit runs the exit
 * operation against a deadline, and whichever ends first brings the reply; the operation carries
 * on even when the deadline wins. The tests tell the two apart by log lines, exit statuses and the
 * client library's shutdown count.
 */
#include "app/quarn_app_delegate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log/crash_reporter.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/appkit/window.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

class QuarnAppDelegateTest : public testing::AppHarness {
  protected:
    QuarnAppDelegateTest() { application_.setDelegate(delegate_); }

    // Launches the application as the platform does, from the main loop.
    void launch() {
        clock_.loop().post([this] { delegate_->applicationDidFinishLaunching(); });
        clock_.runUntilIdle();
    }

    common::CrashReporterSetup crashReporter_{environment_,
                                              common::CrashReporterSetup::Options{{}, false, false}};
    // The delegate's exit handler adds its status here instead of ending the test process, so {0}
    // means exactly one exit, with status 0.
    std::vector<int> delegateExits_;
    std::shared_ptr<QuarnAppDelegate> delegate_ = std::make_shared<QuarnAppDelegate>(
        context(), crashReporter_, [this](int status) { delegateExits_.push_back(status); });
};

TEST_F(QuarnAppDelegateTest, LaunchStartsTheControllerWithTheLightAppearance) {
    launch();
    EXPECT_TRUE(delegate_->controller->hasStarted);
    EXPECT_EQ(application_.appearance(), platform::Appearance::aqua);
    EXPECT_TRUE(delegate_->controller->openShareLinkWindow);
    EXPECT_TRUE(delegate_->controller->openLockedQuarnAlert);
}

// The local pointer keeps the controller, and with it the callbacks, alive after the application
// and the fixture have let the delegate go. The callbacks must therefore not rely on the delegate
// still existing.
TEST_F(QuarnAppDelegateTest, ControllerCallbacksDoNothingOnceTheDelegateIsGone) {
    launch();
    const auto controller = delegate_->controller;
    application_.setDelegate({});
    delegate_.reset();
    controller->openShareLinkWindow("console-1", "file-1");
    controller->confirmFreeUpSpace("domain-1");
    controller->openFreeUpSpaceWindow("domain-1");
    controller->openClockSkewAlert();
    controller->closeClockSkewAlert();
    controller->openLowStorageAlert();
    controller->closeLowStorageAlert();
    controller->openLockedQuarnAlert("Photos");
    clock_.runUntilIdle();
    EXPECT_TRUE(application_.windows().empty()) << "no window or alert was made";
    EXPECT_EQ(logCount("showShareLinkWindow"), 0);
}

TEST_F(QuarnAppDelegateTest, QuitShortcutIsSwallowedAndOtherKeysPass) {
    launch();
    using platform::ModifierFlags;
    struct Case {
        ModifierFlags flags;
        std::string characters;
        bool passes;
    };
    // The shortcut is command with a lone q in either case, also with shift or option held. "qq"
    // with command passes, so the whole string counts and not just its first letter.
    const std::vector<Case> cases{
        {ModifierFlags::command, "q", false},
        {ModifierFlags::command | ModifierFlags::shift, "Q", false},
        {ModifierFlags::command | ModifierFlags::option, "q", false},
        {ModifierFlags::none, "q", true},
        {ModifierFlags::shift, "Q", true},
        {ModifierFlags::command, "w", true},
        {ModifierFlags::command, "qq", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(application_.sendKeyDown(platform::KeyEvent{c.flags, c.characters}), c.passes)
            << c.characters;
    }
}

TEST_F(QuarnAppDelegateTest,
       SlowShutdownGetsOneWarningAndOneReplyAtTheDeadlineAndASecondRequestStartsNothing) {
    launch();
    clock_.runUntilIdle();
    // The consoles' disconnect takes 20 virtual seconds: longer than the exit deadline.
    service_->setDefault("disconnect",
                         testing::ScriptedOutcome::answering(testing::jsonResponse(200)).after(20s));

    // Starts at the answer the test does not expect, so the check below fails if the second
    // request never ran.
    platform::TerminateReply secondAnswer = platform::TerminateReply::terminateNow;
    // Posted first on purpose: its wait for the reply keeps the loop turning, and the task posted
    // next runs inside that wait.
    clock_.loop().post([this] { application_.terminate(); });
    clock_.loop().post([&] {
        // Inside the wait for the terminate reply.
        EXPECT_TRUE(clock_.runUntil([&] { return service_->callCount("disconnect") == 1; }));
        secondAnswer = delegate_->applicationShouldTerminate();
        // Seven seconds leave the 8 s deadline one second short, so nothing has exited; the next
        // second reaches it. The disconnect would answer only at 20 s, which is why the library
        // has not been shut down when the reply comes.
        clock_.advance(7s);
        EXPECT_FALSE(application_.hasExited());
        clock_.advance(1s);
    });
    ASSERT_TRUE(clock_.runUntil([&] { return application_.hasExited(); }));

    EXPECT_EQ(secondAnswer, platform::TerminateReply::terminateLater);
    EXPECT_EQ(delegateExits_, std::vector<int>{0});
    EXPECT_EQ(service_->callCount("disconnect"), 1) << "one exit task";
    EXPECT_EQ(sdk_.shutdownCalls, 0) << "the operation goes on after the reply";
    EXPECT_EQ(logCount("Exit sequence exceeded 8s deadline — replying to terminate anyway"), 1);
    EXPECT_EQ(logCount("Paused 0 provider domain(s) before exit"), 1);
}

TEST_F(QuarnAppDelegateTest, DeadlineRepliesWhileADomainPauseIsStuck) {
    launch();
    const platform::FileProviderDomain domain{"quarn_console_1", "Console 1"};
    runtime::spawn(clock_.mainExecutor(), fileProvider_.addDomain(domain));
    clock_.runUntilIdle();
    delegate_->controller->activeDomains = {domain};
    fileProvider_.faults().stallNext(platform::FileProviderOperation::disconnect);

    clock_.loop().post([this] { application_.terminate(); });
    clock_.loop().post([&] {
        // Time moves only once the pause is known to hang, so the deadline falls during the pause
        // and not before it.
        EXPECT_TRUE(clock_.runUntil([&] {
            return fileProvider_.faults().stalledCount(platform::FileProviderOperation::disconnect) == 1;
        }));
        clock_.advance(8s);
    });
    ASSERT_TRUE(clock_.runUntil([&] { return application_.hasExited(); }));

    EXPECT_EQ(delegateExits_, std::vector<int>{0});
    EXPECT_EQ(logCount("Exit sequence exceeded 8s deadline — replying to terminate anyway"), 1);
    EXPECT_EQ(fileProvider_.faults().stalledCount(platform::FileProviderOperation::disconnect), 1u)
        << "the pause is still stuck";
    // This line follows the pauses, so its absence shows that the sequence has not got past the
    // stuck one.
    EXPECT_EQ(logCount("provider domain(s) before exit"), 0);

    // Once the pause answers, the operation goes on to its end after the reply.
    fileProvider_.faults().release(platform::FileProviderOperation::disconnect);
    EXPECT_TRUE(clock_.runUntil([&] { return sdk_.shutdownCalls == 1; }));
}

TEST_F(QuarnAppDelegateTest, QuickShutdownRepliesAsSoonAsItIsDone) {
    launch();
    clock_.runUntilIdle();
    clock_.loop().post([this] { application_.terminate(); });
    ASSERT_TRUE(clock_.runUntil([&] { return application_.hasExited(); }));

    EXPECT_EQ(delegateExits_, std::vector<int>{0});
    EXPECT_EQ(sdk_.shutdownCalls, 1);
    EXPECT_EQ(logCount("Consoles disconnected before exit"), 1);
    // No deadline line means the reply came from the end of the sequence, with the library and the
    // logger already shut down.
    EXPECT_EQ(logCount("Exit sequence exceeded"), 0);
    EXPECT_TRUE(delegate_->exitState->loggerShutDown);
}

}  // namespace
}  // namespace quarn
