/*
 * Drives the delegate's alerts and windows on the application harness, with a test clock and a
 * presenter that leaves each alert open until the test replies. Alert requests only queue their
 * work, so a test runs the loop until idle before it looks at what was shown; the clock-skew
 * window is checked straight after the call that opens it. Code given to the presenter's onPresent
 * runs inside the alert's modal session, which is how the tests act while an alert is up. The icon
 * tests build their own delegates, because the bundle path has to differ between them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/clock_skew_alert_view.hpp"
#include "app/quarn_app_delegate.hpp"
#include "common/log/localized_text.hpp"
#include "core/quarn_app_controller.hpp"
#include "delegate_fixture.hpp"
#include "platform/appkit/running_applications.hpp"
#include "platform/appkit/window.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "platform/ui/view_query.hpp"
#include "platform/ui/view_text.hpp"
#include "release/release_offline_storage_view_model.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ModalResponseCode;
using ::testing::ElementsAre;

class DelegateAlertsTest : public testing::DelegateTest {
  protected:
    // The base constructor has already installed the delegate and the presenter, so the launch
    // finds both in place.
    DelegateAlertsTest() { launch(); }

    // Answers every alert at once with the button titled `title`.
    void answerWith(const std::string& title) {
        // The title is captured by value because the handler runs long after this call returned.
        // If no button has that title, no reply is given and the alert stays up.
        presenter_->onPresent = [title](testing::HeldAlertPresenter::Shown& shown) {
            for (std::size_t index = 0; index < shown.buttons.size(); ++index) {
                if (shown.buttons[index] == title) {
                    // The reply code follows the button's position: "Cancel" in {"Free Up Space",
                    // "Cancel"} answers with the code for index 1.
                    shown.reply(platform::Alert::responseForButton(index));
                }
            }
        };
    }
};

TEST_F(DelegateAlertsTest, EachStandardAlertShowsItsTextsAndButtonsAndEachButtonDoesItsPart) {
    const std::string freeUpDetail =
        "Remove local copies of synced files that aren’t pinned for offline access to free up space on this "
        "Mac.\n\nAll files remain in Orvex Quarn. You’ll need to connect to Orvex Quarn to open files whose "
        "local "
        "copies were removed.";
    // One alert request with what it must show. `answer` has to match one of `buttons`, or the
    // alert is never answered.
    struct Case {
        const char* name;
        std::function<void(QuarnAppDelegate&)> request;
        std::string message;
        std::string informative;
        std::vector<std::string> buttons;
        platform::AlertStyle style;
        std::string answer;
        bool opensReleaseWindow;
    };
    const std::vector<Case> cases{
        {"low storage",
         [](QuarnAppDelegate& d) { d.showLowStorageAlert(); },
         "Downloads are paused. Set Orvex Quarn files to Online Only to free up local storage.",
         "There isn’t enough space.",
         {"OK"},
         platform::AlertStyle::warning,
         "OK",
         false},
        {"free up space, confirmed",
         [](QuarnAppDelegate& d) { d.showFreeUpSpaceConfirmation("quarn_a"); },
         "Free Up Space",
         freeUpDetail,
         {"Free Up Space", "Cancel"},
         platform::AlertStyle::informational,
         "Free Up Space",
         true},
        {"free up space, cancelled",
         [](QuarnAppDelegate& d) { d.showFreeUpSpaceConfirmation("quarn_b"); },
         "Free Up Space",
         freeUpDetail,
         {"Free Up Space", "Cancel"},
         platform::AlertStyle::informational,
         "Cancel",
         false},
        // The name is filled in as an argument: its own "%@" and "%d" stay as they are.
        {"locked quarn",
         [](QuarnAppDelegate& d) { d.showLockedQuarnAlert("Photos %@ %d {}"); },
         "Unable to Open Photos %@ %d {}",
         "Check your network connection and contact your Admin to confirm the quarn is unlocked.",
         {"OK"},
         platform::AlertStyle::warning,
         "OK",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's alert, so that the size check and front() below speak of this
        // case alone.
        presenter_->shown.clear();
        answerWith(c.answer);
        // Windows opened by earlier cases stay in the map, so each case is judged by the growth:
        // the confirmed case goes from 0 to 1, the cancelled one after it stays at 1.
        const auto windowsBefore = delegate_->releaseStorageWindows.size();

        c.request(*delegate_);
        EXPECT_TRUE(presenter_->shown.empty()) << "shown from a block after the request returned";
        clock_.runUntilIdle();

        ASSERT_EQ(presenter_->shown.size(), 1u);
        const auto& shown = presenter_->shown.front();
        EXPECT_EQ(shown.message, c.message);
        EXPECT_EQ(shown.informative, c.informative);
        EXPECT_EQ(shown.buttons, c.buttons);
        EXPECT_EQ(shown.style, c.style);
        EXPECT_EQ(shown.icon, platform::Application::applicationIconImage());
        // The alert was answered during the run, so all three flags must be down again; one left
        // set would block later requests for its alert.
        EXPECT_FALSE(delegate_->lowStorageAlertShowing || delegate_->freeUpSpaceConfirmShowing ||
                     delegate_->lockedQuarnAlertShowing);
        EXPECT_EQ(delegate_->releaseStorageWindows.size(), windowsBefore + (c.opensReleaseWindow ? 1 : 0));
    }
    // The key is the quarn's id with "#freeUpSpace" after it. The assertion stops the test before
    // the next line uses the window.
    ASSERT_NE(delegate_->releaseStorageWindows["quarn_a#freeUpSpace"], nullptr);
    EXPECT_TRUE(delegate_->releaseStorageWindows["quarn_a#freeUpSpace"]->isVisible());
    // The alert's text promises to remove only copies that aren't pinned, so the model behind the
    // window must skip the pinned ones.
    EXPECT_TRUE(delegate_->releaseStorageModels["quarn_a#freeUpSpace"]->skipPinned());
}

TEST_F(DelegateAlertsTest, ASecondRequestWhileAnAlertShowsShowsNothingAndQueuesNothing) {
    const std::vector<std::pair<const char*, std::function<void()>>> requests{
        {"low storage", [this] { delegate_->showLowStorageAlert(); }},
        {"free up space", [this] { delegate_->showFreeUpSpaceConfirmation("quarn_a"); }},
        {"locked quarn", [this] { delegate_->showLockedQuarnAlert("Photos"); }},
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        presenter_->shown.clear();
        // Capturing `request` by reference holds because the handler is replaced at the start of
        // the next round, before any alert of that round shows.
        presenter_->onPresent = [&request](testing::HeldAlertPresenter::Shown& shown) {
            request();  // while it shows
            // For the free-up-space alert this is "Cancel", so no release window opens. The other
            // two have a single button, and the reply merely ends their run.
            shown.reply(ModalResponseCode::alertSecondButtonReturn);
        };
        request();
        request();  // before the first one is even shown: its flag is already set
        clock_.runUntilIdle();
        // Three requests were made by now, two before the loop ran and one from inside the modal
        // run, yet one alert was shown.
        EXPECT_EQ(presenter_->shown.size(), 1u);

        // The handler asks again during this second alert too and is refused again, so the total
        // is 2 and not 3.
        request();  // once it ended, a request shows it again
        clock_.runUntilIdle();
        EXPECT_EQ(presenter_->shown.size(), 2u);
    }
}

// Stacks a locked-quarn alert on the low-storage one and asks twice to close the lower: first
// while it is covered, when nothing may end, then once it is on top again, when its run must end.
TEST_F(DelegateAlertsTest, CloseLowStorageAlertEndsItsModalRunOnlyWhileItIsTheModalWindow) {
    std::vector<std::string> trace;
    presenter_->onPresent = [&](testing::HeldAlertPresenter::Shown& shown) {
        // The first alert to arrive is the low-storage one. It gets no reply from the test at any
        // point, so only closeLowStorageAlert can end it.
        if (shown.message.starts_with("Downloads are paused")) {
            EXPECT_EQ(delegate_->lowStorageAlertWindow.lock(), shown.alert->window());
            // A locked-quarn alert over it: now the low-storage alert is not the modal window.
            delegate_->showLockedQuarnAlert("Photos");
            return;
        }
        // Posted, so that it runs while the locked alert's modal run is turning the loop. The
        // reply is copied because `shown` refers to an element of the presenter's list and this
        // block runs after the handler returned.
        clock_.loop().post([this, &trace, reply = shown.reply] {
            delegate_->controller->closeLowStorageAlert();
            // A reply still pending shows that the close request did not end the locked alert in
            // place of the covered one.
            trace.push_back(std::string("locked alert still up: ") + (reply.isPending() ? "yes" : "no"));
            reply(ModalResponseCode::alertFirstButtonReturn);
            // Posted once more, so that the locked alert's run can end after its reply and the
            // low-storage alert is the modal window again. Closing directly here would still find
            // it covered.
            clock_.loop().post([this, &trace] {
                EXPECT_TRUE(delegate_->lowStorageAlertShowing);
                delegate_->controller->closeLowStorageAlert();
                trace.push_back("closed");
            });
        });
    };
    delegate_->controller->openLowStorageAlert();
    clock_.runUntilIdle();

    EXPECT_THAT(trace, ElementsAre("locked alert still up: yes", "closed"));
    EXPECT_FALSE(delegate_->lowStorageAlertShowing);
    EXPECT_EQ(delegate_->lowStorageAlertWindow.lock(), nullptr);
    EXPECT_EQ(application_.modalWindow(), nullptr);

    delegate_->controller->closeLowStorageAlert();  // nothing showing: nothing to do
}

TEST_F(DelegateAlertsTest, ClockSkewWindowIsBroughtForwardWhileVisibleAndMadeAnewAfterOK) {
    delegate_->controller->openClockSkewAlert();
    // Kept to tell a reused window from a new one in the checks below.
    const auto window = delegate_->clockSkewWindow;
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_EQ(window->styleMask(), platform::WindowStyleMask::borderless);
    EXPECT_EQ(window->level(), platform::WindowLevel::floating);
    EXPECT_FALSE(window->isOpaque());
    EXPECT_EQ(window->backgroundColor(), platform::ui::Color::clear());
    EXPECT_TRUE(window->hasShadow());
    EXPECT_FALSE(window->isReleasedWhenClosed());
    // The window takes its size from its content; 260 is the fixed width in the view's outer
    // frame, which the layout test below also expects.
    EXPECT_EQ(window->contentLayoutRect().size, window->contentViewController()->fittingSize());
    EXPECT_EQ(window->contentLayoutRect().size.width, 260);

    // Opens another window in between, so that the skew window has to come forward again to be the
    // key window.
    delegate_->showShareLinkWindow("console-1", "file-1");
    delegate_->controller->openClockSkewAlert();
    EXPECT_EQ(delegate_->clockSkewWindow, window);
    EXPECT_TRUE(window->isKeyWindow());

    // Presses the button in the window's own content, which covers the path from the view's
    // onClose to the window going away.
    ASSERT_TRUE(window->contentViewController()->pressButton("OK"));
    EXPECT_FALSE(window->isVisible());
    delegate_->controller->openClockSkewAlert();
    EXPECT_NE(delegate_->clockSkewWindow, window);
    EXPECT_TRUE(delegate_->clockSkewWindow->isVisible());

    // Closing through the controller must hide the window just as "OK" does.
    delegate_->controller->closeClockSkewAlert();
    EXPECT_FALSE(delegate_->clockSkewWindow->isVisible());
    delegate_->controller->closeClockSkewAlert();  // already out: nothing to do
}

TEST(ClockSkewAlertViewTest, LaysOutItsFourRows) {
    ClockSkewAlertView view;
    int closes = 0;
    view.onClose = [&] { ++closes; };
    const auto tree = view.body();
    // Compares the whole rendered tree as text, so a change in order, nesting, spacing or wording
    // fails here and the expected text has to change with the view.
    EXPECT_EQ(
        platform::ui::ViewText::render(tree),
        "VStack spacing=0 frame=(260, -) background=material ultraThinMaterial in roundedRectangle(12, "
        "continuous) "
        "clip=roundedRectangle(12, continuous)\n"
        "  ZStack key=icon alignment=bottomTrailing padding=(32, 0, 12, 0)\n"
        "    Image image=symbol(exclamationmark.triangle.fill) font=system 48 regular "
        "symbolRenderingMode=multicolor\n"
        "    Image image=applicationIcon frame=(24, 24) offset=(4, 4) clip=roundedRectangle(5, continuous) "
        "resizable=true\n"
        "  Text \"Unable to Sync\" key=title padding=(0, 0, 8, 0) font=system 14 bold "
        "multilineTextAlignment=center\n"
        "  Text \"Make sure your computer’s date and time are correct. We recommend enabling automatic date "
        "and "
        "time in your computer’s system settings. Frequently switching between Windows and macOS can cause "
        "time "
        "mismatches.\" key=message padding=(0, 20, 0, 20) font=system 12 regular foreground=.secondary "
        "multilineTextAlignment=center\n"
        "  Button key=ok padding=(20, 20, 20, 20) buttonStyle=plain keyboardShortcut=defaultAction\n"
        "    Text \"OK\" frame=(-, 36) maxWidth=inf font=system 13 medium foreground=rgba(1, 1, 1, 1) "
        "background=rgba(0, 0.43529411764705883, 1, 1) clip=roundedRectangle(8, continuous)\n");
    // The view itself closes nothing: a press only calls onClose, and must do so exactly once.
    ASSERT_TRUE(platform::ui::ViewQuery::button(tree, "OK")->press());
    EXPECT_EQ(closes, 1);
}

// The handler never replies, so the alert cannot end through its user: the test gets past it only
// if the watchdog works during a modal run and the exit ends that run.
TEST_F(DelegateAlertsTest, WatchdogEndsTheApplicationWithinOneTickAlsoWhileAnAlertIsUp) {
    presenter_->onPresent = [this](testing::HeldAlertPresenter::Shown&) {
        // The identity app quits while the alert waits for its user.
        identityAppRunning_.reset();
        // Moves the clock from inside the modal run, so that the watchdog's tick falls due while
        // the alert is still up.
        clock_.advance(10s);
    };
    delegate_->showLowStorageAlert();
    clock_.runUntilIdle();

    EXPECT_EQ(logCount("Identity App not running — terminating Quarn"), 1);
    // The fixture's exit callback records the status instead of ending the test process. One entry
    // of 0 means that the exit ran once and as a normal end.
    EXPECT_EQ(delegateExits_, std::vector<int>{0}) << "through the exit sequence";
    EXPECT_EQ(logCount("Paused 0 provider domain(s) before exit"), 1);
    EXPECT_TRUE(application_.hasExited());
}

// Uses the harness without launching a delegate, since alertIcon() can be asked of one that was
// only constructed.
class AlertIconTest : public testing::AppHarness {
  protected:
    std::shared_ptr<QuarnAppDelegate> makeDelegate(const fs::path& bundle) {
        auto delegate = std::make_shared<QuarnAppDelegate>(context(), crashReporter_, [](int) {});
        // Has to be set before the first alertIcon() call, because the icon is worked out once and
        // then kept.
        delegate->bundleURL = bundle;
        return delegate;
    }

    common::CrashReporterSetup crashReporter_{environment_,
                                              common::CrashReporterSetup::Options{{}, false, false}};
};

TEST_F(AlertIconTest, ComesFromTheEnclosingBundleElseTheIdentityAppElseThisApplication) {
    // Points the system-wide data folders at a path inside the test's root, so that an identity
    // app installed on the test machine cannot change the result.
    xdg_.set("XDG_DATA_DIRS", (xdg_.root() / "no-system-share").string());
    const fs::path nested = "/opt/OVX.app/Contents/Helpers/Quarn.app";
    const fs::path plain = "/opt/orvex-quarn/bin";

    // The enclosing bundle is found three levels up: Quarn.app lies in Helpers, that in Contents,
    // and that in OVX.app.
    EXPECT_EQ(makeDelegate(nested)->alertIcon(), platform::ui::Image::fileIcon("/opt/OVX.app"));
    EXPECT_EQ(makeDelegate(plain)->alertIcon(), platform::Application::applicationIconImage());

    // A desktop entry in the user's data folder is what makes the identity app's icon available.
    const auto entry = xdg_.dataHome() / "applications" / "com.orvex.ovx.desktop";
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\n";
    // Needs a new delegate, as one that had already answered would keep its earlier icon.
    const auto delegate = makeDelegate(plain);
    EXPECT_EQ(delegate->alertIcon(), platform::ui::Image::fileIcon(entry));

    // With the entry gone, a fresh lookup would fall back to this application's icon, so the
    // unchanged answer shows that the first result was kept.
    fs::remove(entry);
    EXPECT_EQ(delegate->alertIcon(), platform::ui::Image::fileIcon(entry)) << "worked out once, then reused";
}

}  // namespace
}  // namespace quarn
