/*
 * Builds the pieces from which the share-link forms and cards are put together. The visit-limit
 * and password sections read a snapshot of the fields to decide which rows exist, and their
 * controls change nothing themselves: each hands `write` a small edit to apply to the form's
 * state. A switched-off section leaves its extra row out of the tree instead of disabling it.
 * section(), settings(), form() and actionRow() nest the rows into the layout, and card() lays a
 * column of nodes over a dimmed backdrop.
 */
#include "sharelink/share_link_form_sections.hpp"

#include <utility>

#include "platform/appkit/application.hpp"

namespace quarn {

namespace ui = platform::ui;
using common::LocalizedText;

namespace {

constexpr double kFormFontSize = 13;
const char* const kSlideFromTop = "move(edge: top) + opacity";

ui::ViewNode formCheckbox(const common::TextKey& label, bool isOn, std::function<void(bool)> onToggle) {
    auto toggle = ui::toggle(LocalizedText::localized(label), isOn, std::move(onToggle));
    toggle.font(ui::Font::system(kFormFontSize)).attribute("toggleStyle", "checkbox");
    return toggle;
}

// The 36 by 36 frame and the rectangular content shape let the whole square take clicks; without
// them a thin glyph such as the minus would be a small target.
ui::ViewNode stepperButton(const char* symbol, const char* key, std::function<void()> action) {
    auto label = ui::image(ui::Image::systemSymbol(symbol));
    label.frame(36, 36).attribute("contentShape", "rectangle");
    auto button = ui::button(std::move(label), std::move(action));
    button.buttonStyle("plain").foreground(ui::Paint::primary()).id(key);
    return button;
}

}  // namespace

ui::ViewNode ShareLinkFormSections::section(std::vector<ui::ViewNode> rows) {
    auto column = ui::vstack(std::move(rows), 10, ui::Alignment::leading);
    column.padding(ui::Edge::horizontal, 20).padding(ui::Edge::vertical, 12);
    return column;
}

ui::ViewNode ShareLinkFormSections::settings(ui::ViewNode expiry, ui::ViewNode accessLimit,
                                             ui::ViewNode password) {
    // Makes a new divider at each call, because a node that was moved into the column cannot be
    // used for the second gap.
    auto inset = [] {
        auto line = ui::divider();
        line.padding(ui::Edge::horizontal, 20);
        return line;
    };
    auto column =
        ui::vstack({std::move(expiry), inset(), std::move(accessLimit), inset(), std::move(password)}, 0,
                   ui::Alignment::leading);
    // Adds to the padding of the sections themselves: below the last row of passwordSection() come
    // its own 12 and these 16, 28 in all.
    column.padding(ui::Edge::vertical, 16);
    return column;
}

ui::ViewNode ShareLinkFormSections::form(ui::ViewNode settings, ui::ViewNode actionRow) {
    auto column =
        ui::vstack({std::move(settings), ui::divider(), std::move(actionRow)}, 0, ui::Alignment::center);
    column.fillWidth()
        .background(ui::Paint::semantic("windowBackgroundColor"))
        .attribute("ignoresSafeArea", "all");
    return column;
}

ui::ViewNode ShareLinkFormSections::actionRow(std::vector<ui::ViewNode> items) {
    auto row = ui::hstack(std::move(items));
    row.padding(ui::Edge::horizontal, 20).padding(ui::Edge::vertical, 12).id("actionRow");
    return row;
}

ui::ViewNode ShareLinkFormSections::accessLimitSection(const ShareLinkFormFields& fields,
                                                       const ShareLinkFieldsWriter& write) {
    std::vector<ui::ViewNode> rows;
    // The handler copies `write`, since it runs after this call has returned and the caller's
    // reference may be gone by then.
    auto toggle = formCheckbox(share_link_form_texts::maxVisits, fields.enableAccessLimit, [write](bool on) {
        write([on](ShareLinkFormFields& f) { f.enableAccessLimit = on; });
    });
    toggle.attribute("animation", "easeInOut(duration: 0.18)").id("accessLimitToggle");
    rows.push_back(std::move(toggle));

    if (fields.enableAccessLimit) {
        auto minus = stepperButton("minus", "accessLimitDecrease", [write] {
            write([](ShareLinkFormFields& f) {
                // The bound is tested inside the edit, on the fields it is given, and not on the
                // snapshot this tree was built from. Two quick clicks at 2 therefore give 1 and
                // then nothing, even if the tree was not rebuilt between them.
                if (f.accessLimit > kShareLinkMinAccessLimit) {
                    --f.accessLimit;
                }
            });
        });
        auto value = ui::text(std::to_string(fields.accessLimit));
        // Digits of equal width and a minimum width of 44 keep the plus button from shifting as
        // the value changes, for example from 9 to 10.
        value.font(ui::Font::system(kFormFontSize))
            .attribute("monospacedDigit", "true")
            .minFrame(44, std::nullopt)
            .id("accessLimitValue");
        auto plus = stepperButton("plus", "accessLimitIncrease", [write] {
            write([](ShareLinkFormFields& f) {
                // Tested with `<` and not `!=`, so a limit already above the maximum is not raised
                // further.
                if (f.accessLimit < kShareLinkMaxAccessLimit) {
                    ++f.accessLimit;
                }
            });
        });
        auto stepper = ui::hstack({std::move(minus), std::move(value), std::move(plus)}, 0);
        stepper.background(ui::Paint::semantic("controlBackgroundColor"))
            .clip(ui::Shape::roundedRectangle(8))
            .attribute("transition", kSlideFromTop)
            .id("accessLimitStepper");
        rows.push_back(std::move(stepper));
    }
    return section(std::move(rows));
}

ui::ViewNode ShareLinkFormSections::passwordSection(const ShareLinkFormFields& fields,
                                                    const ShareLinkFieldsWriter& write,
                                                    ShareLinkPasswordRowStyle style) {
    std::vector<ui::ViewNode> rows;
    auto toggle =
        formCheckbox(share_link_form_texts::requirePassword, fields.enablePassword,
                     [write](bool on) { write([on](ShareLinkFormFields& f) { f.enablePassword = on; }); });
    toggle.attribute("animation", "easeInOut(duration: 0.18)").id("passwordToggle");
    rows.push_back(std::move(toggle));

    if (fields.enablePassword) {
        // The edit refers to `typed` without copying it, so `write` must run the edit before it
        // returns; a writer that kept edits for later would read a string that no longer exists.
        auto onType = [write](const std::string& typed) {
            write([&typed](ShareLinkFormFields& f) { f.password = typed; });
        };
        const auto placeholder = LocalizedText::localized(share_link_form_texts::passwordPlaceholder);
        // Shown as plain text or masked, the field's text never reaches the tree's text rendering.
        auto field = fields.showPassword
                         ? ui::textField(placeholder, fields.password, onType).privacySensitive()
                         : ui::secureField(placeholder, fields.password, onType);
        field.font(ui::Font::system(kFormFontSize)).attribute("textFieldStyle", "plain").id("passwordField");

        // The symbol shows what a press will do: the slashed eye, to hide, appears while the text
        // is readable.
        auto eye = ui::image(ui::Image::systemSymbol(fields.showPassword ? "eye.slash" : "eye"));
        eye.font(ui::Font::system(kFormFontSize)).foreground(ui::Paint::secondary());
        auto reveal = ui::button(std::move(eye), [write] {
            // Flips the value the edit finds instead of writing the opposite of the snapshot, so a
            // second press before a rebuild undoes the first.
            write([](ShareLinkFormFields& f) { f.showPassword = !f.showPassword; });
        });
        reveal.buttonStyle("plain").id("passwordVisibility");

        auto row = ui::hstack({std::move(field), std::move(reveal)});
        row.padding(ui::Edge::horizontal, 12).padding(ui::Edge::vertical, 8);
        if (style == ShareLinkPasswordRowStyle::outlined) {
            row.attribute("border", "separatorColor 1 inside roundedRectangle(6, continuous)");
        } else {
            row.background(ui::Paint::semantic("controlBackgroundColor"))
                .clip(ui::Shape::roundedRectangle(6));
        }
        row.attribute("transition", kSlideFromTop).id("passwordRow");
        rows.push_back(std::move(row));
    }
    return section(std::move(rows));
}

ui::ViewNode ShareLinkFormSections::cardIcon() {
    auto symbol = ui::image(ui::Image::systemSymbol("exclamationmark.triangle.fill"));
    symbol.font(ui::Font::system(44)).foreground(ui::Paint::semantic("systemYellow"));
    auto badge = ui::image(platform::Application::applicationIconImage());
    // resizable() lets the icon image shrink to the 22-point frame instead of keeping its own
    // size. The offset then moves the badge 4 points beyond the symbol's bottom trailing corner.
    badge.resizable().frame(22, 22).clip(ui::Shape::roundedRectangle(5)).offset(4, 4);
    auto icon = ui::zstack({std::move(symbol), std::move(badge)}, ui::Alignment::bottomTrailing);
    icon.padding(ui::Edge::top, 24).padding(ui::Edge::bottom, 14).id("cardIcon");
    return icon;
}

ui::ViewNode ShareLinkFormSections::card(std::vector<ui::ViewNode> rows) {
    // An empty stack has no content to give it a size, so the backdrop is stretched by its width
    // and height settings.
    auto backdrop = ui::zstack({});
    backdrop.fillWidth()
        .attribute("maxHeight", "inf")
        .background(ui::Color{0, 0, 0, 0.25})
        .attribute("ignoresSafeArea", "all")
        .id("cardBackdrop");
    auto content = ui::vstack(std::move(rows), 0, ui::Alignment::center);
    // Only the width is fixed; the height follows the rows, so a longer message makes a taller
    // card.
    content.frame(280, std::nullopt)
        .background(ui::Paint::semantic("windowBackgroundColor"), ui::Shape::roundedRectangle(16))
        .attribute("backgroundIgnoresSafeArea", "all")
        .clip(ui::Shape::roundedRectangle(16))
        .shadow()
        .attribute("shadowStyle", "black 0.2, radius 20, offset (0, 8)")
        .id("card");
    // The order matters: the later node is drawn on top, so the backdrop has to come before the
    // content.
    return ui::zstack({std::move(backdrop), std::move(content)}, ui::Alignment::center);
}

}  // namespace quarn
