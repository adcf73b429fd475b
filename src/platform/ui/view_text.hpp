#pragma once

#include <string>

#include "platform/ui/view_node.hpp"

namespace quarn::platform::ui {

// Writes a view tree as text for debugging and tests: one line per node, indented two spaces per level,
// with the node's kind, its text in quotes, its key and every attribute that differs from the default:
//   VStack spacing=0 frame=(260, -)
//     Text "Unable to Sync" font=system 14 bold multilineTextAlignment=center padding=(0, 0, 8, 0)
// A privacy-sensitive field (a secure field, or one marked so) shows a fixed mask in place of its text.
class ViewText {
  public:
    ViewText() = delete;

    static std::string render(const ViewNode& root);
    // The one line of a node, without its children and indentation.
    static std::string line(const ViewNode& node);
};

}  // namespace quarn::platform::ui
