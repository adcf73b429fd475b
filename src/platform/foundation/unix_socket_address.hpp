#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/foundation/private_file.hpp"

namespace quarn::platform {

// The address of the Unix socket file at `path`, for bind(), connect() and sendto(), whatever the depth of
// its folder. A Unix address holds at most kMaxUnixSocketPathBytes bytes of path: a path that fits is used as
// it is; a longer one is reached through its folder, opened (O_PATH) and held open for as long as the
// address lives, as "/proc/self/fd/<descriptor>/<name>", which fits whenever the file name has at most
// kMaxUnixSocketNameBytes bytes.
//
// Throws UnixSocketAddressError when neither fits (code ENAMETOOLONG; what() names the path and the
// limits) or the folder of a long path cannot be opened (its errno).
class UnixSocketAddress {
  public:
    explicit UnixSocketAddress(const std::filesystem::path& path);

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof address_; }
    // What the address names (the path itself, or the form through the folder): for an Asio endpoint.
    std::string_view text() const { return address_.sun_path; }

  private:
    FileDescriptor folder_;
    sockaddr_un address_{};
};

class UnixSocketAddressError : public std::system_error {
  public:
    using std::system_error::system_error;
};

// The longest path a Unix address holds (without its NUL).
inline constexpr std::size_t kMaxUnixSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;
// The longest file name reached through its folder: "/proc/self/fd/", a descriptor of up to 10 digits and
// "/" leave this much.
inline constexpr std::size_t kMaxUnixSocketNameBytes = kMaxUnixSocketPathBytes - 14 - 10 - 1;

// Throws UnixSocketAddressError (as UnixSocketAddress does) when no address can name `path`; opens nothing,
// so it may be asked before the folder exists.
void checkUnixSocketPathFits(const std::filesystem::path& path);

}  // namespace quarn::platform
