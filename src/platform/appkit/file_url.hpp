#pragma once

#include <filesystem>
#include <string>

namespace quarn::platform {

// The "file://" URL of `path` made absolute (from the current folder when it is relative): every byte of
// each path segment outside the unreserved set (letters, digits, "-", ".", "_", "~") is written as "%XX"
// (upper-case hexadecimal), "/" is kept between segments. Any byte sequence, UTF-8 or not, gives a URL of
// printable ASCII only, which no shell or argument parser reads as anything but one word.
std::string fileURL(const std::filesystem::path& path);

}  // namespace quarn::platform
