#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/xpc/xpc_current_connection.hpp"
#include "platform/xpc/xpc_exported_object.hpp"
#include "platform/xpc/xpc_interface.hpp"
#include "platform/xpc/xpc_remote_proxy.hpp"

namespace quarn::runtime {
class Pool;
}

namespace quarn::platform::xpc {

struct XPCConnectionOptions {
    // The send queue: frames waiting for the socket. A send that would pass either bound invalidates the
    // connection (the peer stopped reading) rather than block or grow without end.
    std::size_t maxQueuedFrames = 4096;
    std::size_t maxQueuedBytes = 256 * 1024 * 1024;
    // Incoming calls in flight: handed to the exported object and not yet answered, or answered and the
    // answer not yet written to the socket. A call that arrives with this many in flight is held,
    // undelivered, and so is every call and one-way message behind it, so that the exported object still sees
    // them in the order they were sent; each answer that goes out lets the next held ones in. Reading goes on
    // meanwhile: replies to our own calls complete at once, so a peer whose calls are held still answers ours
    // (a ping). Nothing is dropped or refused. 0 counts as 1.
    std::size_t maxIncomingCallsInFlight = 256;
    // The held messages: when they reach either bound (their frame sizes added up), reading pauses, and what
    // follows waits, unread, in the socket (the peer's sends then wait in its own queue), replies included,
    // until answers let held messages in. While reading is paused, a peer that goes away is noticed when a
    // write fails or reading resumes.
    std::size_t maxHeldIncomingMessages = 4096;
    std::size_t maxHeldIncomingBytes = 32 * 1024 * 1024;
    // The only uid a peer may have; none means our own effective uid.
    std::optional<uid_t> requiredPeerUid;
};

// A two-way message connection to one peer process over a Unix stream socket: the application dials the
// extension's socket; the extension accepts through an XPCListener.
//
// Each side exports an object under an interface (the messages it accepts) and calls the peer through
// remote proxies under the remote interface. Every incoming message is checked against the exported
// interface, and every reply against the declared reply of its call; a malformed frame or a message that
// does not fit (undeclared selector, wrong count or type of values, nil where it is not optional)
// invalidates the connection with a logged reason that names the selector and the fault, never a value.
//
// The peer is another process, and nothing it announces is trusted: the read buffer grows with the bytes
// that have arrived, not with a frame's announced length; a frame announcing more values than any selector
// of the two interfaces declares is malformed before anything is set aside for them; and anything else that
// goes wrong while a frame is read or decoded (memory that cannot be had included) invalidates the
// connection with a logged reason and leaves the process and its other connections as they were. Incoming
// calls in flight, and the messages held behind them, are bounded (XPCConnectionOptions).
//
// Life: nothing moves before resume(). The connection ends in one of two ways:
// - interrupted: the peer closed its end or exited (on either side). The interruption handler runs; the
//   connection sends nothing more, and a later invalidate() by the owner still runs the invalidation handler.
// - invalidated: invalidate(), a protocol fault, a full send queue, a refused peer, or a dial that failed.
//   The invalidation handler runs; the connection is over for good and lets go of its handlers and exported
//   object.
// Each handler runs at most once, on the connection's strand, never inside the call that caused it; a
// handler cleared (set to empty) before it runs is not run. When the connection ends, every outgoing call
// still waiting fails exactly once (its proxy's error handler) and later calls fail the same way; reply
// blocks answered after the end do nothing.
//
// Threads: incoming messages, replies, errors and handlers run on one strand of the pool per connection,
// never on the main loop. Every member is safe from any thread, never blocks (sends go through a bounded
// queue and are written whole, in the order they were queued) and may be called from inside a handler or
// while the caller holds a lock of its own. Handlers should hold the connection weakly. Destroying the last
// handle invalidates the connection. Connections must end before the pool is destroyed.
class XPCConnection {
  public:
    using Handler = std::function<void()>;

    // A connection that will dial the listening socket at `socketPath` when resumed. Dialling fails (the
    // connection is invalidated) when nothing listens there or the listener is not of the required uid.
    static std::shared_ptr<XPCConnection> dial(runtime::Pool& pool, std::filesystem::path socketPath,
                                               XPCConnectionOptions options = {});
    // A connection over `socketFd`, a connected Unix stream socket that it takes over (a listener's accepted
    // socket, one end of a socket pair). The peer's uid is checked when it is resumed.
    static std::shared_ptr<XPCConnection> adopt(runtime::Pool& pool, int socketFd,
                                                XPCConnectionOptions options = {});

    ~XPCConnection();
    XPCConnection(const XPCConnection&) = delete;
    XPCConnection& operator=(const XPCConnection&) = delete;

    // Unique within the process, never reused.
    XPCConnectionId serialId() const;

    void setExportedInterface(XPCInterface interface);
    void setExportedObject(std::shared_ptr<XPCExportedObject> object);
    void setRemoteObjectInterface(XPCInterface interface);
    XPCInterface exportedInterface() const;
    XPCInterface remoteObjectInterface() const;

    // An empty function clears the handler.
    void setInterruptionHandler(Handler handler);
    void setInvalidationHandler(Handler handler);

    // A proxy for calling the peer under the current remote interface; `errorHandler` runs once for each of
    // its messages that fails.
    XPCRemoteProxy remoteObjectProxyWithErrorHandler(XPCRemoteProxy::ErrorHandler errorHandler);

    // Starts dialling or serving. Messages sent before are queued. Calls after the first do nothing.
    void resume();
    // Ends the connection. Idempotent.
    void invalidate();

    // Whether the peer went away at some point; whether the connection is over for good.
    bool isInterrupted() const;
    bool isInvalidated() const;

    struct Impl;

  private:
    explicit XPCConnection(std::shared_ptr<Impl> impl);

    std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::platform::xpc
