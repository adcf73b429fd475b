#pragma once

#include <filesystem>
#include <string>

namespace quarn::tools {

// The secret held in a file (a token handed to a stand-in), so that it never appears on a command line,
// which every local user can read. The file holds the secret on one line; one trailing line break ("\n" or
// "\r\n") is dropped. Throws std::invalid_argument naming the file (never the secret) when it cannot be
// read, is empty, or holds more than one line.
std::string readSecretFile(const std::filesystem::path& file);

}  // namespace quarn::tools
