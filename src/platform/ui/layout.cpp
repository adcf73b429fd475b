/*
 * Computes the size of a view tree for a proposed size, without placing anything. Layout::measure
 * handles padding, fixed lengths and minimums around a node, and measureContent picks the rule for
 * its kind; stacks, buttons and wrapper nodes call Layout::measure again for their children.
 * Proposals travel down and sizes come back up, with no state kept between calls. Text is
 * estimated from its length and font size, so no font is consulted.
 */
#include "platform/ui/layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace quarn::platform::ui {

namespace {

constexpr double kDefaultFontSize = 13;
constexpr double kDefaultSpacing = 8;
constexpr double kIconSide = 32;
constexpr double kUnboundedControlWidth = 200;
// A month calendar at its natural size.
constexpr double kDatePickerWidth = 140;
constexpr double kDatePickerHeight = 160;

// False for NaN as well as for `unbounded`.
bool bounded(double length) {
    return std::isfinite(length);
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 only continuation bytes
// have. The two bytes C3 A9 thus count as one.
std::size_t codePoints(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

double fontSize(const ViewNode& node) {
    return node.look.font ? node.look.font->size : kDefaultFontSize;
}

double lineHeight(const ViewNode& node) {
    return std::ceil(fontSize(node) * 1.2);
}

// Takes half the font size per code point. At size 13, 40 code points are 260 wide and a line is
// ceil(15.6) = 16 high; in a width of 100 that makes ceil(2.6) = 3 lines, so 100 by 48. Empty text
// keeps the height of one line, and a width of zero or less gives one unwrapped line, which also
// avoids dividing by zero.
Size measureText(const ViewNode& node, double width) {
    const double natural = static_cast<double>(codePoints(node.text)) * fontSize(node) * 0.5;
    if (natural == 0) {
        return Size{0, lineHeight(node)};
    }
    if (!bounded(width) || natural <= width || width <= 0) {
        return Size{natural, lineHeight(node)};
    }
    return Size{width, std::ceil(natural / width) * lineHeight(node)};
}

// A resizable image takes its frame only when both lengths are set; with one of them it falls
// through to the natural size.
Size measureImage(const ViewNode& node) {
    if (node.look.resizable && node.layout.width && node.layout.height) {
        return Size{*node.layout.width, *node.layout.height};
    }
    if (node.image.source == Image::Source::systemSymbol) {
        return Size{fontSize(node), fontSize(node)};
    }
    return Size{kIconSide, kIconSide};
}

double proposedOr(double width, double fallback) {
    return bounded(width) ? width : fallback;
}

// Spacing is added before each child but the first: three children 16 high with a spacing of 8
// give 48 + 16 = 64 in a vstack. A spacer has no size here but still brings its spacing. Children
// of an hstack are offered unbounded width and so report their natural one; in the other stacks
// each child gets the whole proposal, whatever its siblings take.
Size measureStack(const ViewNode& node, Size proposal) {
    const double spacing = node.layout.spacing.value_or(kDefaultSpacing);
    Size total;
    bool first = true;
    for (const auto& child : node.children) {
        const Size size = Layout::measure(
            child, node.kind == NodeKind::hstack ? Size{unbounded, proposal.height} : proposal);
        switch (node.kind) {
            case NodeKind::vstack:
                total.width = std::max(total.width, size.width);
                total.height += size.height + (first ? 0 : spacing);
                break;
            case NodeKind::hstack:
                total.width += size.width + (first ? 0 : spacing);
                total.height = std::max(total.height, size.height);
                break;
            default:
                total.width = std::max(total.width, size.width);
                total.height = std::max(total.height, size.height);
                break;
        }
        first = false;
    }
    return total;
}

Size measureContent(const ViewNode& node, Size proposal) {
    switch (node.kind) {
        case NodeKind::vstack:
        case NodeKind::hstack:
        case NodeKind::zstack:
            return measureStack(node, proposal);
        case NodeKind::text:
            return measureText(node, proposal.width);
        case NodeKind::image:
            return measureImage(node);
        case NodeKind::button: {
            Size label = node.children.empty() ? Size{} : Layout::measure(node.children.front(), proposal);
            if (node.look.buttonStyle != "plain") {
                label.width += 16;
                label.height += 6;
            }
            return label;
        }
        case NodeKind::toggle: {
            // Measured without a bound, so the label stays on one line however narrow the proposal
            // is.
            const Size label = measureText(node, unbounded);
            return Size{label.width + 30, std::max(20.0, label.height)};
        }
        case NodeKind::textField:
        case NodeKind::secureField:
            return Size{proposedOr(proposal.width, kUnboundedControlWidth), 22};
        case NodeKind::picker:
            return Size{measureText(node, unbounded).width + 120, 22};
        case NodeKind::progress:
            return Size{proposedOr(proposal.width, kUnboundedControlWidth), 6};
        case NodeKind::spacer:
            return Size{};
        case NodeKind::divider:
            // Without a bound the divider claims no width, so it does not widen the ideal size of
            // the stack around it.
            return Size{proposedOr(proposal.width, 0), 1};
        case NodeKind::view:
        case NodeKind::overlay:
            // Only the first child decides the size; further children, if there are any, do not
            // enlarge it.
            return node.children.empty() ? Size{} : Layout::measure(node.children.front(), proposal);
        case NodeKind::datePicker:
            return Size{kDatePickerWidth, kDatePickerHeight};
    }
    return Size{};
}

}  // namespace

Size Layout::measure(const ViewNode& node, Size proposal) {
    const auto& padding = node.layout.padding;
    const double horizontal = padding.leading + padding.trailing;
    const double vertical = padding.top + padding.bottom;

    // Padding is taken off the proposal here and added back at the end, so a fixed length does not
    // include it: a width of 100 with 10 on both sides gives 120. The clamp keeps padding larger
    // than the proposal from offering a negative length.
    Size inner{bounded(proposal.width) ? std::max(0.0, proposal.width - horizontal) : unbounded,
               bounded(proposal.height) ? std::max(0.0, proposal.height - vertical) : unbounded};
    if (node.layout.width) {
        inner.width = *node.layout.width;
    }
    if (node.layout.height) {
        inner.height = *node.layout.height;
    }

    Size size = measureContent(node, inner);
    // Filling needs a finite width; in an unbounded measurement the natural width stays, which
    // keeps the ideal size finite.
    if (node.layout.fillsWidth && bounded(inner.width)) {
        size.width = inner.width;
    }
    if (node.layout.width) {
        size.width = *node.layout.width;
    }
    if (node.layout.height) {
        size.height = *node.layout.height;
    }
    // Minimums come after the fixed lengths and win over them: a width of 50 with a minimum of 80
    // gives 80 before padding.
    if (node.layout.minWidth) {
        size.width = std::max(size.width, *node.layout.minWidth);
    }
    if (node.layout.minHeight) {
        size.height = std::max(size.height, *node.layout.minHeight);
    }
    return Size{size.width + horizontal, size.height + vertical};
}

}  // namespace quarn::platform::ui
