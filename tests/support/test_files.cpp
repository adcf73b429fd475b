#include "support/test_files.hpp"

#include <fstream>
#include <iterator>
#include <regex>

namespace quarn::testing {

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> logLinesWithoutTimestamps(const std::filesystem::path& logFile) {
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
