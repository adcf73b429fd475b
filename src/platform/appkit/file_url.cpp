#include "platform/appkit/file_url.hpp"

#include <cstddef>
#include <system_error>

namespace quarn::platform {

namespace {

bool isUnreservedUrlByte(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

std::string fileURL(const std::filesystem::path& path) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    // When the current folder cannot be read, the path is encoded as given, possibly still
    // relative.
    if (error) {
        absolute = path;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string& bytes = absolute.native();
    std::string url = "file://";
    // Worst case: each byte becomes three characters.
    url.reserve(url.size() + bytes.size() * 3);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '/' || isUnreservedUrlByte(byte)) {
            url.push_back(c);
        } else {
            url.push_back('%');
            // High half first: a space, 0x20, gives "%20".
            url.push_back(kHex[byte >> 4]);
            url.push_back(kHex[byte & 0x0F]);
        }
    }
    if (url.size() == 7 || url[7] != '/') {
        url.insert(7, 1, '/');
    }
    return url;
}

}  // namespace quarn::platform
