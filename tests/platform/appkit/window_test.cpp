/*
 * Exercises windows against an Application: how a frame relates to its content, how order, level
 * and key state follow show and hide calls, what closing posts, and who keeps a window alive.
 * Windows are made on an application that shares the fixture's notification center and clock loop.
 * A RecordingView hosted in a window logs its appear and disappear events as evidence of
 * visibility. The lifetime test also runs the loop, because a hidden window is let go only after
 * the job that hid it.
 */
#include "platform/appkit/window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/application.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::platform {
namespace {

using ::testing::ElementsAre;

class RecordingView : public ui::View {
  public:
    ui::ViewNode body() override { return ui::text("content").frame(100, 50); }
    void onAppear() override { events.push_back("appear"); }
    void onDisappear() override { events.push_back("disappear"); }

    std::vector<std::string> events;
};

class WindowTest : public testing::ManualClockTest {
  protected:
    // The rect given is that of the content, so the frame comes out taller: 420 of content plus a
    // title bar of 28 gives 448.
    std::shared_ptr<Window> titledWindow() {
        return Window::make(app_, ui::Rect{{0, 0}, {480, 420}},
                            WindowStyleMask::titled | WindowStyleMask::closable, BackingStoreType::buffered,
                            false);
    }

    // app_ is built from center_, and members are built in the order of their declaration, so
    // center_ must stay above app_.
    NotificationCenter center_;
    Application app_{clock_.loop(), center_, [](int) {}};
};

TEST_F(WindowTest, GeometryOfTitledAndBorderlessWindows) {
    const auto titled = titledWindow();
    EXPECT_EQ(titled->frame(), (ui::Rect{{0, 0}, {480, 448}})) << "content plus the title bar";
    EXPECT_EQ(titled->contentLayoutRect(), (ui::Rect{{0, 0}, {480, 420}}));

    titled->setFrame(ui::Rect{{100, 200}, {480, 448}}, true);
    // The origin is the bottom-left corner and y grows upwards. The top edge is at 200 + 448 =
    // 648; the new frame is 300 + 28 = 328 high, so the origin moves up to 648 - 328 = 320.
    titled->setContentSize(ui::Size{480, 300});
    EXPECT_EQ(titled->frame(), (ui::Rect{{100, 320}, {480, 328}})) << "the top-left corner stays";

    titled->center();
    const auto visible = Screen::main().visibleFrame;
    EXPECT_EQ(titled->frame().origin,
              (ui::Point{(visible.size.width - 480) / 2, (visible.size.height - 328) / 2}));
    EXPECT_EQ(titled->screen(), Screen::main());
    // The window now spans x from -5000 to -4520, so no part of it is on a screen.
    titled->setFrame(ui::Rect{{-5000, 0}, {480, 328}}, false);
    EXPECT_EQ(titled->screen(), std::nullopt);

    const auto borderless = Window::make(app_, ui::Rect{{0, 0}, {260, 10}}, WindowStyleMask::borderless,
                                         BackingStoreType::buffered, false);
    EXPECT_EQ(borderless->frame(), (ui::Rect{{0, 0}, {260, 10}}));
    EXPECT_FALSE(borderless->hasShadow());
    EXPECT_FALSE(borderless->hasCloseButton());
}

TEST_F(WindowTest, OrderingKeyStateAndTheHostedViewFollowVisibility) {
    const auto first = titledWindow();
    const auto second = titledWindow();
    const auto view = std::make_shared<RecordingView>();
    first->setContentViewController(std::make_shared<ui::HostingController>(view));
    EXPECT_TRUE(view->events.empty()) << "a hidden window shows nothing";

    first->makeKeyAndOrderFront();
    second->makeKeyAndOrderFront();
    EXPECT_TRUE(second->isKeyWindow());
    EXPECT_FALSE(first->isKeyWindow());
    EXPECT_THAT(app_.orderedWindows(), ElementsAre(second, first));
    EXPECT_EQ(first->occlusionState(), windowOcclusionStateVisible);

    first->makeKeyAndOrderFront();
    EXPECT_THAT(app_.orderedWindows(), ElementsAre(first, second));
    first->setLevel(WindowLevel::normal);
    // Raising the level reorders the list at once, with no further order call: second moves ahead
    // although first was brought to the front last.
    second->setLevel(WindowLevel::floating);
    EXPECT_THAT(app_.orderedWindows(), ElementsAre(second, first)) << "a floating window stays above";

    first->orderOut();
    // Hiding the key window hands the key state to no other window, even though second is still
    // visible.
    EXPECT_EQ(app_.keyWindow(), nullptr);
    EXPECT_EQ(first->occlusionState(), 0u);
    EXPECT_THAT(view->events, ElementsAre("appear", "disappear"));
}

TEST_F(WindowTest, CloseButtonPostsWillCloseAndHidesTheWindowWhichStaysUsable) {
    std::vector<std::string> closing;
    center_.addObserver(std::string(windowWillCloseNotification), [&](const Notification& notification) {
        closing.push_back(notification.object.value_or(""));
    });
    const auto closable = titledWindow();
    // Without the closable style, performClose must neither hide the window nor post the
    // notification, so the list below holds one identifier.
    const auto fixed = Window::make(app_, ui::Rect{{0, 0}, {10, 10}}, WindowStyleMask::titled,
                                    BackingStoreType::buffered, false);
    closable->makeKeyAndOrderFront();
    fixed->orderFront();

    fixed->performClose();
    EXPECT_TRUE(fixed->isVisible()) << "no close button";
    closable->performClose();
    EXPECT_FALSE(closable->isVisible());
    EXPECT_THAT(closing, ElementsAre(closable->identifier()));

    closable->makeKeyAndOrderFront();
    EXPECT_TRUE(closable->isVisible());
    EXPECT_THAT(app_.windows(), ElementsAre(closable, fixed));
}

TEST_F(WindowTest, TheApplicationKeepsAVisibleWindowAliveAndLetsItGoAfterTheJobThatHidesIt) {
    // The temporary shared_ptr ends with this statement, so expiry shows that the application
    // holds no strong reference to a window before it is shown.
    const std::weak_ptr<Window> neverShown = titledWindow();
    EXPECT_TRUE(neverShown.expired()) << "a window never shown lives only while held";

    struct HideCase {
        const char* name;
        void (*hide)(Window&);
    };
    const HideCase cases[] = {
        {"closed", [](Window& window) { window.close(); }},
        {"ordered out", [](Window& window) { window.orderOut(); }},
    };
    for (const auto& [name, hide] : cases) {
        SCOPED_TRACE(name);
        const auto view = std::make_shared<RecordingView>();
        std::weak_ptr<Window> weak;
        std::weak_ptr<ui::HostingController> content;
        {
            const auto window = titledWindow();
            window->setContentViewController(std::make_shared<ui::HostingController>(view));
            window->makeKeyAndOrderFront();
            weak = window;
            content = window->contentViewController();
        }
        clock_.runUntilIdle();
        ASSERT_FALSE(weak.expired()) << "visible, the application keeps it";
        EXPECT_EQ(app_.orderedWindows().front(), weak.lock());

        clock_.loop().post([&] {
            // The strong pointer from lock() ends with this statement, so the check after it sees
            // what the application itself still holds. A window destroyed here would vanish under
            // code still running in the same job.
            hide(*weak.lock());
            EXPECT_FALSE(weak.expired()) << "not within the job that hid it";
        });
        clock_.runUntilIdle();
        EXPECT_TRUE(weak.expired());
        EXPECT_TRUE(content.expired()) << "nor is its content kept";
        EXPECT_THAT(view->events, ElementsAre("appear", "disappear"));
    }

    // Shown again before it is let go, it stays.
    std::weak_ptr<Window> weak;
    {
        const auto window = titledWindow();
        window->orderFront();
        // Hidden and shown again before the loop runs, so letting go must depend on the window
        // still being hidden by then.
        window->orderOut();
        window->orderFront();
        weak = window;
    }
    clock_.runUntilIdle();
    ASSERT_FALSE(weak.expired());
    EXPECT_TRUE(weak.lock()->isVisible());
}

}  // namespace
}  // namespace quarn::platform
