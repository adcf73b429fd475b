/*
 * Hosts the release view in a window and checks what a user would see and can press as the release
 * moves through its states. Most tests set up stalls or failures on the file provider, show the
 * window, which starts a run, then turn the loop by hand and compare a snapshot of the view tree
 * with the expected one. The view and the tests share one model, so a test can wait on the model's
 * state and then read the screen. The last test leaves the release aside and drives the window
 * bridge directly with two windows.
 */
#include "release/release_offline_storage_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/application.hpp"
#include "platform/appkit/window.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "platform/ui/view_query.hpp"
#include "release/window_lifecycle_handler.hpp"
#include "release_fixture.hpp"

namespace quarn {
namespace {

namespace ui = platform::ui;
using Model = ReleaseOfflineStorageViewModel;
using platform::FileProviderOperation;

// What the window shows: the status line, the progress bar's value (none without a bar), the buttons and
// whether the window's close button takes clicks.
struct Shown {
    std::string status;
    std::optional<double> progress;
    std::vector<std::string> buttons;
    bool closeEnabled = true;

    bool operator==(const Shown&) const = default;
};

// GoogleTest finds this overload by argument lookup and uses it to print both snapshots when a
// comparison fails.
void PrintTo(const Shown& shown, std::ostream* out) {
    *out << "{" << shown.status << ", progress "
         << (shown.progress ? std::to_string(*shown.progress) : "none") << ", buttons "
         << ::testing::PrintToString(shown.buttons) << ", close "
         << (shown.closeEnabled ? "enabled" : "disabled") << "}";
}

class ReleaseViewTest : public testing::ReleaseTest {
  protected:
    // The close callback holds the window weakly: the window is given the hosting controller,
    // which holds the view, which holds the callback, so a shared pointer here could close a cycle
    // and keep all of them alive.
    ReleaseViewTest() {
        window_ =
            platform::Window::make(application_, ui::Rect{{0, 0}, {360, 240}},
                                   platform::WindowStyleMask::titled | platform::WindowStyleMask::closable,
                                   platform::BackingStoreType::buffered, false);
        const std::weak_ptr<platform::Window> weakWindow = window_;
        // The assignment inside the argument hands the view the same model that the tests later
        // read and start through model_.
        auto view = std::make_shared<ReleaseOfflineStorageView>(
            model_ = Model::make(testing::kReleaseDomain.identifier, false, releaseEnvironment()),
            [weakWindow] {
                if (const auto window = weakWindow.lock()) {
                    window->performClose();
                }
            },
            releaseEnvironment());
        hosting_ = std::make_shared<ui::HostingController>(std::move(view));
        window_->setContentViewController(hosting_);
    }

    // Lets go of the window before the hosting controller; without this body the members would be
    // destroyed the other way round, in reverse order of declaration.
    ~ReleaseViewTest() override {
        window_.reset();
        hosting_.reset();
    }

    // Reads the current tree afresh on each call. A missing status node leaves an empty string and
    // a missing bar leaves no value, so a comparison also checks that the bar is absent.
    Shown shown() {
        const auto& tree = hosting_->tree();
        Shown result;
        if (const auto* status = ui::ViewQuery::byKey(tree, "status")) {
            result.status = status->text;
        }
        if (const auto* progress = ui::ViewQuery::byKey(tree, "progress")) {
            result.progress = progress->control.fraction;
        }
        for (const auto* button : ui::ViewQuery::ofKind(tree, ui::NodeKind::button)) {
            // A button is named by its first text, so each button in the tree must hold at least
            // one.
            result.buttons.push_back(ui::ViewQuery::texts(*button).front());
        }
        result.closeEnabled = window_->isCloseButtonEnabled();
        return result;
    }

