#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace quarn::platform::xpc {

// The uid of the process at the other end of a connected Unix stream socket, as the kernel recorded it
// when the connection was made (SO_PEERCRED); none when the kernel cannot tell.
std::optional<uid_t> peerUid(int socketFd);

// Why a peer is refused when `required` is the only uid allowed, or none when it is accepted. A peer whose
// uid is unknown is refused.
std::optional<std::string> peerRefusal(std::optional<uid_t> peer, uid_t required);

}  // namespace quarn::platform::xpc
