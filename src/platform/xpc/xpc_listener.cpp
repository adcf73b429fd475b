/*
 * Peers are accepted one at a time on a strand and each is offered to a replaceable handler.
 * Construction binds the socket, resume() posts the first accept, and each completion checks the
 * peer's uid, offers the connection and starts the next accept. After binding, the acceptor is
 * used only on the strand, while the mutex guards the handler, its running thread and the two
 * state flags. invalidate() waits for a running handler, removes the socket file and posts the
 * closing of the acceptor.
 */
#include "platform/xpc/xpc_listener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/foundation/unix_socket_address.hpp"
#include "platform/xpc/xpc_peer_credentials.hpp"
#include "runtime/asio.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/pool.hpp"

namespace quarn::platform::xpc {

namespace {

using Protocol = asio::local::stream_protocol;
using runtime::DiagnosticLevel;

// The identity of the socket file we bound, so that we never remove a file that replaced it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> socketFileAt(const std::filesystem::path& path) {
    struct stat info {};
    // lstat() does not follow a symbolic link, so a link at the path counts as no socket file,
    // even if it leads to a socket.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

}  // namespace

struct XPCListener::Impl : std::enable_shared_from_this<Impl> {
    // `requiredUid` reads `options`, not the moved-from parameter, and so relies on being declared
    // after it. Without a configured uid, peers are checked against the effective uid of this
    // process.
    Impl(runtime::Pool& pool, std::filesystem::path path, XPCConnectionOptions settings)
        : pool(pool),
          strand(pool.makeStrand()),
          acceptor(strand),
          socketPath(std::move(path)),
          options(std::move(settings)),
          requiredUid(options.requiredPeerUid.value_or(::geteuid())) {}

    void bind() {
        prepareListeningPath(socketPath);
        // Optional so that the address can be built inside the try and used after it; its error is
        // turned into the one type callers expect.
        std::optional<UnixSocketAddress> address;
        try {
            address.emplace(socketPath);
        } catch (const UnixSocketAddressError& failure) {
            throw XPCListenerError(failure.what());
        }
        boost::system::error_code error;
        const Protocol::endpoint endpoint(address->text());
        acceptor.open(endpoint.protocol(), error);
        if (!error) {
            acceptor.bind(endpoint, error);
        }
        if (!error) {
            // Recorded before listen(), so that a failure there still removes the file just
            // created. If bind() itself fails, nothing is recorded and whatever is at the path
            // stays.
            boundFile = socketFileAt(socketPath);
            acceptor.listen(asio::socket_base::max_listen_connections, error);
        }
        if (error) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            removeSocketFile();
            throw XPCListenerError("cannot listen on '" + socketPath.string() + "': " + error.message());
        }
    }

    void log(DiagnosticLevel level, const std::string& text) const {
        runtime::diagnostic(level, "XPC listener '" + socketPath.string() + "': " + text);
    }

    void acceptNext() {
        acceptor.async_accept(asio::bind_executor(
            strand, [self = shared_from_this()](boost::system::error_code error, Protocol::socket peer) {
                self->onAccepted(error, std::move(peer));
            }));
    }

