/*
 * Builds view trees as plain values and lets a caller act on their controls. The free builders
 * start from an empty node of one kind and fill the fields that kind uses; the chained modifiers
 * then change that node in place and return it. Later, `press`, `setOn`, `type` and `chooseDay`
 * check the kind, the disabled flag and the stored callback before they call it. `datePicker`
 * installs a callback with logic of its own, which turns a chosen day back into a moment through
 * the calendar.
 */
#include "platform/ui/view_node.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "platform/foundation/calendar.hpp"
#include "platform/ui/view.hpp"

namespace quarn::platform::ui {

namespace {

// Treats `edges` as a set of bits: true when the two values share at least one.
bool has(Edge edges, Edge edge) {
    return (static_cast<unsigned>(edges) & static_cast<unsigned>(edge)) != 0;
}

ViewNode node(NodeKind kind) {
    ViewNode result;
    result.kind = kind;
    return result;
}

// An unset spacing stays unset instead of becoming a number here, so a reader can tell it from an
// explicit 0.
ViewNode stack(NodeKind kind, std::vector<ViewNode> children, std::optional<double> spacing,
               Alignment alignment) {
    ViewNode result = node(kind);
    result.children = std::move(children);
    result.layout.spacing = spacing;
    result.layout.alignment = alignment;
    return result;
}

// The view's class name without its namespaces, for the text rendering.
std::string viewTypeName(const View& view) {
    // Through a reference to a polymorphic class, typeid names the dynamic type, but as a mangled
    // string.
    const char* mangled = typeid(view).name();
    int status = 0;
    // `__cxa_demangle` returns a buffer from malloc, so it must be released with free, not delete.
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // "app::Home" becomes "Home". Template names stay whole: in "app::Row<app::Item>" the last
    // "::" lies inside the argument, and cutting there would leave "Item>".
    if (const auto colons = name.rfind("::");
        colons != std::string::npos && name.find('<') == std::string::npos) {
        name.erase(0, colons + 2);
    }
    return name;
}

// Gives an empty string when the calendar has no local fields for the moment.
std::string dayText(const Calendar& calendar, runtime::WallTime moment) {
    const auto fields = calendar.localDateTime(moment);
    if (!fields) {
        return {};
    }
    char buffer[32];
    // Zero padding keeps the width fixed, so March 7 of 2024 reads "2024-03-07".
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", fields->date.year, fields->date.month,
                  fields->date.day);
    return buffer;
}

bool isCalendarDay(const CalendarDay& day) {
    using namespace std::chrono;
    // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not. The last
    // `day` type is fully qualified because the parameter of the same name hides it.
    return year_month_day{year{day.year} / month{day.month} / std::chrono::day{day.day}}.ok();
}

}  // namespace

ViewNode& ViewNode::id(std::string value) {
    key = std::move(value);
    return *this;
}

ViewNode& ViewNode::font(Font value) {
    look.font = value;
    return *this;
}

ViewNode& ViewNode::foreground(Paint value) {
    look.foreground = std::move(value);
    return *this;
}

// Paint and shape are set together, so a second call without a shape also drops the earlier shape.
ViewNode& ViewNode::background(Paint value, std::optional<Shape> shape) {
    look.background = std::move(value);
    look.backgroundShape = shape;
    return *this;
}

ViewNode& ViewNode::clip(Shape shape) {
    look.clipShape = shape;
    return *this;
}

ViewNode& ViewNode::multilineTextAlignment(TextAlignment value) {
    look.multilineTextAlignment = value;
    return *this;
}

// Padding adds up over calls, unlike most of the layout setters: `padding(Edge::top,
// 4).padding(Edge::top, 8)` leaves 12 at the top.
ViewNode& ViewNode::padding(Edge edges, double amount) {
    EdgeInsets insets;
    insets.top = has(edges, Edge::top) ? amount : 0;
    insets.leading = has(edges, Edge::leading) ? amount : 0;
    insets.bottom = has(edges, Edge::bottom) ? amount : 0;
    insets.trailing = has(edges, Edge::trailing) ? amount : 0;
    layout.padding += insets;
    return *this;
}

// Overwrites both sizes: passing nullopt for one clears what an earlier call set.
ViewNode& ViewNode::frame(std::optional<double> width, std::optional<double> height) {
    layout.width = width;
    layout.height = height;
    return *this;
}

ViewNode& ViewNode::fillWidth(std::optional<double> height) {
    layout.fillsWidth = true;
    // Without a height, one set earlier by `frame` is kept.
    if (height) {
        layout.height = height;
    }
    return *this;
}

ViewNode& ViewNode::offset(double x, double y) {
    layout.offset = Point{x, y};
    return *this;
}

ViewNode& ViewNode::resizable() {
    look.resizable = true;
    return *this;
}

ViewNode& ViewNode::symbolRenderingMode(std::string mode) {
    look.symbolRenderingMode = std::move(mode);
    return *this;
}

ViewNode& ViewNode::buttonStyle(std::string style) {
    look.buttonStyle = std::move(style);
    return *this;
}

