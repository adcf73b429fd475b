/*
 * Turns a view tree into stable text, one line per node. render() walks the tree depth first
 * through renderInto(), which indents by level and takes each line from ViewText::line(). That
 * function starts with the node kind and appends name=value pairs through attribute(), in a fixed
 * order of layout, look, control and events, so equal nodes give equal text. Small helpers format
 * numbers, unset values and quoted strings; no state is kept between calls.
 */
#include "platform/ui/view_text.hpp"

#include <charconv>
#include <optional>

#include "platform/ui/style.hpp"

namespace quarn::platform::ui {

namespace {

constexpr const char* kMask = "••••••••";

// The bound is recognised by exact equality and printed as "inf"; other values go through
// shortestNumberText().
std::string layoutNumber(double value) {
    return value == unbounded ? "inf" : shortestNumberText(value);
}

// An unset value prints as "-", which keeps it apart from an explicit 0: width 260 with no height
// gives (260, -).
std::string optionalNumber(const std::optional<double>& value) {
    return value ? layoutNumber(*value) : "-";
}

// Escapes quotes, backslashes and newlines, so a text with a line break still fills one output
// line. Other bytes pass unchanged, including tabs and the bytes of multi-byte UTF-8 characters,
// which cannot equal these ASCII characters.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

// The value is appended as it stands. A caller whose value may hold spaces or quotes has to pass
// it through quoted() first.
void attribute(std::string& out, std::string_view name, const std::string& value) {
    out += ' ';
    out += name;
    out += '=';
    out += value;
}

// Writes a parent before its children, and children in their stored order. The recursion goes as
// deep as the tree; a node at depth 2 is indented by four spaces.
void renderInto(std::string& out, const ViewNode& node, int depth) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += ViewText::line(node);
    out += '\n';
    for (const auto& child : node.children) {
        renderInto(out, child, depth + 1);
    }
}

}  // namespace

std::string ViewText::line(const ViewNode& node) {
    std::string out = describe(node.kind);
    // A text node prints its string even when empty, as Text "", while other kinds leave an empty
    // one out.
    if (!node.text.empty() || node.kind == NodeKind::text) {
        out += ' ';
        out += quoted(node.text);
    }
    if (!node.key.empty()) {
        attribute(out, "key", node.key);
    }
    if (node.image) {
        attribute(out, "image", describe(node.image));
    }

    const auto& layout = node.layout;
    // Tests whether spacing is set, not whether it is zero, so an explicit 0 prints as spacing=0.
    if (layout.spacing) {
        attribute(out, "spacing", layoutNumber(*layout.spacing));
    }
    if (layout.alignment != Alignment::center) {
        attribute(out, "alignment", describe(layout.alignment));
    }
    if (layout.width || layout.height) {
        attribute(out, "frame",
                  "(" + optionalNumber(layout.width) + ", " + optionalNumber(layout.height) + ")");
    }
    if (layout.fillsWidth) {
        attribute(out, "maxWidth", "inf");
    }
    // One differing edge is enough to print all four, in the order top, leading, bottom, trailing:
    // a bottom padding of 8 alone gives (0, 0, 8, 0).
    if (layout.padding != EdgeInsets{}) {
        const auto& p = layout.padding;
        attribute(out, "padding",
                  "(" + layoutNumber(p.top) + ", " + layoutNumber(p.leading) + ", " + layoutNumber(p.bottom) +
                      ", " + layoutNumber(p.trailing) + ")");
    }
    if (layout.minWidth || layout.minHeight) {
        attribute(out, "minFrame",
                  "(" + optionalNumber(layout.minWidth) + ", " + optionalNumber(layout.minHeight) + ")");
    }
    if (layout.offset != Point{}) {
        attribute(out, "offset",
                  "(" + layoutNumber(layout.offset.x) + ", " + layoutNumber(layout.offset.y) + ")");
    }

    const auto& look = node.look;
    if (look.font) {
        attribute(out, "font", describe(*look.font));
    }
    if (look.foreground) {
        attribute(out, "foreground", describe(*look.foreground));
    }
    if (look.background) {
        attribute(out, "background",
                  describe(*look.background) +
                      (look.backgroundShape ? " in " + describe(*look.backgroundShape) : ""));
    }
    if (look.clipShape) {
        attribute(out, "clip", describe(*look.clipShape));
    }
    if (look.multilineTextAlignment) {
        attribute(out, "multilineTextAlignment", describe(*look.multilineTextAlignment));
    }
    if (look.resizable) {
        attribute(out, "resizable", "true");
    }
    if (!look.symbolRenderingMode.empty()) {
        attribute(out, "symbolRenderingMode", look.symbolRenderingMode);
    }
    if (!look.buttonStyle.empty()) {
        attribute(out, "buttonStyle", look.buttonStyle);
    }
    if (!look.keyboardShortcut.empty()) {
        attribute(out, "keyboardShortcut", look.keyboardShortcut);
    }
    if (look.hasShadow) {
        attribute(out, "shadow", "true");
    }
    for (const auto& [name, value] : look.attributes) {
        attribute(out, name, value);
    }
    if (look.lineLimit) {
        attribute(out, "lineLimit", std::to_string(*look.lineLimit));
    }
    if (!look.truncationMode.empty()) {
        attribute(out, "truncationMode", look.truncationMode);
    }
    if (!look.help.empty()) {
        attribute(out, "help", quoted(look.help));
    }
    if (look.border) {
        attribute(out, "border",
                  describe(*look.border) + " " + layoutNumber(look.borderWidth) +
                      (look.borderShape ? " in " + describe(*look.borderShape) : ""));
    }
    // The test is inverted because interpolation is the default; the attribute appears when it is
    // switched off.
    if (!look.interpolated) {
        attribute(out, "interpolation", "none");
    }

    const auto& control = node.control;
    if (control.disabled) {
        attribute(out, "disabled", "true");
    }
    // Printed for both states, unlike the flags that appear only when set, so a toggle that is off
    // reads isOn=false.
    if (node.kind == NodeKind::toggle) {
        attribute(out, "isOn", control.isOn ? "true" : "false");
    }
    if (node.kind == NodeKind::textField || node.kind == NodeKind::secureField ||
        node.kind == NodeKind::picker || node.kind == NodeKind::datePicker) {
        // A sensitive field shows the same mask whatever it holds, so that not even its length leaves it.
        attribute(out, "value", quoted(control.sensitive && !control.value.empty() ? kMask : control.value));
    }
    if (!control.options.empty()) {
        std::string options;
        for (const auto& option : control.options) {
            // The separator test still works after an empty option, since quoted() turns it into
            // two quote characters: an empty string and B give ["", "B"].
            options += (options.empty() ? "" : ", ") + quoted(option);
        }
        attribute(out, "options", "[" + options + "]");
    }
    if (node.kind == NodeKind::progress) {
        attribute(out, "fraction", optionalNumber(control.fraction));
    }

    const auto& events = node.events;
    // Prints the first member of each receiver entry and repeats the attribute per entry, so two
    // receivers give two onReceive attributes.
    for (const auto& receiver : events.receivers) {
        attribute(out, "onReceive", receiver.first);
    }
    if (!events.heightPreferenceKey.empty()) {
        attribute(out, "publishesHeight", events.heightPreferenceKey);
    }
    for (const auto& handler : events.preferenceHandlers) {
        attribute(out, "onPreferenceChange", handler.first);
    }
    return out;
}

std::string ViewText::render(const ViewNode& root) {
    std::string out;
    renderInto(out, root, 0);
    return out;
}

}  // namespace quarn::platform::ui
