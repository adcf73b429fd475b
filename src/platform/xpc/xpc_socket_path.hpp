#pragma once

#include <filesystem>
#include <stdexcept>

namespace quarn::platform::xpc {

// A listening socket could not be set up (folder, path, bind or listen).
class XPCListenerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// No Unix address can name the path to listen on (its file name alone is too long): it can never be bound.
class XPCListenerPathError : public XPCListenerError {
  public:
    using XPCListenerError::XPCListenerError;
};

// Makes `path` ready to bind: its folder is created (with missing parents) or narrowed to 0700 and must be a
// real folder of the current user; a socket file of the current user already at `path` is a stale one left
// by an earlier listener and is removed. Anything else at `path` (a regular file, a link, another user's
// socket) is refused with XPCListenerError, and nothing is removed. A path that no Unix address can name
// (see UnixSocketAddress) is refused first with XPCListenerPathError, before any folder is made.
void prepareListeningPath(const std::filesystem::path& path);

}  // namespace quarn::platform::xpc
