#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace quarn::platform {
class Window;
}

namespace quarn::platform::ui {

struct ViewNode;

// A platform view hosted inside a view tree (the empty view of a bridge). It knows the window whose
// content shows it, once it is in one. Main thread only.
class PlatformView : public std::enable_shared_from_this<PlatformView> {
  public:
    virtual ~PlatformView() = default;
    // The window that shows this view, or null while it is in none.
    std::shared_ptr<Window> window() const { return window_.lock(); }
    void setWindow(std::weak_ptr<Window> window) { window_ = std::move(window); }

  private:
    std::weak_ptr<Window> window_;
};

// A view that hosts a platform view: the host makes its platform view and its coordinator once per
// position in the tree, keeps them while a bridge stays at that position, and calls updateView after every
// build of the tree, the first included, with the bridge's current values. Main thread only.
class ViewBridge {
  public:
    virtual ~ViewBridge() = default;
    virtual std::shared_ptr<PlatformView> makeView() = 0;
    virtual std::shared_ptr<void> makeCoordinator() = 0;
    virtual void updateView(PlatformView& view, const std::shared_ptr<void>& coordinator) = 0;
};

// A node holding `bridge`: it takes no room (lay it behind content, in a zstack).
ViewNode bridgeNode(std::shared_ptr<ViewBridge> bridge);

// The platform views and coordinators of one tree's bridges, by position (the child indices from the
// root). Used by the hosting controller.
class BridgeHost {
  public:
    // Makes what new positions need, drops what left the tree, then updates every bridge in tree order.
    void update(const ViewNode& tree);
    // The window showing the tree, given to every platform view now and to those made later.
    void setWindow(std::weak_ptr<Window> window);
    std::size_t size() const { return instances_.size(); }

  private:
    struct Instance {
        std::shared_ptr<PlatformView> view;
        std::shared_ptr<void> coordinator;
    };
    using Position = std::vector<std::size_t>;

    void collect(const ViewNode& node, Position& position,
                 std::vector<std::pair<Position, const ViewNode*>>& found) const;

    std::map<Position, Instance> instances_;
    std::weak_ptr<Window> window_;
};

}  // namespace quarn::platform::ui
