/*
 * Drives the cycle from a view's state to a measured tree. A change reported by an observed object
 * or by the graph calls update(), which builds and measures the tree, tells the view, publishes
 * the size, and then passes the tree to the preferences and the bridges. Calls that need a tree go
 * through layoutSubtreeIfNeeded(), so the first of them triggers the first build.
 */
#include "platform/ui/hosting_controller.hpp"

#include <stdexcept>
#include <utility>

#include "platform/appkit/window.hpp"
#include "platform/ui/layout.hpp"
#include "platform/ui/view_graph.hpp"
#include "platform/ui/view_query.hpp"

namespace quarn::platform::ui {

HostingController::HostingController(std::shared_ptr<View> rootView)
    : rootView_(std::move(rootView)), graph_(std::make_unique<ViewGraph>([this] { update(); })) {
    if (!rootView_) {
        throw std::invalid_argument("a hosting controller needs a view");
    }
    // The subscriptions end with the controller, so the observers never see it destroyed.
    for (const auto& object : rootView_->observedObjects()) {
        if (object) {
            objectObservations_.push_back(object->observe([this] { update(); }));
        }
    }
}

// Defined here because unique_ptr needs the complete ViewGraph to delete it, and the header only
// declares that class.
HostingController::~HostingController() = default;

// Switching the preferred size on after a build publishes the ideal size already measured.
// Switching it off leaves the last published value in place.
void HostingController::setSizingOptions(SizingOptions options) {
    sizingOptions_ = options;
    if (built_) {
        publishSize(idealSize_);
    }
}

const ViewNode& HostingController::tree() {
    layoutSubtreeIfNeeded();
    return tree_;
}

void HostingController::update() {
    // A change made while the tree is being built (by the view's body or by an observer of its size) builds
    // it once more afterwards instead of recursing.
    if (updating_) {
        updateAgain_ = true;
        return;
    }
    updating_ = true;
    // Ends after a pass during which nobody asked for another, so bodies and observers must
    // settle. Each repeat runs all the steps, which leaves the bridges with the newest tree.
    do {
        updateAgain_ = false;
        tree_ = graph_->build(*rootView_);
        built_ = true;
        idealSize_ = Layout::measure(tree_, Size{unbounded, unbounded});
        rootView_->layoutDidChange(idealSize_);
        publishSize(idealSize_);
        graph_->deliverPreferences(tree_, Size{unbounded, unbounded});
        bridges_.update(tree_);
    } while (updateAgain_);
    updating_ = false;
}

// The value is stored before the observers run, so one that reads it back sees the new size. A
// first size of 0 by 0 equals the initial value and notifies nobody.
void HostingController::publishSize(Size size) {
    if (!contains(sizingOptions_, SizingOptions::preferredContentSize) || size == preferredContentSize_) {
        return;
    }
    preferredContentSize_ = size;
    preferredContentSizeObservers_.notify(size);
}

Size HostingController::sizeThatFits(Size proposal) {
    layoutSubtreeIfNeeded();
    return Layout::measure(tree_, proposal);
}

void HostingController::layoutSubtreeIfNeeded() {
    if (!built_) {
        update();
    }
}

Size HostingController::fittingSize() {
    layoutSubtreeIfNeeded();
    return idealSize_;
}

KeyValueObservation HostingController::observePreferredContentSize(
    std::function<void(const Size&)> onNewValue) {
    return preferredContentSizeObservers_.add(std::move(onNewValue));
}

ViewEnvironment& HostingController::environment() {
    return graph_->environment();
}

void HostingController::setHostingWindow(std::weak_ptr<Window> window, NotificationCenter* center) {
    // The bridges take their copy first, because the move on the next line empties `window`.
    bridges_.setWindow(window);
    graph_->environment().hostingWindow = std::move(window);
    graph_->setNotificationCenter(center);
}

std::shared_ptr<Window> HostingController::hostingWindow() const {
    return graph_->environment().hostingWindow.lock();
}

// The flag makes repeated calls harmless and pairs each onAppear with one onDisappear. The tree is
// built before the graph is told that it is shown.
void HostingController::viewDidAppear() {
    if (appeared_) {
        return;
    }
    appeared_ = true;
    layoutSubtreeIfNeeded();
    graph_->setShown(true);
    rootView_->onAppear();
}

void HostingController::viewDidDisappear() {
    if (!appeared_) {
        return;
    }
    appeared_ = false;
    graph_->setShown(false);
    rootView_->onDisappear();
}

bool HostingController::pressButton(std::string_view label) {
    if (const auto window = hostingWindow(); window && window->isVisible()) {
        window->makeKey();
    }
    // Looked up after makeKey(), so a rebuild set off by the window becoming key is already in the
    // tree searched.
    const ViewNode* found = ViewQuery::button(tree(), label);
    return found != nullptr && found->press();
}

}  // namespace quarn::platform::ui
