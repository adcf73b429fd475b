/*
 * Runs alerts modally on a main loop driven by a manual clock and checks the response, what is
 * shown meanwhile and what else may run. A test posts a job that calls runModal; the presenter
 * passes the alert and its reply to the test's onPresent hook, and the answer given there, or from
 * a job queued there, becomes runModal's return value. Since runModal blocks its job, whatever
 * should happen during the run is queued before it starts or from the hook. The last test sets no
 * presenter, and its alerts are answered without a user and logged.
 */
#include "platform/appkit/alert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/alert_presenter.hpp"
#include "platform/appkit/application.hpp"
#include "platform/appkit/window.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/timer.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Records each alert and hands it to the test, which answers it through the reply (or leaves it open).
class ScriptedPresenter : public AlertPresenter {
  public:
    void present(const Alert& alert, const ModalReply& reply) override {
        shown.push_back(alert.messageText());
        if (onPresent) {
            onPresent(alert, reply);
        }
    }

    std::vector<std::string> shown;
    std::function<void(const Alert&, const ModalReply&)> onPresent;
};

class AlertTest : public testing::ManualClockTest {
  protected:
    // Members are initialised before this body runs, so presenter_ already exists although it is
    // declared last.
    AlertTest() { app_.setAlertPresenter(presenter_); }

    // Runs `body` as a job of the main loop, as alerts are run, and everything it queues.
    void runJob(std::function<void()> body) {
        clock_.loop().post(std::move(body));
        clock_.runUntilIdle();
    }

    NotificationCenter center_;
    // Declared after center_, which it is given by reference, and therefore destroyed before it.
    // The exit function does nothing, so that ending the application would not end the test
    // process.
    Application app_{clock_.loop(), center_, [](int) {}};
    std::shared_ptr<ScriptedPresenter> presenter_ = std::make_shared<ScriptedPresenter>();
};

TEST_F(AlertTest, RunsModallyUntilAnsweredAndShowsItsWindowMeanwhile) {
    Alert alert(app_);
    alert.setMessageText("Free Up Space");
    alert.addButton("Free Up Space");
    alert.addButton("Cancel");
    // The first button gets Return as its key and the one titled Cancel gets Escape, without the
    // test asking for either.
    EXPECT_EQ(alert.buttons(), (std::vector<AlertButton>{{"Free Up Space", "\r"}, {"Cancel", "\x1b"}}));

    ModalReply held;
    // The reply is copied out because the reference passed to the hook need not outlive present(),
    // while the answer comes from a later job.
    presenter_->onPresent = [&](const Alert&, const ModalReply& reply) { held = reply; };
    std::optional<ModalResponse> response;
    runJob([&] {
        // Answered from a later job of the modal run.
        clock_.loop().post([&] {
            EXPECT_EQ(clock_.loop().currentMode(), runtime::RunLoopMode::modal);
            EXPECT_EQ(app_.modalWindow(), alert.window());
            EXPECT_TRUE(alert.window()->isVisible());
            EXPECT_TRUE(alert.isRunning());
            held(ModalResponseCode::alertSecondButtonReturn);
        });
        // Blocks here while a nested run of the loop executes the job queued above. That job
        // therefore has to be posted first; posted after this line it would come too late to
        // answer.
        response = alert.runModal();
    });

    EXPECT_EQ(response, ModalResponseCode::alertSecondButtonReturn);
    EXPECT_FALSE(alert.window()->isVisible());
    EXPECT_EQ(app_.modalWindow(), nullptr);
    EXPECT_FALSE(held.isPending());
}

TEST_F(AlertTest, AnAlertWithoutButtonsGetsOKAndItsViewsButtonsAnswer) {
    Alert alert(app_);
    alert.setMessageText("Unable to Open");
    presenter_->onPresent = [&](const Alert& shown, const ModalReply&) {
        EXPECT_EQ(shown.buttons(), (std::vector<AlertButton>{{"OK", "\r"}}));
        // The OK button already exists when the presenter is called. Pressing it through the
        // alert's own view answers the alert without the test using the reply.
        EXPECT_TRUE(shown.contentViewController()->pressButton("OK"));
    };
    std::optional<ModalResponse> response;
    runJob([&] { response = alert.runModal(); });
    EXPECT_EQ(response, ModalResponseCode::alertFirstButtonReturn);
}

