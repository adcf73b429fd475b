/*
 * Clears the way for a bind in a fixed order: the path is checked before anything on disk changes,
 * then the folder is made private, then a leftover socket is removed. Lower-level errors are
 * rethrown as listener errors, so callers handle one family.
 */
#include "platform/xpc/xpc_socket_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/foundation/folders.hpp"
#include "platform/foundation/unix_socket_address.hpp"

namespace quarn::platform::xpc {

void prepareListeningPath(const std::filesystem::path& path) {
    try {
        checkUnixSocketPathFits(path);
    } catch (const UnixSocketAddressError& error) {
        throw XPCListenerPathError(error.what());
    }
    try {
        Folders::ensurePrivateDirectory(path.parent_path(), 0700);
    } catch (const FolderError& error) {
        throw XPCListenerError(error.what());
    }
    struct stat info {};
    // lstat does not follow links, so a link to a socket is seen as a link and refused.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw XPCListenerError("cannot inspect '" + path.string() + "': " + std::strerror(errno));
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
        throw XPCListenerError("'" + path.string() +
                               "' exists and is not a socket of ours; refusing to replace it");
    }
    // ENOENT here means the file vanished after the lstat, which is the wanted result.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw XPCListenerError("cannot remove the stale socket '" + path.string() +
                               "': " + std::strerror(errno));
    }
}

}  // namespace quarn::platform::xpc
