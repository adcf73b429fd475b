/*
 * Builds a socket address directly from a short path, or through a descriptor of the folder when
 * the path is too long. The constructor runs the length check first, so both forms are known to
 * fit before anything is opened or copied.
 */
#include "platform/foundation/unix_socket_address.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace quarn::platform {
namespace {

// These are the 14 bytes that kMaxUnixSocketNameBytes sets aside for the prefix.
constexpr std::string_view kFolderLinks = "/proc/self/fd/";

bool fitsAsItIs(const std::string& path) {
    return !path.empty() && path.size() <= kMaxUnixSocketPathBytes;
}

// `text` must have at most kMaxUnixSocketPathBytes bytes, which leaves the last byte of sun_path
// for the NUL.
void copyInto(sockaddr_un& address, std::string_view text) {
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.data(), text.size());
    address.sun_path[text.size()] = '\0';
}

}  // namespace

void checkUnixSocketPathFits(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (fitsAsItIs(text)) {
        return;
    }
    const std::string name = path.filename().native();
    // A long path that ends in "/" has an empty file name and is refused, since the folder form
    // needs a name to append.
    if (!text.empty() && !name.empty() && name.size() <= kMaxUnixSocketNameBytes) {
        return;
    }
    throw UnixSocketAddressError(
        std::make_error_code(std::errc::filename_too_long),
        "socket path '" + text + "' does not fit a Unix socket address: the path has " +
            std::to_string(text.size()) + " bytes (at most " + std::to_string(kMaxUnixSocketPathBytes) +
            " fit) and its file name " + std::to_string(name.size()) + " (at most " +
            std::to_string(kMaxUnixSocketNameBytes) + " fit in a deeper folder)");
}

UnixSocketAddress::UnixSocketAddress(const std::filesystem::path& path) {
    checkUnixSocketPathFits(path);
    const std::string& text = path.native();
    if (fitsAsItIs(text)) {
        copyInto(address_, text);
        return;
    }
    const auto folder = path.parent_path();
    // O_PATH needs no read permission on the folder itself.
    folder_ = FileDescriptor(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) {
        throw UnixSocketAddressError(errno, std::generic_category(),
                                     "cannot open the folder of socket path '" + text + "'");
    }
    // Descriptor 7 and the name "a.sock" give "/proc/self/fd/7/a.sock".
    const std::string shortPath =
        std::string(kFolderLinks) + std::to_string(folder_.get()) + "/" + path.filename().native();
    copyInto(address_, shortPath);
}

}  // namespace quarn::platform
