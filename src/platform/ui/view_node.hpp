#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/style.hpp"
#include "runtime/wall_clock.hpp"

namespace quarn::platform {
class Calendar;
struct CalendarDay;
struct Notification;
}  // namespace quarn::platform

namespace quarn::platform::ui {

class View;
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
    // A nested view: the host builds its body as the node's one child.
    view,
    // Its first child, with the other children drawn over it; it takes the first child's size.
    overlay,
    datePicker,
    // A text field that masks what it holds.
    secureField,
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
        std::optional<double> minWidth;
        std::optional<double> minHeight;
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
        // Further attributes as name and value, in the order given: animations, transitions, styles of
        // controls and anything else that changes how the node looks but not what it is.
        std::vector<std::pair<std::string, std::string>> attributes;
        // Texts: at most this many lines (none: as many as needed), shortened at "head", "middle" or "tail"
        // when the text does not fit (empty: the end).
        std::optional<int> lineLimit;
        std::string truncationMode;
        // The tooltip.
        std::string help;
        // A stroke drawn inside the node's bounds, in `borderShape` (a rectangle when unset).
        std::optional<Paint> border;
        double borderWidth = 0;
        std::optional<Shape> borderShape;
        // Images: smoothed when scaled; false scales by nearest neighbour (pixel art, codes).
        bool interpolated = true;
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
        // Fields whose text must not leave the window: the text rendering shows a fixed mask.
        bool sensitive = false;
        // Date pickers: the chosen moment, the first day offered, and the choice of a day (see chooseDay).
        std::optional<runtime::WallTime> date;
        std::optional<runtime::WallTime> minimumDate;
        std::function<bool(const CalendarDay&)> onChooseDay;
    };
    // What the host does for the node beyond drawing it.
    struct Events {
        // Local notifications observed while the node is shown.
        std::vector<std::pair<std::string, std::function<void(const Notification&)>>> receivers;
        // The key under which the node publishes its measured height (empty: none).
        std::string heightPreferenceKey;
        // Called with the value of a key, as the node's subtree publishes it, whenever it changes.
        std::vector<std::pair<std::string, std::function<void(double)>>> preferenceHandlers;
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
    Events events;
    // Nested views: the view whose body the host builds into `children`.
    std::shared_ptr<View> view;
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
    ViewNode& minFrame(std::optional<double> minWidth, std::optional<double> minHeight);
    ViewNode& attribute(std::string name, std::string value);
    ViewNode& privacySensitive();
    // Wraps the node: it becomes the first child of an overlay node that draws `layer` over it.
    ViewNode& overlay(ViewNode layer, Alignment alignment = Alignment::center);
    // Calls `handler` for each local notification named `name` while the node is shown.
    ViewNode& onReceive(std::string name, std::function<void(const Notification&)> handler);
    // Publishes the node's measured height under `key` (a later publisher in the tree replaces an earlier).
    ViewNode& publishHeight(std::string key);
    ViewNode& onPreferenceChange(std::string key, std::function<void(double)> handler);
    ViewNode& lineLimit(int lines);
    ViewNode& truncationMode(std::string mode);
    ViewNode& help(std::string tooltip);
    ViewNode& border(Paint paint, double width, std::optional<Shape> shape = std::nullopt);
    ViewNode& interpolation(bool smoothed);

    // Buttons: runs the action unless the button is disabled. Other nodes: does nothing. Returns whether an
    // action ran. The action may rebuild the tree that holds this node: the node is not used after it.
    bool press() const;
    // Toggles: switches to `on` unless disabled. Fields: takes `value` as typed text unless disabled. Date
    // pickers: chooses `day` unless it is before the first day offered. Each returns whether it acted.
    bool setOn(bool on) const;
    bool type(const std::string& value) const;
    bool chooseDay(const CalendarDay& day) const;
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
// A nested view, built by the host (see StatefulView).
ViewNode embed(std::shared_ptr<View> view);
ViewNode secureField(std::string placeholder, std::string value,
                     std::function<void(const std::string&)> onValueChange);
// A date picker for the day only. Choosing a day keeps the selection's local time of day; a day before
// the local day of `minimum` is refused, and a choice before `minimum` itself becomes `minimum`.
ViewNode datePicker(std::string label, runtime::WallTime selection, std::optional<runtime::WallTime> minimum,
                    std::function<void(runtime::WallTime)> onChange, const Calendar& calendar);

std::string describe(NodeKind kind);

}  // namespace quarn::platform::ui
