#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/style.hpp"

namespace quarn::platform::ui {

class ViewBridge;

enum class NodeKind : std::uint8_t {
    vstack,
    hstack,
    zstack,
    text,
    image,
    button,
    toggle,
    textField,
    picker,
    progress,
    spacer,
    divider,
};

// One node of a view tree, as a value: what a view's body describes. Nothing is drawn; the attributes are
// data that layout, the text rendering and tests read. Trees are rebuilt from their views' state, never
// edited in place by the views.
//
// Modifiers change the node and return it, so a row reads like the declaration it stands for:
//   text("Unable to Sync").font(Font::system(14, FontWeight::bold)).padding(Edge::bottom, 8)
// They return a reference: copy the result into a tree before the full expression ends.
struct ViewNode {
    struct Layout {
        std::optional<double> spacing;  // stacks: between rows or columns (8 when unset)
        Alignment alignment = Alignment::center;
        EdgeInsets padding;
        std::optional<double> width;
        std::optional<double> height;
        bool fillsWidth = false;  // as wide as the proposal allows
        Point offset;             // drawn moved by this much; layout is unchanged
    };
    struct Look {
        std::optional<Font> font;
        std::optional<Paint> foreground;
        std::optional<Paint> background;
        std::optional<Shape> backgroundShape;  // the background fills this shape (a rectangle when unset)
        std::optional<Shape> clipShape;
        std::optional<TextAlignment> multilineTextAlignment;
        bool resizable = false;           // images: scaled to their frame
        std::string symbolRenderingMode;  // symbols: "multicolor", "hierarchical", ... (empty: default)
        std::string buttonStyle;          // buttons: "plain", "bordered", ... (empty: default)
        std::string keyboardShortcut;     // buttons: "defaultAction" (Return), "cancelAction" (Escape)
        bool hasShadow = false;
    };
    struct Control {
        bool disabled = false;
        bool isOn = false;                 // toggles
        std::string value;                 // fields: the text; pickers: the selection
        std::vector<std::string> options;  // pickers
        std::optional<double> fraction;    // progress: 0...1, none when indeterminate
        std::function<void()> action;      // buttons
        std::function<void(bool)> onToggle;
        std::function<void(const std::string&)> onValueChange;  // fields and pickers
    };

    NodeKind kind = NodeKind::vstack;
    // Text: its content. Fields: the placeholder. Toggles and pickers: the label.
    std::string text;
    // Names the node for tests and accessibility.
    std::string key;
    Image image;
    // Stacks: their rows or columns. Buttons: the label.
    std::vector<ViewNode> children;
    Layout layout;
    Look look;
    Control control;
    // A node that hosts a platform view (see bridgeNode in view_bridge.hpp); null for every other node.
    std::shared_ptr<ViewBridge> bridge;

    ViewNode& id(std::string value);
    ViewNode& font(Font value);
    ViewNode& foreground(Paint value);
    ViewNode& foreground(Color value) { return foreground(Paint::of(value)); }
    ViewNode& background(Paint value, std::optional<Shape> shape = std::nullopt);
    ViewNode& background(Color value) { return background(Paint::of(value)); }
    ViewNode& clip(Shape shape);
    ViewNode& multilineTextAlignment(TextAlignment value);
    ViewNode& padding(Edge edges, double amount);
    ViewNode& padding(double amount) { return padding(Edge::all, amount); }
    ViewNode& frame(std::optional<double> width, std::optional<double> height);
    ViewNode& fillWidth(std::optional<double> height = std::nullopt);
    ViewNode& offset(double x, double y);
    ViewNode& resizable();
    ViewNode& symbolRenderingMode(std::string mode);
    ViewNode& buttonStyle(std::string style);
    ViewNode& keyboardShortcut(std::string shortcut);
    ViewNode& shadow();
    ViewNode& disabled(bool value = true);

    // Buttons: runs the action unless the button is disabled. Other nodes: does nothing. Returns whether an
    // action ran. The action may rebuild the tree that holds this node: the node is not used after it.
    bool press() const;
};

// Builders, one per kind of node.
ViewNode vstack(std::vector<ViewNode> rows, std::optional<double> spacing = std::nullopt,
                Alignment alignment = Alignment::center);
ViewNode hstack(std::vector<ViewNode> columns, std::optional<double> spacing = std::nullopt,
                Alignment alignment = Alignment::center);
ViewNode zstack(std::vector<ViewNode> layers, Alignment alignment = Alignment::center);
ViewNode text(std::string content);
ViewNode image(Image source);
ViewNode button(ViewNode label, std::function<void()> action);
ViewNode button(std::string label, std::function<void()> action);
ViewNode toggle(std::string label, bool isOn, std::function<void(bool)> onToggle);
ViewNode textField(std::string placeholder, std::string value,
                   std::function<void(const std::string&)> onValueChange);
ViewNode picker(std::string label, std::vector<std::string> options, std::string selection,
                std::function<void(const std::string&)> onSelect);
ViewNode progressView(std::optional<double> fraction = std::nullopt);
ViewNode spacer();
ViewNode divider();

std::string describe(NodeKind kind);

}  // namespace quarn::platform::ui
