#pragma once

#include "platform/ui/geometry.hpp"
#include "platform/ui/view_node.hpp"

namespace quarn::platform::ui {

// Sizes a view tree the way a headless window system can: from its data, with fixed metrics, so that the
// same tree always measures the same. The rules:
// - Text: lines of the font's size × 1.2 (rounded up); each character is half the font's size wide (13
//   points when no font is set). A text wider than the proposed width wraps onto more lines.
// - Images: their frame when resizable, else the font's size square for symbols and 32 × 32 for icons.
// - Buttons: their label, plus 16 × 6 unless the style is "plain". Toggles: the label plus 30, at least 20
//   high. Fields and pickers: 22 high, fields as wide as proposed (200 when unbounded), pickers the label
//   plus 120. Progress bars: 6 high, as wide as proposed (200 when unbounded). Dividers: 1 high. Date
//   pickers: a month calendar of 140 × 160. Secure fields as fields.
// - Nested views and overlays: their first child (the layers over it do not count).
// - Stacks: vertical ones as wide as their widest row and as high as their rows plus the spacing (8 when
//   unset) between them; horizontal ones the other way round; depth stacks the largest of their layers.
// - A frame's width or height replaces the content's; a node that fills the width takes the proposed width
//   when it is bounded; a minimum width or height raises the result to it. Padding is added outside;
//   offsets do not change the layout.
class Layout {
  public:
    Layout() = delete;

    // The node's size for a proposal (either length may be `unbounded`).
    static Size measure(const ViewNode& node, Size proposal);
};

}  // namespace quarn::platform::ui