ViewNode& ViewNode::keyboardShortcut(std::string shortcut) {
    look.keyboardShortcut = std::move(shortcut);
    return *this;
}

ViewNode& ViewNode::shadow() {
    look.hasShadow = true;
    return *this;
}

ViewNode& ViewNode::disabled(bool value) {
    control.disabled = value;
    return *this;
}

ViewNode& ViewNode::minFrame(std::optional<double> minWidth, std::optional<double> minHeight) {
    layout.minWidth = minWidth;
    layout.minHeight = minHeight;
    return *this;
}

// Appends without looking for the name, so giving a name twice leaves two entries in call order.
ViewNode& ViewNode::attribute(std::string name, std::string value) {
    look.attributes.emplace_back(std::move(name), std::move(value));
    return *this;
}

ViewNode& ViewNode::privacySensitive() {
    control.sensitive = true;
    return *this;
}

// The node's key, look and callbacks move into the first child, and modifiers chained after this
// call apply to the wrapper. A button with an overlay must therefore be pressed through that
// child; `press` on the wrapper returns false.
ViewNode& ViewNode::overlay(ViewNode layer, Alignment alignment) {
    ViewNode wrapper = node(NodeKind::overlay);
    wrapper.layout.alignment = alignment;
    // The old content must be moved into the separate wrapper before the wrapper is assigned back
    // over this node.
    wrapper.children.push_back(std::move(*this));
    wrapper.children.push_back(std::move(layer));
    *this = std::move(wrapper);
    return *this;
}

ViewNode& ViewNode::onReceive(std::string name, std::function<void(const Notification&)> handler) {
    events.receivers.emplace_back(std::move(name), std::move(handler));
    return *this;
}

ViewNode& ViewNode::publishHeight(std::string key) {
    events.heightPreferenceKey = std::move(key);
    return *this;
}

ViewNode& ViewNode::onPreferenceChange(std::string key, std::function<void(double)> handler) {
    events.preferenceHandlers.emplace_back(std::move(key), std::move(handler));
    return *this;
}

// Leaves `isOn` as it was: the new value goes only to the handler, and a true result means that
// the handler ran.
bool ViewNode::setOn(bool on) const {
    if (kind != NodeKind::toggle || control.disabled || !control.onToggle) {
        return false;
    }
    const auto onToggle = control.onToggle;
    onToggle(on);
    return true;
}

// Passes `value` as the complete new text, not as an addition. Pickers store their handler in the
// same field, but the kind check turns them away.
bool ViewNode::type(const std::string& value) const {
    if ((kind != NodeKind::textField && kind != NodeKind::secureField) || control.disabled ||
        !control.onValueChange) {
        return false;
    }
    const auto onValueChange = control.onValueChange;
    onValueChange(value);
    return true;
}

// Unlike `setOn` and `type`, this returns the handler's own answer, so false can also mean that
// the day was refused.
bool ViewNode::chooseDay(const CalendarDay& day) const {
    if (kind != NodeKind::datePicker || control.disabled || !control.onChooseDay) {
        return false;
    }
    const auto onChooseDay = control.onChooseDay;
    return onChooseDay(day);
}

ViewNode& ViewNode::lineLimit(int lines) {
    look.lineLimit = lines;
    return *this;
}

ViewNode& ViewNode::truncationMode(std::string mode) {
    look.truncationMode = std::move(mode);
    return *this;
}

ViewNode& ViewNode::help(std::string tooltip) {
    look.help = std::move(tooltip);
    return *this;
}

ViewNode& ViewNode::border(Paint paint, double width, std::optional<Shape> shape) {
    look.border = std::move(paint);
    look.borderWidth = width;
    look.borderShape = shape;
    return *this;
}

ViewNode& ViewNode::interpolation(bool smoothed) {
    look.interpolated = smoothed;
    return *this;
}

bool ViewNode::press() const {
    // An empty std::function would throw when called, so a button without an action counts as not
    // pressed.
    if (kind != NodeKind::button || control.disabled || !control.action) {
        return false;
    }
    // The action may replace the tree that holds this node: run a copy.
    const auto action = control.action;
    action();
    return true;
}

ViewNode vstack(std::vector<ViewNode> rows, std::optional<double> spacing, Alignment alignment) {
    return stack(NodeKind::vstack, std::move(rows), spacing, alignment);
}

ViewNode hstack(std::vector<ViewNode> columns, std::optional<double> spacing, Alignment alignment) {
    return stack(NodeKind::hstack, std::move(columns), spacing, alignment);
}

ViewNode zstack(std::vector<ViewNode> layers, Alignment alignment) {
    return stack(NodeKind::zstack, std::move(layers), std::nullopt, alignment);
}

ViewNode text(std::string content) {
    ViewNode result = node(NodeKind::text);
    result.text = std::move(content);
    return result;
}

ViewNode image(Image source) {
    ViewNode result = node(NodeKind::image);
    result.image = std::move(source);
    return result;
}

ViewNode button(ViewNode label, std::function<void()> action) {
    ViewNode result = node(NodeKind::button);
    // The label is a child node, not the button's `text`, so it can be any tree, such as an image
    // beside a text.
    result.children.push_back(std::move(label));
    result.control.action = std::move(action);
    return result;
}

