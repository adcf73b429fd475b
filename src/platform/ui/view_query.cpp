/*
 * Searches a view tree by testing a predicate on each node before its children. The named lookups
 * only supply a predicate to `first` or `all`, which run the two recursive walks. Both walks
 * follow `children` alone, so a nested view's content is found only once it has been built into
 * them.
 */
#include "platform/ui/view_query.hpp"

namespace quarn::platform::ui {

namespace {

// Stops at the first match, so a matching parent wins over its descendants; null means no match.
const ViewNode* firstIn(const ViewNode& node, const ViewQuery::Predicate& predicate) {
    if (predicate(node)) {
        return &node;
    }
    for (const auto& child : node.children) {
        if (const auto* found = firstIn(child, predicate)) {
            return found;
        }
    }
    return nullptr;
}

void collect(const ViewNode& node, const ViewQuery::Predicate& predicate, std::vector<const ViewNode*>& out) {
    if (predicate(node)) {
        out.push_back(&node);
    }
    // Goes on below a match too, so nested matches are all listed.
    for (const auto& child : node.children) {
        collect(child, predicate, out);
    }
}

}  // namespace

const ViewNode* ViewQuery::first(const ViewNode& root, const Predicate& predicate) {
    return firstIn(root, predicate);
}

std::vector<const ViewNode*> ViewQuery::all(const ViewNode& root, const Predicate& predicate) {
    std::vector<const ViewNode*> found;
    collect(root, predicate, found);
    return found;
}

const ViewNode* ViewQuery::byKey(const ViewNode& root, std::string_view key) {
    return first(root, [key](const ViewNode& node) { return node.key == key; });
}

const ViewNode* ViewQuery::text(const ViewNode& root, std::string_view content) {
    return first(root, [content](const ViewNode& node) {
        return node.kind == NodeKind::text && node.text == content;
    });
}

const ViewNode* ViewQuery::button(const ViewNode& root, std::string_view label) {
    return first(root, [label](const ViewNode& node) {
        // Searches the whole label, so a button whose label stacks an image and a text is found by
        // that text.
        return node.kind == NodeKind::button && !node.children.empty() &&
               ViewQuery::text(node.children.front(), label) != nullptr;
    });
}

std::vector<const ViewNode*> ViewQuery::ofKind(const ViewNode& root, NodeKind kind) {
    return all(root, [kind](const ViewNode& node) { return node.kind == kind; });
}

std::vector<std::string> ViewQuery::texts(const ViewNode& root) {
    std::vector<std::string> found;
    for (const auto* node : ofKind(root, NodeKind::text)) {
        found.push_back(node->text);
    }
    return found;
}

}  // namespace quarn::platform::ui
