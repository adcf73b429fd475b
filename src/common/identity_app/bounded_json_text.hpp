#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::common {

// Which part of a text a cut keeps.
enum class KeepPart { start, end };

// `text` made fit for a bus message of bounded size: valid UTF-8 (each byte of an ill-formed sequence becomes
// U+FFFD), and cut so that, written as a JSON string by the bus (UTF-8 kept, `"`, `\` and control characters
// escaped), it takes at most `maxJsonBytes` bytes without its quotes. A text that had to be cut carries "…"
// where it was cut: at its end when its start is kept, at its front when its end is kept (a path's file name
// is its most telling part). A cut never splits a character.
std::string boundedJsonText(std::string_view text, std::size_t maxJsonBytes, KeepPart keep);

// The size of `text` (valid UTF-8) written as a JSON string by the bus, without its quotes.
std::size_t jsonTextBytes(std::string_view text);

}  // namespace quarn::common
