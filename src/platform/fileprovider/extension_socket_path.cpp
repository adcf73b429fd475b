/*
 * Turns a domain id into a socket path that is the same for every caller, and checks or removes
 * the file found there. The id is escaped byte by byte, shortened with a hash if too long, and
 * joined to the extensions folder.
 */
#include "platform/fileprovider/extension_socket_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "platform/foundation/folders.hpp"

namespace quarn::platform {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kKeptPrefixLength = 24;

bool keptAsItIs(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Reading the bytes as unsigned keeps values from 0x80 up from being sign-extended into the hash;
// the multiplication wraps modulo 2^64 by design.
std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Fills from the last digit backwards and keeps leading zeros, so the width is always 16.
std::string hex64(std::uint64_t value) {
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = kHexDigits[value & 0xF];
        value >>= 4;
    }
    return text;
}

}  // namespace

std::string encodeDomainIdForFileName(std::string_view domainId) {
    if (domainId.empty()) {
        throw std::invalid_argument("a domain id must not be empty");
    }
    std::string encoded;
    std::string prefix;  // the longest run of whole characters and escapes within kKeptPrefixLength
    for (const unsigned char c : domainId) {
        if (keptAsItIs(c)) {
            encoded += static_cast<char>(c);
        } else {
            // A '/' is 0x2F, so its halves 2 and 15 give "%2F".
            encoded += '%';
            encoded += kHexDigits[c >> 4];
            encoded += kHexDigits[c & 0xF];
        }
        // With 23 characters so far, an escape would make 26, so prefix stays at 23 and no escape
        // is split. A shortened name thus has at most 24 + 1 + 16 = 41 characters.
        if (encoded.size() <= kKeptPrefixLength) {
            prefix = encoded;
        }
    }
    if (encoded.size() <= kMaxEncodedDomainIdLength) {
        return encoded;
    }
    return prefix + "~" + hex64(fnv1a64(domainId));
}

std::string extensionSocketFileName(std::string_view domainId) {
    return encodeDomainIdForFileName(domainId) + ".sock";
}

std::filesystem::path extensionSocketDirectory(const Folders& folders) {
    return folders.runtimeDir() / "extensions";
}

std::filesystem::path extensionSocketPath(const Folders& folders, std::string_view domainId) {
    return extensionSocketDirectory(folders) / extensionSocketFileName(domainId);
}

bool isSocketFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool removeStaleExtensionSocket(const std::filesystem::path& path) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a socket is not taken for one and stays
    // in place.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

}  // namespace quarn::platform
