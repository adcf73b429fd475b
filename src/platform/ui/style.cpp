/*
 * Turns numbers and style values into short text. Each describe overload for a struct picks the
 * fields that matter for its value and sends its numbers through shortestNumberText, so equal
 * numbers read the same in fonts, colours and shapes. The enum switches have no default case, and
 * a value outside the named enumerators comes out as "?".
 */
#include "platform/ui/style.hpp"

#include <charconv>
#include <string_view>

namespace quarn::platform::ui {

std::string shortestNumberText(double value) {
    // Large enough for every double: the longest shortest form, such as
    // "-2.2250738585072014e-308", has 24 characters, so the result's error code needs no check.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminating null, so the end pointer sets the string's length.
    return std::string(buffer, result.ptr);
}

namespace {

std::string_view weightName(FontWeight weight) {
    switch (weight) {
        case FontWeight::regular:
            return "regular";
        case FontWeight::medium:
            return "medium";
        case FontWeight::semibold:
            return "semibold";
        case FontWeight::bold:
            return "bold";
    }
    return "?";
}

}  // namespace

std::string describe(const Font& font) {
    return "system " + shortestNumberText(font.size) + " " + std::string(weightName(font.weight));
}

// Components are printed as held, neither clamped nor scaled to 255: white at half opacity gives
// "rgba(1, 1, 1, 0.5)".
std::string describe(const Color& color) {
    return "rgba(" + shortestNumberText(color.red) + ", " + shortestNumberText(color.green) + ", " +
           shortestNumberText(color.blue) + ", " + shortestNumberText(color.opacity) + ")";
}

// Only the field that the kind selects is printed, though == compares them all, so unequal paints
// can share one text.
std::string describe(const Paint& paint) {
    switch (paint.kind) {
        case Paint::Kind::color:
            return describe(paint.color);
        case Paint::Kind::semantic:
            return "." + paint.name;
        case Paint::Kind::material:
            return "material " + paint.name;
    }
    return "?";
}

std::string describe(const Shape& shape) {
    switch (shape.kind) {
        case Shape::Kind::rectangle:
            return "rectangle";
        case Shape::Kind::roundedRectangle:
            // A radius of 8 with continuous set gives "roundedRectangle(8, continuous)"; the other
            // kinds leave the radius out.
            return "roundedRectangle(" + shortestNumberText(shape.cornerRadius) +
                   (shape.continuous ? ", continuous)" : ", circular)");
        case Shape::Kind::capsule:
            return "capsule";
        case Shape::Kind::circle:
            return "circle";
    }
    return "?";
}

std::string describe(Alignment alignment) {
    switch (alignment) {
        case Alignment::center:
            return "center";
        case Alignment::leading:
            return "leading";
        case Alignment::trailing:
            return "trailing";
        case Alignment::top:
            return "top";
        case Alignment::bottom:
            return "bottom";
        case Alignment::topLeading:
            return "topLeading";
        case Alignment::topTrailing:
            return "topTrailing";
        case Alignment::bottomLeading:
            return "bottomLeading";
        case Alignment::bottomTrailing:
            return "bottomTrailing";
    }
    return "?";
}

std::string describe(TextAlignment alignment) {
    switch (alignment) {
        case TextAlignment::leading:
            return "leading";
        case TextAlignment::center:
            return "center";
        case TextAlignment::trailing:
            return "trailing";
    }
    return "?";
}

}  // namespace quarn::platform::ui
