#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/view_node.hpp"

namespace quarn::platform::ui {

// Finds nodes in a view tree, depth first in the order the tree lists them. The pointers stay valid until
// the tree changes.
class ViewQuery {
  public:
    using Predicate = std::function<bool(const ViewNode&)>;

    ViewQuery() = delete;

    static const ViewNode* first(const ViewNode& root, const Predicate& predicate);
    static std::vector<const ViewNode*> all(const ViewNode& root, const Predicate& predicate);

    // The first node whose key is `key`.
    static const ViewNode* byKey(const ViewNode& root, std::string_view key);
    // The first text node that reads `content`.
    static const ViewNode* text(const ViewNode& root, std::string_view content);
    // The first button whose label reads `label`.
    static const ViewNode* button(const ViewNode& root, std::string_view label);
    static std::vector<const ViewNode*> ofKind(const ViewNode& root, NodeKind kind);

    // The texts of a node and its descendants, in order: what a reader of the view sees.
    static std::vector<std::string> texts(const ViewNode& root);
};

}  // namespace quarn::platform::ui