    void onAccepted(boost::system::error_code error, Protocol::socket peer) {
        // The second test catches an accept that completed before close() but runs after it, and
        // one started on an acceptor already closed. Either way the chain of accepts ends here.
        if (error == asio::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (error) {
            // Out of descriptors or a peer that gave up while queued: the listener itself is fine.
            log(DiagnosticLevel::warn, "accept failed: " + error.message());
        } else if (auto refusal = peerRefusal(peerUid(peer.native_handle()), requiredUid)) {
            log(DiagnosticLevel::warn, "refused a connection: " + *refusal);
        } else {
            offer(peer.release());
        }
        // Reached after a failure, a refusal and an offer alike. As the next accept starts only
        // now, handler runs do not overlap, and a slow handler holds up later peers.
        acceptNext();
    }

    void offer(int fd) {
        std::shared_ptr<XPCConnection> connection;
        try {
            connection = XPCConnection::adopt(pool, fd, options);
        } catch (const std::exception& failure) {
            log(DiagnosticLevel::error, std::string("cannot take a connection: ") + failure.what());
            return;
        }
        NewConnectionHandler current;
        {
            // The invalidated test and the thread id share one locked step: invalidate() either
            // prevents this run or sees it and waits. The handler is copied and called without the
            // lock, so it may itself call invalidate() or replace the handler.
            std::lock_guard lock(mutex);
            if (!invalidated && handler) {
                current = handler;
                handlerThread = std::this_thread::get_id();
            }
        }
        bool accepted = false;
        if (current) {
            try {
                accepted = current(connection);
            } catch (...) {
                log(DiagnosticLevel::error, "the new-connection handler threw; the connection is refused");
            }
            current = nullptr;  // the handler's captures go before invalidate() may return
            {
                std::lock_guard lock(mutex);
                handlerThread.reset();
            }
            handlerDone.notify_all();
        }
        // Covers a handler that returned false or threw, no handler at all, and a listener
        // invalidated in the meantime.
        if (!accepted) {
            connection->invalidate();
        }
    }

    void close() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }

    // Safe from any thread: `boundFile` does not change once the constructor has bound.
    void removeSocketFile() const {
        // The first test matters: with nothing recorded and no socket at the path, both sides
        // would be empty and compare equal, and a file that is not ours would be unlinked.
        if (boundFile && socketFileAt(socketPath) == boundFile) {
            ::unlink(socketPath.c_str());
        }
    }

    runtime::Pool& pool;
    const runtime::Strand strand;
    Protocol::acceptor acceptor;  // strand only, once bound
    const std::filesystem::path socketPath;
    const XPCConnectionOptions options;
    const uid_t requiredUid;
    std::optional<FileIdentity> boundFile;  // set by bind(), then constant

    std::mutex mutex;
    std::condition_variable handlerDone;
    std::optional<std::thread::id> handlerThread;  // while the handler runs
    NewConnectionHandler handler;
    bool resumed = false;
    bool invalidated = false;
};

XPCListener::XPCListener(runtime::Pool& pool, std::filesystem::path socketPath, XPCConnectionOptions options)
    : impl_(std::make_shared<Impl>(pool, std::move(socketPath), std::move(options))) {
    impl_->bind();
}

XPCListener::~XPCListener() {
    invalidate();
}

void XPCListener::setNewConnectionHandler(NewConnectionHandler handler) {
    // Declared before the lock so that it is destroyed after the unlock: the old handler's
    // captures may run code that needs this mutex.
    NewConnectionHandler previous;
    std::lock_guard lock(impl_->mutex);
    previous = std::move(impl_->handler);
    impl_->handler = std::move(handler);
}

void XPCListener::resume() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->resumed || impl_->invalidated) {
            return;
        }
        impl_->resumed = true;
    }
    // Posted, since the caller may be on any thread and the acceptor belongs to the strand.
    asio::post(impl_->strand, [impl = impl_] { impl->acceptNext(); });
}

void XPCListener::invalidate() {
    bool first = false;
    {
        std::unique_lock lock(impl_->mutex);
        first = !impl_->invalidated;
        impl_->invalidated = true;
        // A handler running on another thread finishes first; one that invalidates from inside goes on.
        impl_->handlerDone.wait(lock, [&] {
            return !impl_->handlerThread || *impl_->handlerThread == std::this_thread::get_id();
        });
    }
    if (!first) {
        return;
    }
    // The file is gone when this returns, while the acceptor closes later on the strand. A peer
    // accepted in between is turned away by the flag in offer().
    impl_->removeSocketFile();
    asio::post(impl_->strand, [impl = impl_] { impl->close(); });
}

const std::filesystem::path& XPCListener::socketPath() const {
    return impl_->socketPath;
}

}  // namespace quarn::platform::xpc
