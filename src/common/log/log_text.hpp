#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quarn::common {

// The default text forms of the values that go into log lines, in one place so that every line writes an
// identifier, a number or a date the same way. Lengths are counted in Unicode code points of UTF-8 text, so
// a multi-byte character is never cut in half.
struct LogText {
    // Console and file identifiers: the first 20 characters.
    static std::string consoleId(std::string_view id);
    static std::string fileId(std::string_view id);
    // Operation identifiers: the first 8 characters.
    static std::string operationId(std::string_view id);
    // Change anchors: the first 16 characters followed by "…", also when the anchor is shorter.
    static std::string changeAnchor(std::string_view anchor);
    // Deletion anchors: "..." followed by the last 12 characters, also when the anchor is shorter.
    static std::string deleteAnchor(std::string_view anchor);

    // The first / last `count` code points of `text` (the whole text when it is shorter).
    static std::string_view firstCharacters(std::string_view text, std::size_t count);
    static std::string_view lastCharacters(std::string_view text, std::size_t count);

    // The text of a log line, which is always one line whatever comes from outside: control characters
    // (below 0x20, and 0x7f) become "\n", "\r", "\t" or "\xNN", and so does each byte that is not part of
    // well-formed UTF-8 ("\xNN"); everything else, a backslash too, stays as it is. appendOneLine() copies
    // text that needs no escape in one piece after a single scan.
    static std::string oneLine(std::string_view text);
    static void appendOneLine(std::string& out, std::string_view text);

    static std::string boolean(bool value);
    // Shortest form that reads back as the same value; a whole number gets ".0" ("1.0", "-3.0"); "nan",
    // "inf".
    static std::string number(double value);
    static std::string number(float value);
    static std::string number(long long value);
    static std::string number(unsigned long long value);
    // "yyyy-MM-dd HH:mm:ss +0000", always in UTC.
    static std::string date(std::chrono::system_clock::time_point time);

    // Appends the default text form of each argument: texts (std::string, std::string_view, const char*,
    // paths) as they stand, bool, integers, floating-point numbers, time points, and std::optional of any of
    // these ("nil" when empty). The arguments are never read as a format, so "%s" or "{}" in a name is
    // written unchanged.
    template <typename... Args>
    static std::string join(const Args&... args) {
        std::string out;
        (append(out, args), ...);
        return out;
    }

    template <typename T>
    static void append(std::string& out, const T& value);
};

namespace log_text_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace log_text_detail

template <typename T>
void LogText::append(std::string& out, const T& value) {
    using Value = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<Value, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<Value, char>) {
        out += value;
    } else if constexpr (std::is_convertible_v<const Value&, std::string_view>) {
        if constexpr (std::is_pointer_v<Value>) {
            if (value == nullptr) {
                out += "nil";
                return;
            }
        }
        out += std::string_view(value);
    } else if constexpr (std::is_same_v<Value, std::filesystem::path>) {
        out += value.native();
    } else if constexpr (std::is_same_v<Value, float>) {
        out += number(value);
    } else if constexpr (std::is_floating_point_v<Value>) {
        out += number(static_cast<double>(value));
    } else if constexpr (std::is_enum_v<Value>) {
        static_assert(!std::is_enum_v<Value>, "write an enumeration by its name, not its number");
    } else if constexpr (std::signed_integral<Value>) {
        out += number(static_cast<long long>(value));
    } else if constexpr (std::unsigned_integral<Value>) {
        out += number(static_cast<unsigned long long>(value));
    } else if constexpr (std::is_convertible_v<const Value&, std::chrono::system_clock::time_point>) {
        out += date(value);
    } else if constexpr (log_text_detail::IsOptional<Value>::value) {
        if (value) {
            append(out, *value);
        } else {
            out += "nil";
        }
    } else {
        static_assert(!sizeof(Value*), "LogText has no text form for this type");
    }
}

}  // namespace quarn::common