ViewNode button(std::string label, std::function<void()> action) {
    return button(text(std::move(label)), std::move(action));
}

ViewNode toggle(std::string label, bool isOn, std::function<void(bool)> onToggle) {
    ViewNode result = node(NodeKind::toggle);
    result.text = std::move(label);
    result.control.isOn = isOn;
    result.control.onToggle = std::move(onToggle);
    return result;
}

ViewNode textField(std::string placeholder, std::string value,
                   std::function<void(const std::string&)> onValueChange) {
    ViewNode result = node(NodeKind::textField);
    result.text = std::move(placeholder);
    result.control.value = std::move(value);
    result.control.onValueChange = std::move(onValueChange);
    return result;
}

// Selection and handler share `control.value` and `control.onValueChange` with the text fields.
ViewNode picker(std::string label, std::vector<std::string> options, std::string selection,
                std::function<void(const std::string&)> onSelect) {
    ViewNode result = node(NodeKind::picker);
    result.text = std::move(label);
    result.control.options = std::move(options);
    result.control.value = std::move(selection);
    result.control.onValueChange = std::move(onSelect);
    return result;
}

ViewNode progressView(std::optional<double> fraction) {
    ViewNode result = node(NodeKind::progress);
    result.control.fraction = fraction;
    return result;
}

ViewNode spacer() {
    return node(NodeKind::spacer);
}

ViewNode divider() {
    return node(NodeKind::divider);
}

ViewNode embed(std::shared_ptr<View> view) {
    ViewNode result = node(NodeKind::view);
    if (view) {
        // The name has to be read before `view` is moved into the node below. A null view leaves
        // the text empty.
        result.text = viewTypeName(*view);
    }
    result.view = std::move(view);
    return result;
}

ViewNode secureField(std::string placeholder, std::string value,
                     std::function<void(const std::string&)> onValueChange) {
    // Reuses the plain field's setup, then changes the kind; `type` accepts both kinds.
    ViewNode result = textField(std::move(placeholder), std::move(value), std::move(onValueChange));
    result.kind = NodeKind::secureField;
    result.control.sensitive = true;
    return result;
}

// The handler stored here keeps a reference to `calendar`, which must outlive the node and its
// copies. Selection and minimum are copied, so each choice starts from the values given here.
ViewNode datePicker(std::string label, runtime::WallTime selection, std::optional<runtime::WallTime> minimum,
                    std::function<void(runtime::WallTime)> onChange, const Calendar& calendar) {
    ViewNode result = node(NodeKind::datePicker);
    result.text = std::move(label);
    result.control.date = selection;
    result.control.minimumDate = minimum;
    result.control.value = dayText(calendar, selection);
    if (minimum) {
        result.attribute("minimum", dayText(calendar, *minimum));
    }
    result.control.onChooseDay = [selection, minimum, onChange = std::move(onChange),
                                  &calendar](const CalendarDay& day) {
        // The old selection supplies the time of day that the chosen day will keep.
        auto fields = calendar.localDateTime(selection);
        if (!fields || !isCalendarDay(day)) {
            return false;
        }
        if (minimum) {
            const auto first = calendar.localDateTime(*minimum);
            // Compares days, not moments: with a minimum of May 10, 15:00, May 9 is refused and
            // May 10 goes on.
            if (!first || day < first->date) {
                return false;
            }
        }
        // Replaces only the date: May 12, 09:30 with May 8 chosen becomes May 8, 09:30.
        fields->date = day;
        auto chosen = calendar.date(*fields);
        // The calendar may have no moment for these fields; the choice then fails without calling
        // `onChange`.
        if (!chosen) {
            return false;
        }
        // Same day but too early: with a minimum of May 10, 15:00, a result of May 10, 09:30 is
        // raised to 15:00.
        if (minimum && *chosen < *minimum) {
            chosen = *minimum;
        }
        if (onChange) {
            onChange(*chosen);
        }
        // An accepted day answers true even when no `onChange` was given.
        return true;
    };
    return result;
}

std::string describe(NodeKind kind) {
    // With no default case, compilers can warn when a new kind lacks a name; the return after the
    // switch covers values outside the enumeration.
    switch (kind) {
        case NodeKind::vstack:
            return "VStack";
        case NodeKind::hstack:
            return "HStack";
        case NodeKind::zstack:
            return "ZStack";
        case NodeKind::text:
            return "Text";
        case NodeKind::image:
            return "Image";
        case NodeKind::button:
            return "Button";
        case NodeKind::toggle:
            return "Toggle";
        case NodeKind::textField:
            return "TextField";
        case NodeKind::picker:
            return "Picker";
        case NodeKind::progress:
            return "ProgressView";
        case NodeKind::spacer:
            return "Spacer";
        case NodeKind::divider:
            return "Divider";
        case NodeKind::view:
            return "View";
        case NodeKind::overlay:
            return "Overlay";
        case NodeKind::datePicker:
            return "DatePicker";
        case NodeKind::secureField:
            return "SecureField";
    }
    return "?";
}

}  // namespace quarn::platform::ui
