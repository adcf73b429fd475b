#pragma once

#include <filesystem>
#include <string>

namespace quarn::testing {

// The whole contents of `file`, byte for byte; empty when the file cannot be opened.
std::string readText(const std::filesystem::path& file);

}  // namespace quarn::testing
