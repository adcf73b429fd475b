/*
 * Helpers that turn files into values a test can compare: text, mode bits and log lines.
 */
#include "support/test_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>

namespace quarn::testing {

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // Masks off the file type, so a regular file's 0100600 becomes 0600.
    return info.st_mode & 07777;
}

std::vector<std::string> logLinesWithoutTimestamps(const std::filesystem::path& logFile) {
    // Only stamps with offset +0000 match; "2024-01-02 03:04:05.678 +0000 [info] x" yields "[info]
    // x" through group 1.
    static const std::regex timestamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \+0000 (.*)$)");
    std::vector<std::string> lines;
    std::ifstream in(logFile);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        lines.push_back(std::regex_match(line, match, timestamp) ? match[1].str() : line);
    }
    return lines;
}

}  // namespace quarn::testing
