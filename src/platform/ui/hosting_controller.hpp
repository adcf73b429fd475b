#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/subscription.hpp"
#include "platform/ui/view.hpp"
#include "platform/ui/view_bridge.hpp"
#include "platform/ui/view_node.hpp"
#include "platform/ui/view_state.hpp"

namespace quarn::platform {
class NotificationCenter;
class Window;
}  // namespace quarn::platform

namespace quarn::platform::ui {

class ViewGraph;

// Which of its view's sizes a hosting controller publishes.
enum class SizingOptions : std::uint8_t {
    none = 0,
    minSize = 1,
    intrinsicContentSize = 2,
    preferredContentSize = 4,
    maxSize = 8,
};

constexpr SizingOptions operator|(SizingOptions a, SizingOptions b) {
    return static_cast<SizingOptions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

constexpr bool contains(SizingOptions options, SizingOptions option) {
    return (static_cast<unsigned>(options) & static_cast<unsigned>(option)) == static_cast<unsigned>(option);
}

// The observation of a value over time; destroying it ends the observation.
using KeyValueObservation = Subscription;

// Hosts one view as the content of a window: builds the view's tree, builds it again whenever one of the
// view's observed objects or the local state of one of its views changes, measures it, and tells the view
// when it appears and disappears. The ideal size (the tree measured without bounds) is published as the
// preferred content size when the sizing options contain it, and observers of that size hear every new
// value. Nested views, their local state, local-notification receivers and preferences are kept as
// ViewGraph says. Main thread only.
class HostingController {
  public:
    explicit HostingController(std::shared_ptr<View> rootView);
    ~HostingController();
    HostingController(const HostingController&) = delete;
    HostingController& operator=(const HostingController&) = delete;

    const std::shared_ptr<View>& rootView() const { return rootView_; }
    template <class T>
    std::shared_ptr<T> rootViewAs() const {
        return std::dynamic_pointer_cast<T>(rootView_);
    }

    SizingOptions sizingOptions() const { return sizingOptions_; }
    void setSizingOptions(SizingOptions options);

    // The current tree (built on first use).
    const ViewNode& tree();
    // Builds the tree again from the view's state and measures it.
    void update();

    // The tree's size for a proposal; either length may be `unbounded`.
    Size sizeThatFits(Size proposal);
    // Lays the view out when its tree has not been built yet.
    void layoutSubtreeIfNeeded();
    // The tree's ideal size.
    Size fittingSize();

    // Zero until the sizing options contain the preferred content size.
    Size preferredContentSize() const { return preferredContentSize_; }
    // Calls `onNewValue` with each new preferred content size (not with the current one).
    [[nodiscard]] KeyValueObservation observePreferredContentSize(
        std::function<void(const Size&)> onNewValue);

    // What the tree's views see (the hosting window, the clock, the calendar).
    ViewEnvironment& environment();
    // Called by the window that shows the controller's view; `center` is where the tree's receivers
    // observe, and must outlive the controller. An empty window detaches the controller. The window is also
    // the one its bridges' platform views are in.
    void setHostingWindow(std::weak_ptr<Window> window, NotificationCenter* center);
    std::shared_ptr<Window> hostingWindow() const;

    // Called by the window that shows the controller's view.
    void viewDidAppear();
    void viewDidDisappear();
    bool isViewAppeared() const { return appeared_; }

    // Finds the button whose label reads `label` in the current tree and presses it, as a click would: the
    // hosting window, when visible, becomes the key window first. False when there is none or it is
    // disabled (the window is made key all the same, as a click on a disabled button would).
    bool pressButton(std::string_view label);

  private:
    void publishSize(Size size);

    std::shared_ptr<View> rootView_;
    std::unique_ptr<ViewGraph> graph_;
    std::vector<Subscription> objectObservations_;
    SizingOptions sizingOptions_ = SizingOptions::none;
    ViewNode tree_;
    bool built_ = false;
    bool updating_ = false;
    bool updateAgain_ = false;
    bool appeared_ = false;
    Size idealSize_;
    Size preferredContentSize_;
    ObserverList<Size> preferredContentSizeObservers_;
    BridgeHost bridges_;
};

}  // namespace quarn::platform::ui
