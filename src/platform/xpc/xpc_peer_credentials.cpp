/*
 * Reads a connected peer's uid from the kernel and turns it into a refusal text, or none when the
 * peer is accepted.
 */
#include "platform/xpc/xpc_peer_credentials.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quarn::platform::xpc {

std::optional<uid_t> peerUid(int socketFd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A shorter result could leave uid at its initial 0, which is root, so it counts as unknown.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

std::optional<std::string> peerRefusal(std::optional<uid_t> peer, uid_t required) {
    if (!peer) {
        return std::string("the peer's uid is unknown");
    }
    if (*peer != required) {
        return "the peer's uid " + std::to_string(*peer) + " is not " + std::to_string(required);
    }
    return std::nullopt;
}

}  // namespace quarn::platform::xpc
