/*
 * Matches the bridges found in a newly built tree with the platform views kept from earlier
 * builds, using the child-index path as identity. An update first lists the bridges, then makes or
 * drops instances, and only then passes current values to the views.
 */
#include "platform/ui/view_bridge.hpp"

#include <set>
#include <utility>

#include "platform/ui/view_node.hpp"

namespace quarn::platform::ui {

ViewNode bridgeNode(std::shared_ptr<ViewBridge> bridge) {
    ViewNode node = zstack({});
    node.bridge = std::move(bridge);
    return node;
}

// Lists a node before its children, which gives the tree order of the updates. The position is one
// shared path, pushed and popped around each child, and the pointers found refer into the tree
// itself.
void BridgeHost::collect(const ViewNode& node, Position& position,
                         std::vector<std::pair<Position, const ViewNode*>>& found) const {
    if (node.bridge) {
        found.emplace_back(position, &node);
    }
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        position.push_back(i);
        collect(node.children[i], position, found);
        position.pop_back();
    }
}

void BridgeHost::update(const ViewNode& tree) {
    std::vector<std::pair<Position, const ViewNode*>> found;
    Position position;
    collect(tree, position, found);

    std::set<Position> present;
    for (const auto& [where, node] : found) {
        present.insert(where);
        // Adds an empty instance for a new position; its null view is what marks it as still to be
        // made.
        auto& instance = instances_[where];
        if (!instance.view) {
            instance.view = node->bridge->makeView();
            instance.coordinator = node->bridge->makeCoordinator();
            instance.view->setWindow(window_);
        }
    }
    std::erase_if(instances_, [&present](const auto& entry) { return present.count(entry.first) == 0; });
    for (const auto& [where, node] : found) {
        // Held here: an update may rebuild the tree that holds the node.
        const auto instance = instances_[where];
        const auto bridge = node->bridge;
        bridge->updateView(*instance.view, instance.coordinator);
    }
}

void BridgeHost::setWindow(std::weak_ptr<Window> window) {
    window_ = std::move(window);
    for (auto& [where, instance] : instances_) {
        instance.view->setWindow(window_);
    }
}

}  // namespace quarn::platform::ui
