#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/xpc/xpc_connection.hpp"
#include "platform/xpc/xpc_socket_path.hpp"

namespace quarn::runtime {
class Pool;
}

namespace quarn::platform::xpc {

// The accepting side: listens on a Unix socket and makes a connection of each peer it accepts.
//
// The socket lives in a private folder: the constructor creates the socket's folder 0700 (or narrows it),
// removes a stale socket file of ours left at the path, and binds; anything else at the path is refused
// (XPCListenerError). Each peer's uid is checked (SO_PEERCRED) before anything else: a peer of another uid
// is logged and closed, and never reaches the handler.
//
// The new-connection handler runs on the listener's strand of the pool with a connection that is not yet
// resumed: it sets the connection's interfaces, exported object and handlers, keeps it, resumes it and
// returns true. A connection refused (false) or offered with no handler set is invalidated. The listener
// does not keep the connections: they live as long as their handles.
//
// invalidate() (or the destructor) stops accepting and removes the socket file; connections already made
// go on. Once it returns the handler no longer runs and never runs again (called from inside the handler,
// it returns at once and the handler's own run is the last). Members are safe from any thread; destroy the
// listener before the pool.
class XPCListener {
  public:
    using NewConnectionHandler = std::function<bool(const std::shared_ptr<XPCConnection>& connection)>;

    // Binds `socketPath`; the options are given to every accepted connection. Throws XPCListenerError.
    XPCListener(runtime::Pool& pool, std::filesystem::path socketPath, XPCConnectionOptions options = {});
    ~XPCListener();
    XPCListener(const XPCListener&) = delete;
    XPCListener& operator=(const XPCListener&) = delete;

    void setNewConnectionHandler(NewConnectionHandler handler);
    // Starts accepting. Calls after the first do nothing.
    void resume();
    void invalidate();

    const std::filesystem::path& socketPath() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::platform::xpc
