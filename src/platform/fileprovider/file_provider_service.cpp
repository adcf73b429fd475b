/*
 * Opens a connection to a domain's extension over its Unix socket. A request passes the injected
 * faults first, then a non-blocking connect, and the connected descriptor is handed to an
 * XPCConnection on the pool. The service keeps only a reference to that pool and reads its own
 * members after the first suspension, so both must outlive a pending request.
 */
#include "platform/fileprovider/file_provider_service.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/fileprovider/file_provider_faults.hpp"
#include "platform/foundation/unix_socket_address.hpp"
#include "platform/xpc/xpc_connection.hpp"

namespace quarn::platform {
namespace {

// Gives the failures caught in connectTo one error code, so they differ only in the message text.
FileProviderError unreachable(const std::string& domainId, const std::string& why) {
    return makeCocoaError(CocoaErrorCode::xpcConnectionInvalid,
                          "The extension of the domain \"" + domainId + "\" cannot be reached: " + why);
}

// A connected Unix stream socket to `path` (close-on-exec), or the reason it could not be made. A Unix
// socket connects at once or fails at once; a listener whose queue is full refuses with EAGAIN.
int connectTo(const std::filesystem::path& path, const std::string& domainId) {
    // The optional lets the address be built inside the try block and still exist for the connect
    // call below.
    std::optional<UnixSocketAddress> address;
    try {
        address.emplace(path);
    } catch (const std::exception& error) {
        throw unreachable(domainId, error.what());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw unreachable(domainId, std::strerror(errno));
    }
    if (::connect(fd, address->get(), address->size()) != 0) {
        // Saved before close, which may overwrite errno and so hide why the connect failed.
        const int error = errno;
        ::close(fd);
        throw unreachable(domainId, std::strerror(error));
    }
    // The caller now owns the raw descriptor and must hand it on at once, because nothing closes
    // it automatically.
    return fd;
}

}  // namespace

FileProviderService::FileProviderService(std::string name, std::string domainIdentifier,
                                         std::filesystem::path socketPath, runtime::Pool& pool,
                                         std::shared_ptr<FileProviderFaults> faults)
    : name_(std::move(name)),
      domainIdentifier_(std::move(domainIdentifier)),
      socketPath_(std::move(socketPath)),
      pool_(pool),
      faults_(std::move(faults)) {}

asio::awaitable<std::shared_ptr<xpc::XPCConnection>> FileProviderService::getFileProviderConnection() {
    // Runs before the socket is opened, so a request that is made to fail or stall here holds no
    // descriptor.
    co_await faults_->admit(FileProviderOperation::getFileProviderConnection, domainIdentifier_);
    const int fd = connectTo(socketPath_, domainIdentifier_);
    co_return xpc::XPCConnection::adopt(pool_, fd);
}

}  // namespace quarn::platform
