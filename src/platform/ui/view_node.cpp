#include "platform/ui/view_node.hpp"

#include <utility>

namespace quarn::platform::ui {

namespace {

bool has(Edge edges, Edge edge) {
    return (static_cast<unsigned>(edges) & static_cast<unsigned>(edge)) != 0;
}

ViewNode node(NodeKind kind) {
    ViewNode result;
    result.kind = kind;
    return result;
}

ViewNode stack(NodeKind kind, std::vector<ViewNode> children, std::optional<double> spacing,
               Alignment alignment) {
    ViewNode result = node(kind);
    result.children = std::move(children);
    result.layout.spacing = spacing;
    result.layout.alignment = alignment;
    return result;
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

ViewNode& ViewNode::padding(Edge edges, double amount) {
    EdgeInsets insets;
    insets.top = has(edges, Edge::top) ? amount : 0;
    insets.leading = has(edges, Edge::leading) ? amount : 0;
    insets.bottom = has(edges, Edge::bottom) ? amount : 0;
    insets.trailing = has(edges, Edge::trailing) ? amount : 0;
    layout.padding += insets;
    return *this;
}

ViewNode& ViewNode::frame(std::optional<double> width, std::optional<double> height) {
    layout.width = width;
    layout.height = height;
    return *this;
}

ViewNode& ViewNode::fillWidth(std::optional<double> height) {
    layout.fillsWidth = true;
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

std::string describe(NodeKind kind) {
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
    }
    return "?";
}

}  // namespace quarn::platform::ui
