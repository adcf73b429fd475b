/*
 * Tests the parts of the share-link window that need no console: closing and retitling it,
 * reporting its content height, and the error card. The window tests use a real application and
 * windows on the manual clock's loop, set which window is key, then call the actions and compare
 * both windows. The reporter and the card stand alone, the card hosted without a window.
 */
#include "sharelink/share_link_window_actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/application.hpp"
#include "platform/appkit/window.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "platform/ui/view_query.hpp"
#include "platform/ui/view_text.hpp"
#include "sharelink/share_link_error_view.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn {
namespace {

using ::testing::ElementsAre;
namespace ui = platform::ui;

class ShareLinkWindowActionsTest : public testing::ManualClockTest {
  public:
    std::shared_ptr<platform::Window> openWindow(const std::string& title) {
        auto window =
            platform::Window::make(app_, ui::Rect{{0, 0}, {480, 420}},
                                   platform::WindowStyleMask::titled | platform::WindowStyleMask::closable,
                                   platform::BackingStoreType::buffered, false);
        window->setTitle(title);
        window->makeKeyAndOrderFront();
        return window;
    }

    // Declared before app_, which takes it in its constructor: members are initialised in the
    // order they are declared.
    platform::NotificationCenter center_;
    platform::Application app_{clock_.loop(), center_, [](int) {}};
};

// The share-link window's load or delete ends; what is key at that moment decides what happens.
TEST_F(ShareLinkWindowActionsTest, OnlyTheContentsOwnWindowIsClosedOrRetitledAndOnlyWhileItIsKey) {
    enum class KeyAtTheEnd { ownWindow, anotherWindow, none };
    struct Case {
        const char* name;
        KeyAtTheEnd key;
        // One flag for both actions, since closing and retitling follow the same rule: they act
        // only when the window handed in is the key one.
        bool ownClosedAndRetitled;
    };
    const std::vector<Case> cases{
        {"its own window is key", KeyAtTheEnd::ownWindow, true},
        {"the user moved to another window of the application", KeyAtTheEnd::anotherWindow, false},
        {"no window is key (another application is in front)", KeyAtTheEnd::none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto own = openWindow("Share Link");
        const auto other = openWindow("Release Offline Storage");
        // For anotherWindow nothing is done, as `other` was opened last and is key already. For
        // none, both windows are ordered out and `own` is brought back with orderFront, which
        // shows it without making it key. It is then visible but not key, so a wrong close would
        // be noticed.
        if (c.key == KeyAtTheEnd::ownWindow) {
            own->makeKeyAndOrderFront();
        } else if (c.key == KeyAtTheEnd::none) {
            other->orderOut();
            own->orderOut();
            own->orderFront();
        }
        // Checks the set-up itself, so that a case cannot pass because the windows were in some
        // other state than its name says.
        ASSERT_EQ(own->isKeyWindow(), c.key == KeyAtTheEnd::ownWindow);
        // `other` is hidden in the last case, so its visibility is compared with what it was
        // before and not with true.
        const bool otherWasVisible = other->isVisible();

        // Retitling comes before closing, because a closed window would no longer be key and the
        // title would then stay as it was.
        ShareLinkWindowActions::updateWindowTitle(own, "report.pdf");
        EXPECT_EQ(own->title(), c.ownClosedAndRetitled ? "Share report.pdf" : "Share Link");
        EXPECT_EQ(other->title(), "Release Offline Storage") << "another window is never retitled";

        ShareLinkWindowActions::closeWindow(own);
        EXPECT_EQ(own->isVisible(), !c.ownClosedAndRetitled);
        EXPECT_EQ(other->isVisible(), otherWasVisible) << "another window is never closed";
    }

    // A window that is gone: nothing to act on.
    ShareLinkWindowActions::closeWindow(nullptr);
    ShareLinkWindowActions::updateWindowTitle(nullptr, "report.pdf");
}

TEST_F(ShareLinkWindowActionsTest, TheTitleTakesTheNameLiterallyOnceOrTheEmptyString) {
    const auto window = openWindow("Share Link");
    ShareLinkWindowActions::updateWindowTitle(window, "100%@ %lld.pdf");
    EXPECT_EQ(window->title(), "Share 100%@ %lld.pdf");
    ShareLinkWindowActions::updateWindowTitle(window, std::nullopt);
    // Without a name the prefix still goes in, so the title ends in a space.
    EXPECT_EQ(window->title(), "Share ");
}

// Traced through the list: 0, NaN and -3 are dropped, the first 300 is reported and the second is
// a repeat. The 0 that follows is dropped without being remembered, so the next 300 still counts
// as a repeat. Infinity is above zero and is reported once, then 420.5.
TEST(ShareLinkContentHeightReporterTest, OnlyHeightsAboveZeroThatDifferFromTheLastReported) {
    std::vector<double> reported;
    ShareLinkContentHeightReporter reporter([&](double height) { reported.push_back(height); });
    const double infinity = std::numeric_limits<double>::infinity();
    for (const double height :
         {0.0, std::nan(""), -3.0, 300.0, 300.0, 0.0, 300.0, infinity, infinity, 420.5}) {
        reporter.report(height);
    }
    EXPECT_THAT(reported, ElementsAre(300.0, infinity, 420.5));
}

TEST(ShareLinkErrorViewTest, TheCardShowsTheTextsAndItsOneButtonRunsThePrimaryAction) {
    int presses = 0;
    ui::HostingController host(std::make_shared<ShareLinkErrorView>(
        ShareLinkErrorCardTexts{"Share Link Already Exists",
                                "A shared link for this file has already been created.", "View Link"},
        [&] { ++presses; }));
    // The whole tree is compared as text, so a change to any modifier, key or order of children in
    // the card fails here and the expected text has to be updated with it.
    EXPECT_EQ(
        ui::ViewText::render(host.tree()),
        "ZStack key=errorCard\n"
        "  ZStack key=cardBackdrop maxWidth=inf background=rgba(0, 0, 0, 0.25) maxHeight=inf "
        "ignoresSafeArea=all\n"
        "  VStack key=card spacing=0 frame=(280, -) background=.windowBackgroundColor in "
        "roundedRectangle(16, continuous) clip=roundedRectangle(16, continuous) shadow=true "
        "backgroundIgnoresSafeArea=all shadowStyle=black 0.2, radius 20, offset (0, 8)\n"
        "    ZStack key=cardIcon alignment=bottomTrailing padding=(24, 0, 14, 0)\n"
        "      Image image=symbol(exclamationmark.triangle.fill) font=system 44 regular "
        "foreground=.systemYellow\n"
        "      Image image=applicationIcon frame=(22, 22) offset=(4, 4) clip=roundedRectangle(5, continuous) "
        "resizable=true\n"
        "    Text \"Share Link Already Exists\" key=errorTitle padding=(0, 20, 0, 20) font=system 14 bold "
        "multilineTextAlignment=center\n"
        "    Text \"A shared link for this file has already been created.\" key=errorMessage padding=(6, 20, "
        "20, 20) font=system 12 regular foreground=.secondary multilineTextAlignment=center\n"
        "    Button key=errorPrimary padding=(0, 20, 20, 20) buttonStyle=borderedProminent\n"
        "      Text \"View Link\" maxWidth=inf padding=(8, 0, 8, 0) font=system 13 medium\n");
    // Pressed by its label, which shows that the third text given to the card is the one on the
    // button that runs the action.
    ASSERT_TRUE(host.pressButton("View Link"));
    EXPECT_EQ(presses, 1);
}

}  // namespace
}  // namespace quarn