    platform::Application application_{clock_.loop(), notifications_, [](int) {}};
    std::shared_ptr<platform::Window> window_;
    std::shared_ptr<ui::HostingController> hosting_;
};

TEST_F(ReleaseViewTest, ShowsEachStateAsItsRowSays) {
    plantMany(4);
    EXPECT_EQ(shown(), (Shown{"Ready to release offline storage.", std::nullopt, {"Close", "Start"}, true}));

    // The stalls must be in place before the window is shown, since showing it starts the run.
    // Four stalled evictions match the four planted files, so none can finish until it is
    // released.
    faults().stallNext(FileProviderOperation::getDomains);
    faults().stallNext(FileProviderOperation::evictItem, 4);
    window_->makeKeyAndOrderFront();  // the view comes on screen and starts the release
    clock_.runUntilIdle();
    EXPECT_EQ(shown(), (Shown{"Scanning downloaded files...", 0.0, {"Cancel"}, false}));
    EXPECT_FALSE(window_->contentViewController()->pressButton("Close"));

    faults().release(FileProviderOperation::getDomains);
    ASSERT_TRUE(
        clock_.runUntil([&] { return faults().stalledCount(FileProviderOperation::evictItem) == 4; }));
    // The condition above looks only at the file provider; running to idle lets steps still queued
    // finish before the view is read.
    clock_.runUntilIdle();
    EXPECT_EQ(shown(), (Shown{"Releasing 0 of 4 files...", 0.0, {"Cancel"}, false}));
    // One eviction goes through while the others stay held, so the bar shows 1 / 4 = 0.25.
    faults().release(FileProviderOperation::evictItem, 1, 0);
    ASSERT_TRUE(clock_.runUntil([&] { return model_->state() == Model::State{Model::Evicting{1, 4}}; }));
    EXPECT_EQ(shown(), (Shown{"Releasing 1 of 4 files...", 0.25, {"Cancel"}, false}));

    // The disabled close button holds; Cancel ends the run and enables it again.
    window_->performClose();
    EXPECT_TRUE(window_->isVisible());
    ASSERT_TRUE(hosting_->pressButton("Cancel"));
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(shown(), (Shown{"Cancelled. Released 1 of 4 files.", std::nullopt, {"Close"}, true}));

    faults().release(FileProviderOperation::evictItem);
    // The cancelled run ends before the held evictions do, so the test lets them through and waits
    // until none is outstanding.
    ASSERT_TRUE(clock_.runUntil([&] { return manager()->outstandingEvictions() == 0; }));
    ASSERT_TRUE(hosting_->pressButton("Close"));
    EXPECT_FALSE(window_->isVisible());
}

TEST_F(ReleaseViewTest, FinishedAndFailedRunsOfferOnlyClose) {
    window_->makeKeyAndOrderFront();
    ASSERT_TRUE(runToEnd());
    // Nothing was planted, so the run completes with a total of 0 and the bar is gone.
    EXPECT_EQ(shown(), (Shown{"Done. Released 0 of 0 files.", std::nullopt, {"Close"}, true}));

    faults().failNext(
        FileProviderOperation::getDomains,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable, "gone"));
    // The finished view has no Start button, so the second run is started on the model itself.
    model_->start();
    ASSERT_TRUE(clock_.runUntil([&] { return std::holds_alternative<Model::Failed>(model_->state()); }));
    clock_.runUntilIdle();
    EXPECT_EQ(shown(), (Shown{"Error: gone", std::nullopt, {"Close"}, true}));
}

// A run whose candidates are all failing shows 0 of its total; a total of 0 never divides.
TEST_F(ReleaseViewTest, ProgressIsZeroWhileNothingIsEvicted) {
    plantMany(2);
    faults().stallNext(FileProviderOperation::evictItem, 2);
    window_->makeKeyAndOrderFront();
    ASSERT_TRUE(
        clock_.runUntil([&] { return faults().stalledCount(FileProviderOperation::evictItem) == 2; }));
    clock_.runUntilIdle();
    // An empty optional does not equal 0.0, so this also checks that the bar is there: 0 of 2
    // gives 0.0.
    EXPECT_EQ(shown().progress, 0.0);
    window_->orderOut();  // off screen: the view cancels the release
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(model_->state(), (Model::State{Model::Cancelled{0, 2}}));
    faults().release(FileProviderOperation::evictItem);
    ASSERT_TRUE(clock_.runUntil([&] { return manager()->outstandingEvictions() == 0; }));
}

TEST_F(ReleaseViewTest, ClosingTheWindowWhileTheReleaseRunsCancelsIt) {
    faults().stallNext(FileProviderOperation::getDomains);
    window_->makeKeyAndOrderFront();
    clock_.runUntilIdle();
    ASSERT_TRUE(model_->isRunning());
    // Any way of closing that passes the disabled button ends the run (through the will-close observation,
    // and the view going off screen).
    window_->close();
    ASSERT_TRUE(runToEnd());
    // The domain lookup is still stalled, so no file was counted and both numbers are 0.
    EXPECT_EQ(model_->state(), (Model::State{Model::Cancelled{0, 0}}));
}

// The bridge on its own: a first update before the view is in a window takes effect on the next turn; the
// coordinator watches only the first window it is given.
TEST_F(ReleaseViewTest, TheBridgeActsOnItsFirstWindowOnly) {
    int willClose = 0;
    WindowLifecycleHandler handler(
        true, [&] { ++willClose; }, clock_.loop(), notifications_);
    const auto view = handler.makeView();
    const auto coordinator = handler.makeCoordinator();
    // The update comes before the window is set on purpose: its effect waits for the next turn, by
    // which time the view has a window.
    handler.updateView(*view, coordinator);
    view->setWindow(window_);
    EXPECT_TRUE(window_->isCloseButtonEnabled()) << "not before the next turn";
    clock_.runUntilIdle();
    EXPECT_FALSE(window_->isCloseButtonEnabled());

    const auto other =
        platform::Window::make(application_, ui::Rect{{0, 0}, {10, 10}},
                               platform::WindowStyleMask::titled | platform::WindowStyleMask::closable,
                               platform::BackingStoreType::buffered, false);
    view->setWindow(other);
    // A second handler with the opposite flag reuses the same coordinator, which already has its
    // first window, so neither the flag nor the callback takes hold on the other one.
    WindowLifecycleHandler(
        false, [&] { ++willClose; }, clock_.loop(), notifications_)
        .updateView(*view, coordinator);
    EXPECT_TRUE(other->isCloseButtonEnabled());
    other->makeKeyAndOrderFront();
    other->close();
    EXPECT_EQ(willClose, 0) << "the second window is not watched";
    window_->makeKeyAndOrderFront();
    window_->close();
    EXPECT_EQ(willClose, 1);

    // A view that is still in no window on the next turn changes nothing.
    const auto lonely = handler.makeView();
    // This view gets a coordinator of its own, because the earlier one is already tied to a
    // window.
    handler.updateView(*lonely, handler.makeCoordinator());
    clock_.runUntilIdle();
}

}  // namespace
}  // namespace quarn
