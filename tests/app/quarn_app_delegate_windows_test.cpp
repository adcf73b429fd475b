/*
 * Checks the windows the delegate opens: share-link windows, of which it remembers the newest, and
 * release-storage windows, which it keeps by domain. A request either reuses a visible window or
 * builds a new one, whose view then starts its own load or run; the results come back as a title,
 * a new height or a log line. Tests that read such results first wait on the clock, the model or
 * the service's call count. Some follow windows by weak pointers to learn whether anything still
 * holds them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "app/quarn_app_delegate.hpp"
#include "core/quarn_app_controller.hpp"
#include "delegate_fixture.hpp"
#include "platform/appkit/window.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "platform/ui/view_query.hpp"
#include "release/release_offline_storage_view_model.hpp"
#include "sharelink/share_link_model.hpp"
#include "sharelink/share_link_view.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using platform::ui::Rect;
using State = ReleaseOfflineStorageViewModel::State;

class DelegateWindowsTest : public testing::DelegateTest {
  protected:
    static std::shared_ptr<ShareLinkView> shareLinkView(const platform::Window& window) {
        return window.contentViewController()->rootViewAs<ShareLinkView>();
    }

    // Windows are kept under the domain identifier plus a suffix, so quarn_console_1 is found
    // under quarn_console_1#freeUpSpace. The model lookup below must use the same key for the two
    // to belong together.
    std::shared_ptr<platform::Window> releaseWindow(const std::string& domainId) {
        return delegate_->releaseStorageWindows[domainId + "#freeUpSpace"];
    }
    std::shared_ptr<ReleaseOfflineStorageViewModel> releaseModel(const std::string& domainId) {
        return delegate_->releaseStorageModels[domainId + "#freeUpSpace"];
    }

    // Every share-link window's load finds sharing on and no link for its file: it ends on the create form.
    void answerSharingOnWithNoLinks() {
        service_->setDefault("getShareLinkInfo", testing::ScriptedOutcome::answering(
                                                     testing::jsonResponse(200, R"({"enabled": true})")));
        service_->setDefault("getFileShareLinks", testing::ScriptedOutcome::answering(
                                                      testing::jsonResponse(200, R"({"shares": []})")));
    }
};

// Walks through the reuse rule: the same console and file give the same window, a change of either
// gives a new one, and a closed window is replaced even for an equal request. Replaced windows
// that were not closed stay open.
TEST_F(DelegateWindowsTest, ShareLinkWindowIsReusedOnlyForTheSameVisibleFileAndConsole) {
    // The windows are followed weakly: only the application and the delegate hold them, as in the program.
    using WeakWindow = std::weak_ptr<platform::Window>;
    launch();
    delegate_->showShareLinkWindow("console-1", "file-1");
    const WeakWindow first = delegate_->shareLinkWindow;
    ASSERT_NE(first.lock(), nullptr);
    EXPECT_EQ(logCount("showShareLinkWindow: request isMainThread=true fileId=file-1 hasService=true "
                       "existingWindow=false"),
              1);
    EXPECT_TRUE(first.lock()->isVisible());
    EXPECT_TRUE(first.lock()->isKeyWindow());
    EXPECT_EQ(first.lock()->title(), "Share Link");
    EXPECT_EQ(first.lock()->level(), platform::WindowLevel::floating);
    EXPECT_EQ(static_cast<int>(first.lock()->styleMask()), 7);
    EXPECT_FALSE(first.lock()->isReleasedWhenClosed());
    EXPECT_EQ(first.lock()->contentLayoutRect().size.width, 480);
    EXPECT_EQ(shareLinkView(*first.lock())->fileId(), "file-1");
    EXPECT_EQ(shareLinkView(*first.lock())->consoleId(), "console-1");
    EXPECT_TRUE(application_.isActive());
    EXPECT_EQ(logCount("showShareLinkWindow: created new window — "), 1);

    delegate_->showShareLinkWindow("console-1", "file-1");
    EXPECT_EQ(delegate_->shareLinkWindow, first.lock());
    EXPECT_EQ(application_.windows().size(), 1u);
    EXPECT_EQ(logCount("showShareLinkWindow: reused existing window — "), 1);

    delegate_->showShareLinkWindow("console-1", "file-2");
    const WeakWindow second = delegate_->shareLinkWindow;
    ASSERT_NE(second.lock(), first.lock());
    ASSERT_FALSE(first.expired()) << "the first window is not closed";
    EXPECT_TRUE(first.lock()->isVisible());
    EXPECT_TRUE(second.lock()->isKeyWindow());

    delegate_->showShareLinkWindow("console-2", "file-2");
    const WeakWindow third = delegate_->shareLinkWindow;
    EXPECT_NE(third.lock(), second.lock()) << "another console is another share link";
    EXPECT_FALSE(second.expired());

    third.lock()->performClose();
    delegate_->showShareLinkWindow("console-2", "file-2");
    // The closed window may already be gone, leaving a null on the right; the check holds either
    // way, as the delegate must now have a new window.
    EXPECT_NE(delegate_->shareLinkWindow, third.lock()) << "a hidden window is not reused";
    clock_.runUntilIdle();
    EXPECT_TRUE(third.expired()) << "closed and no longer the newest: let go";
    // The three are file-1 and file-2 of console-1 and the new file-2 of console-2; the closed one
    // no longer counts.
    EXPECT_EQ(application_.orderedWindows().size(), 3u);
    EXPECT_EQ(logCount("reused existing window"), 1);
}

TEST_F(DelegateWindowsTest, AnEarlierShareLinkWindowLivesOnUntilItIsClosed) {
    launch();
    answerSharingOnWithNoLinks();
    delegate_->showShareLinkWindow("console-1", "file-A");
    const std::weak_ptr<platform::Window> first = delegate_->shareLinkWindow;
    delegate_->showShareLinkWindow("console-1", "file-B");
    ASSERT_NE(delegate_->shareLinkWindow, first.lock());

    // Held by the application alone, the first window stays on screen and its own load goes on.
    ASSERT_FALSE(first.expired());
    EXPECT_TRUE(first.lock()->isVisible());
    // Two calls mean both windows have asked for their links. The expiry test comes before the
    // view is reached, because locking a window that has gone would give null.
    ASSERT_TRUE(clock_.runUntil([&] {
        return service_->callCount("getFileShareLinks") == 2 && !first.expired() &&
               !shareLinkView(*first.lock())->model()->isLoading();
    })) << logText();
    clock_.runUntilIdle();
    ASSERT_FALSE(first.expired());
    EXPECT_TRUE(platform::ui::ViewQuery::button(first.lock()->contentViewController()->tree(),
                                                "Create and Copy Link"))
        << "its load ended on the create form";
    EXPECT_EQ(logCount("ShareLinkModel: getShareLinkInfo failed"), 0) << logText();
    // Each window logs its state half a second after it was shown, so the two requests give two
    // lines, the replaced window's included.
    clock_.advance(500ms);
    EXPECT_EQ(logCount("showShareLinkWindow: after 0.5s — "), 2) << logText();

    // Closed, it is let go: nothing else keeps it or its content.
    ASSERT_NE(first.lock(), nullptr);
    const std::weak_ptr<platform::ui::HostingController> firstContent = first.lock()->contentViewController();
    first.lock()->performClose();
    clock_.runUntilIdle();
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(firstContent.expired());
    ASSERT_NE(delegate_->shareLinkWindow, nullptr);
    EXPECT_TRUE(delegate_->shareLinkWindow->isVisible()) << "the newest window stays";
}

// A view that fits in no height.
class FlatShareLinkContent : public platform::ui::View {
  public:
    platform::ui::ViewNode body() override { return platform::ui::text("").frame(480, 0); }
};

TEST_F(DelegateWindowsTest, ShareLinkContentThatFitsInNoHeightGetsTheDefaultHeight) {
    launch();
    const auto hosting =
        std::make_shared<platform::ui::HostingController>(std::make_shared<FlatShareLinkContent>());
    ASSERT_EQ(hosting->sizeThatFits({480, platform::ui::unbounded}).height, 0);
    // Calls the presenting step directly, so neither a console service nor a real share-link view
    // takes part.
    delegate_->presentShareLinkWindow(hosting, std::make_shared<ShareLinkHeightBox>(), "console-1");
    EXPECT_EQ(delegate_->shareLinkWindow->contentLayoutRect().size, (platform::ui::Size{480, 420}));
}

// A reported height counts only when it differs from the current one by more than half a point:
// 420.5 is off by exactly 0.5 and is ignored, 420.51 is off by 0.51 and is taken. The same holds
// downwards, with 419.5 ignored and 419.4 taken.
TEST_F(DelegateWindowsTest, ShareLinkWindowIgnoresHeightsWithinHalfAPointOfItsContent) {
    launch();
    struct HeightCase {
        double reported;
        double expected;
    };
    // The content starts 420 high (see above).
    const HeightCase cases[] = {
        {420.5, 420}, {419.5, 420}, {420.25, 420}, {420.51, 420.51}, {419.4, 419.4}, {300, 300},
    };
    for (const auto& [reported, expected] : cases) {
        SCOPED_TRACE(reported);
        // A new box and window for each row, so every report is measured against 420 and not
        // against the height the row before left.
        const auto heightBox = std::make_shared<ShareLinkHeightBox>();
        delegate_->presentShareLinkWindow(
            std::make_shared<platform::ui::HostingController>(std::make_shared<FlatShareLinkContent>()),
            heightBox, "console-1");
        const auto window = delegate_->shareLinkWindow;
        const Rect before = window->frame();
        ASSERT_EQ(window->contentLayoutRect().size.height, 420);
        (*heightBox)(reported);
        clock_.runUntilIdle();
        EXPECT_NEAR(window->contentLayoutRect().size.height, expected, 1e-9);
        // The frame's origin is its lower edge, so a new height must move the origin as well:
        // shrinking from 420 to 300 raises it by 120.
        EXPECT_NEAR(window->frame().maxY(), before.maxY(), 1e-9) << "the top edge stays";
        window->close();
    }
}

// The window opens under the plain title and takes the file's name once the metadata answer
// arrives, so both titles are checked in turn.
TEST_F(DelegateWindowsTest, ShareLinkWindowHostsTheShareLinkViewTitledAfterTheItem) {
    launch();
    service_->setDefault("getShareLinkInfo", testing::ScriptedOutcome::answering(
                                                 testing::jsonResponse(200, R"({"enabled": true})")));
    service_->setDefault("getItemMetadata", testing::ScriptedOutcome::answering(testing::jsonResponse(
                                                200, R"({"id": "file-1", "name": "report.pdf"})")));
    delegate_->showShareLinkWindow("console-1", "file-1");
    const auto window = delegate_->shareLinkWindow;
    ASSERT_NE(shareLinkView(*window), nullptr);
    EXPECT_EQ(window->title(), "Share Link");
    ASSERT_TRUE(clock_.runUntil([&] { return window->title() == "Share report.pdf"; }))
        << "the window's own load names it";
    // The title and the links come from different calls, so a window that has its name may still
    // be loading.
    ASSERT_TRUE(clock_.runUntil([&] { return !shareLinkView(*window)->model()->isLoading(); }));
    clock_.runUntilIdle();
    EXPECT_TRUE(
        platform::ui::ViewQuery::button(window->contentViewController()->tree(), "Create and Copy Link"))
        << "no link: the create form";
    EXPECT_EQ(window->contentLayoutRect().size.height,
              window->contentViewController()->sizeThatFits({480, platform::ui::unbounded}).height);
}

TEST_F(DelegateWindowsTest, ShareLinkWindowFollowsItsContentHeightKeepingItsTopLeftCorner) {
    launch();
    answerSharingOnWithNoLinks();
    delegate_->showShareLinkWindow("console-1", "file-1");
    const auto window = delegate_->shareLinkWindow;
    // The window's own load ends on the create form.
    ASSERT_TRUE(clock_.runUntil([&] {
        // The call count rules out a model that is idle only because its load has not begun.
        return service_->callCount("getFileShareLinks") > 0 && !shareLinkView(*window)->model()->isLoading();
    }));
    clock_.runUntilIdle();
    const Rect before = window->frame();
    const double contentBefore = window->contentLayoutRect().size.height;
    const auto fitting = window->contentViewController()->sizeThatFits({480, platform::ui::unbounded});
    EXPECT_EQ(contentBefore, fitting.height) << "the first height is the view's fitting height";

    // A load that finds a link shows it: the content grows.
    service_->script(
        "getFileShareLinks",
        testing::ScriptedOutcome::answering(testing::jsonResponse(
            200,
            R"({"shares": [{"id": "l1", "shareType": "public", "token": "abc", "fileId": "file-1"}]})")));
    // Loads again through the window's own model, so the new height has to travel from the view to
    // the window and is not set by the test.
    runOnMain(shareLinkView(*window)->model()->load());
    ASSERT_TRUE(shareLinkView(*window)->model()->shareLink());
    clock_.runUntilIdle();

    const Rect after = window->frame();
    EXPECT_GT(window->contentLayoutRect().size.height, contentBefore);
    EXPECT_EQ(after.size.width, before.size.width);
    EXPECT_EQ(after.minX(), before.minX());
    // With the lower edge as origin, an unchanged maxY means that minY fell by exactly the height
    // gained.
    EXPECT_EQ(after.maxY(), before.maxY()) << "the top edge stays";
    EXPECT_TRUE(window->lastFrameChangeWasAnimated()) << "the window is visible";
    EXPECT_EQ(window->contentLayoutRect().size.height,
              window->contentViewController()->preferredContentSize().height);

    // Hidden, the next change resizes without animation.
    window->orderOut();
    service_->script("getFileShareLinks",
                     testing::ScriptedOutcome::answering(testing::jsonResponse(200, R"({"shares": []})")));
    runOnMain(shareLinkView(*window)->model()->load());
    clock_.runUntilIdle();
    // The empty answer brings the create form back, and with it the height measured at the start.
    EXPECT_EQ(window->contentLayoutRect().size.height, contentBefore);
    EXPECT_FALSE(window->lastFrameChangeWasAnimated());
}

TEST_F(DelegateWindowsTest, ShareLinkStateIsLoggedAgainHalfASecondLater) {
    launch();
    delegate_->showShareLinkWindow("console-1", "file-1");
    const auto window = delegate_->shareLinkWindow;
    // The window's own load (on the pool) ends first: its resize must not fall between the line and the
    // frame read below.
    ASSERT_TRUE(clock_.runUntil([&] {
        return service_->callCount("getShareLinkInfo") > 0 && !shareLinkView(*window)->model()->isLoading();
    }));
    clock_.runUntilIdle();
    // The line is due 500 ms of virtual time after the window is shown: at 499 ms it must be
    // missing, and one more millisecond brings it.
    clock_.advance(499ms);
    EXPECT_EQ(logCount("showShareLinkWindow: after 0.5s"), 0);
    clock_.advance(1ms);
    const auto frame = window->frame();
    // The log has whole numbers, while std::to_string on a double would write 480 as 480.000000.
    const auto whole = [](double value) { return std::to_string(std::llround(value)); };
    EXPECT_EQ(logCount("showShareLinkWindow: after 0.5s — isMainThread=true isVisible=true isKey=true "
                       "occluded=false level=3 frame=(" +
                       whole(frame.origin.x) + "," + whole(frame.origin.y) + "," + whole(frame.size.width) +
                       "x" + whole(frame.size.height) + ") onScreen=true appActive=true activationPolicy=0"),
              1)
        << logText();
}

TEST_F(DelegateWindowsTest, ShareLinkWithoutConsoleClientOpensNoWindow) {
    // Not launched: the controller has not made its console client.
    delegate_->showShareLinkWindow("console-1", "0123456789012345678901234");
    EXPECT_EQ(delegate_->shareLinkWindow, nullptr);
    EXPECT_TRUE(application_.windows().empty());
    // The identifier has 25 characters and the log keeps the first 20; the line break in the
    // expected text proves that nothing follows them.
    EXPECT_EQ(logCount("showShareLinkWindow: service unavailable for 01234567890123456789\n"), 1)
        << logText();
}

TEST_F(DelegateWindowsTest, VisibleReleaseWindowIsRestartedAndBroughtForwardAndAHiddenOneReplaced) {
    // The domain must be known before the window asks for its name, which becomes the title's
    // ending, Photos.
    addDomain({"quarn_console_1", "Photos"});
    launch();
    delegate_->showReleaseStorageWindow("quarn_console_1", true);
    const auto window = releaseWindow("quarn_console_1");
    const auto model = releaseModel("quarn_console_1");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(static_cast<int>(window->styleMask()), 3);
    EXPECT_EQ(window->contentLayoutRect().size, (platform::ui::Size{360, 240}));
    EXPECT_TRUE(model->skipPinned());
    // Kept to tell the first run from the second: a restart gives the same model another task.
    const auto firstRun = model->evictionTask();
    EXPECT_TRUE(firstRun) << "the view starts its model when shown";
    EXPECT_TRUE(clock_.runUntil([&] { return window->title() == "Release Offline Storage — Photos"; }))
        << window->title();
    EXPECT_TRUE(clock_.runUntil([&] {
        return model->state() == State{ReleaseOfflineStorageViewModel::Completed{}};
    })) << model->statusText();

    // A visible window whose release ended is started again and comes forward.
    delegate_->showShareLinkWindow("console-1", "file-1");
    // The share-link window has taken the key state, so being key again below can only come from
    // the release request.
    EXPECT_FALSE(window->isKeyWindow());
    delegate_->showReleaseStorageWindow("quarn_console_1", true);
    EXPECT_EQ(releaseWindow("quarn_console_1"), window);
    EXPECT_EQ(releaseModel("quarn_console_1"), model);
    EXPECT_FALSE(model->evictionTask() == firstRun) << "a second run started";
    EXPECT_TRUE(window->isKeyWindow());
    // The second run must end before Close is pressed, so the button meets a finished model.
    EXPECT_TRUE(clock_.runUntil([&] { return model->evictionTask().isFinished(); }));

    // Its Close button closes it; the next request makes a new window and model.
    ASSERT_TRUE(window->contentViewController()->pressButton("Close"));
    EXPECT_FALSE(window->isVisible());
    delegate_->showReleaseStorageWindow("quarn_console_1", true);
    // The locals still hold the old window and model, so new objects cannot reuse their addresses
    // and the inequality is meaningful.
    EXPECT_NE(releaseWindow("quarn_console_1"), window);
    EXPECT_NE(releaseModel("quarn_console_1"), model);
    EXPECT_TRUE(releaseModel("quarn_console_1")->evictionTask());
}

TEST_F(DelegateWindowsTest, ReleaseWindowOfAnUnknownDomainKeepsItsPlainTitle) {
    launch();
    delegate_->showReleaseStorageWindow("quarn_missing", true);
    clock_.runUntilIdle();
    // Proves a negative: the wait is meant to run out after 50 ms with the title unchanged, so
    // false is the good result.
    EXPECT_FALSE(clock_.runUntil(
        [&] { return releaseWindow("quarn_missing")->title() != "Release Offline Storage"; }, 50ms));
}

// Two entries share the identifier b; list order decides, so B1 is found and B2 is not. An
// identifier that is not there, or an empty list, gives nullopt.
TEST(FirstDomainTest, FindsTheFirstDomainWithTheIdentifier) {
    const std::vector<platform::FileProviderDomain> domains{{"a", "A"}, {"b", "B1"}, {"b", "B2"}};
    EXPECT_EQ(firstDomain(domains, "b"), (platform::FileProviderDomain{"b", "B1"}));
    EXPECT_EQ(firstDomain(domains, "c"), std::nullopt);
    EXPECT_EQ(firstDomain({}, "a"), std::nullopt);
}

}  // namespace
}  // namespace quarn
