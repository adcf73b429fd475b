/*
 * Reads a whole file as one secret line and throws std::invalid_argument when it cannot be read,
 * is empty or holds more.
 */
#include "secret_file.hpp"

#include <fstream>
#include <ios>
#include <iterator>
#include <stdexcept>

namespace quarn::tools {

std::string readSecretFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::invalid_argument("cannot read the secret file " + file.string());
    }
    std::string secret;
    try {
        secret.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {  // a folder, say
        throw std::invalid_argument("cannot read the secret file " + file.string());
    }
    // Strips a single line ending: "abc\r\n" gives "abc", while "abc\n\n" keeps one newline and is
    // refused below. Stripping before the empty check makes a file of one newline count as empty.
    if (secret.ends_with('\n')) {
        secret.pop_back();
        if (secret.ends_with('\r')) {
            secret.pop_back();
        }
    }
    if (secret.empty()) {
        throw std::invalid_argument("the secret file " + file.string() + " is empty");
    }
    if (secret.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("the secret file " + file.string() + " holds more than one line");
    }
    return secret;
}

}  // namespace quarn::tools
