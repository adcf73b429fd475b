#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/xpc/xpc_connection.hpp"
#include "platform/xpc/xpc_listener.hpp"
#include "runtime/pool.hpp"
#include "support/diagnostic_lines.hpp"

namespace quarn::testing {

// Waits, for real time up to `timeout`, until `condition` holds, checking it every millisecond. For events
// that other threads bring about (connections run on the pool); they come within milliseconds, and the
// timeout only guards against a hang.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Counts events reported from any thread.
class EventCounter {
  public:
    void record();
    std::size_t count() const;
    // Waits (real time, five seconds at most) until at least `n` events were recorded.
    bool waitFor(std::size_t n = 1) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t count_ = 0;
};

// How one end of an XPC link is set up before it is resumed.
struct XPCEndSetup {
    platform::xpc::XPCInterface exportedInterface;
    std::shared_ptr<platform::xpc::XPCExportedObject> exportedObject;
    platform::xpc::XPCInterface remoteInterface;
};

// A listener at `socketPath`, a connection dialled to it (`client`) and the connection the listener
// accepted for it (`server`), each set up as given and resumed. The constructor waits (real time) until the
// listener has accepted; `server` is null when it did not within five seconds.
class XPCLink {
  public:
    XPCLink(runtime::Pool& pool, const std::filesystem::path& socketPath, XPCEndSetup serverSide,
            XPCEndSetup clientSide, platform::xpc::XPCConnectionOptions clientOptions = {});

    std::unique_ptr<platform::xpc::XPCListener> listener;
    std::shared_ptr<platform::xpc::XPCConnection> client;
    std::shared_ptr<platform::xpc::XPCConnection> server;
};

}  // namespace quarn::testing
