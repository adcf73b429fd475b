#include "support/test_files.hpp"

#include <fstream>
#include <iterator>

namespace quarn::testing {

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quarn::testing
