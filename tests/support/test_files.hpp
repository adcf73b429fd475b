#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quarn::testing {

// The whole contents of `file`, byte for byte; empty when the file cannot be opened.
std::string readText(const std::filesystem::path& file);

// The permission bits (and set-id and sticky bits) of `path` itself, not of a link's target; a failed
// lstat fails the running test.
mode_t modeOf(const std::filesystem::path& path);

// The lines of a log file, each without the timestamp that begins it ("[info] [mainApp] ..."); lines without
// one are kept as they are.
std::vector<std::string> logLinesWithoutTimestamps(const std::filesystem::path& logFile);

}  // namespace quarn::testing