// The outer alert's hook queues a job that runs the inner alert, whose hook queues an abort. That
// abort ends the inner run alone, so the outer window is the modal one again; the second abort
// then ends the outer run. Both runs return -1001.
TEST_F(AlertTest, AbortModalEndsOnlyTheInnermostSession) {
    Alert outer(app_);
    outer.setMessageText("outer");
    Alert inner(app_);
    inner.setMessageText("inner");
    std::vector<std::string> trace;
    presenter_->onPresent = [&](const Alert& alert, const ModalReply&) {
        // The alerts are told apart by address, so the presenter has to receive the very alert
        // that is being run and not a copy.
        if (&alert == &outer) {
            clock_.loop().post([&] {
                trace.push_back("inner returned " + std::to_string(inner.runModal()));
                EXPECT_EQ(app_.modalWindow(), outer.window());
                app_.abortModal();
            });
        } else {
            clock_.loop().post([&] { app_.abortModal(); });
        }
    };
    runJob([&] { trace.push_back("outer returned " + std::to_string(outer.runModal())); });
    EXPECT_THAT(trace, ElementsAre("inner returned -1001", "outer returned -1001"));
    EXPECT_THAT(presenter_->shown, ElementsAre("outer", "inner"));

    app_.abortModal();  // no session: nothing happens
}

TEST_F(AlertTest, CommonModeTimersFireDuringTheModalRunAndDefaultModeOnesWait) {
    Alert alert(app_);
    std::vector<std::string> fired;
    const auto common = runtime::Timer::onMainLoop(clock_.loop(), 10s, false, runtime::RunLoopModes::common,
                                                   [&] { fired.push_back("common"); });
    const auto defaultOnly = runtime::Timer::onMainLoop(
        clock_.loop(), 10s, false, runtime::RunLoopModes::defaultMode, [&] { fired.push_back("default"); });
    presenter_->onPresent = [&](const Alert&, const ModalReply& reply) {
        // The reply is captured by value, since this job runs after the hook has returned and its
        // parameter is gone.
        clock_.loop().post([&, reply] {
            // Makes both timers due inside the modal run. The common one fires before advance
            // returns, ahead of "answer"; the default one has to wait until runModal is over.
            clock_.advance(10s);
            fired.push_back("answer");
            reply(ModalResponseCode::alertFirstButtonReturn);
        });
    };
    runJob([&] { alert.runModal(); });
    EXPECT_THAT(fired, ElementsAre("common", "answer", "default"));
}

TEST_F(AlertTest, StoppingTheLoopEndsARunningAlertAsAborted) {
    Alert alert(app_);
    presenter_->onPresent = [&](const Alert&, const ModalReply&) {
        // Once the loop is stopped no answer can be delivered, so runModal must come back by
        // itself with the abort code instead of waiting on.
        clock_.loop().post([&] { clock_.loop().stop(); });
    };
    std::optional<ModalResponse> response;
    runJob([&] { response = alert.runModal(); });
    EXPECT_EQ(response, ModalResponseCode::abort);
}

TEST(LoggingAlertPresenterTest, AnswersTheCancelButtonElseTheOnlyElseTheLastAndLogsTheTexts) {
    testing::ManualClock clock;
    NotificationCenter center;
    Application app(clock.loop(), center, [](int) {});
    struct Case {
        std::vector<std::string> buttons;
        ModalResponse answer;
    };
    // Cancel is chosen wherever it stands, so Delete, Cancel, Keep gives the second button. A
    // single button is chosen as it is, and otherwise the last one, which for Retry and Later is
    // again the second.
    const std::vector<Case> cases{
        {{}, ModalResponseCode::alertFirstButtonReturn},  // the OK the alert adds
        {{"Delete", "Cancel", "Keep"}, ModalResponseCode::alertSecondButtonReturn},
        {{"Retry", "Later"}, ModalResponseCode::alertSecondButtonReturn},
    };
    std::vector<std::string> lines;
    runtime::setDiagnosticSink(
        [&](runtime::DiagnosticLevel, std::string_view line) { lines.emplace_back(line); });
    for (const auto& c : cases) {
        Alert alert(app);
        // The %@ must reach the log unchanged: the text is data and not a format string.
        alert.setMessageText("Title %@");
        alert.setInformativeText("Text");
        for (const auto& title : c.buttons) {
            alert.addButton(title);
        }
        std::optional<ModalResponse> response;
        clock.loop().post([&] { response = alert.runModal(); });
        clock.runUntilIdle();
        EXPECT_EQ(response, c.answer) << ::testing::PrintToString(c.buttons);
    }
    // The sink writes to the local `lines` by reference, so it has to be taken out before that
    // vector is destroyed.
    runtime::setDiagnosticSink({});
    EXPECT_THAT(lines, ElementsAre("Alert \"Title %@\": \"Text\" — answered \"OK\"",
                                   "Alert \"Title %@\": \"Text\" — answered \"Cancel\"",
                                   "Alert \"Title %@\": \"Text\" — answered \"Later\""));
}

}  // namespace
}  // namespace quarn::platform
