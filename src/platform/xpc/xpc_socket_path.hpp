#pragma once

#include <sys/un.h>

#include <filesystem>
#include <stdexcept>

namespace quarn::platform::xpc {

// A listening socket could not be set up (folder, path, bind or listen).
class XPCListenerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The Unix address of `path`; throws XPCListenerError when the path is empty or too long for one.
sockaddr_un unixSocketAddress(const std::filesystem::path& path);

// Makes `path` ready to bind: its folder is created (with missing parents) or narrowed to 0700 and must be a
// real folder of the current user; a socket file of the current user already at `path` is a stale one left
// by an earlier listener and is removed. Anything else at `path` (a regular file, a link, another user's
// socket) is refused with XPCListenerError, and nothing is removed.
void prepareListeningPath(const std::filesystem::path& path);

}  // namespace quarn::platform::xpc
