#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/console_client/console_request.hpp"
#include "runtime/asio.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::common {

class HttpsConnection;

// How many request connections one console gets, and how long a kept one may wait for its next request.
struct ConnectionPoolLimits {
    // Request connections open to one console at once, kept ones included (at least 1).
    std::size_t maxConnectionsPerConsole = 8;
    // A kept connection idle longer than this is closed (below the console's own pause for idle clients).
    runtime::Duration idleLimit = std::chrono::seconds(20);

    // Of those, transfers hold at most half, and transfers and browsing together all but two; each at least
    // one. With the default of 8: 4 and 6.
    std::size_t transferShare() const;
    std::size_t browsingShare() const;
};

// The request connections of the console client, per console: at most maxConnectionsPerConsole in use or
// kept at once, a place (a Slot) for each request that has one, a queue for those that wait, and the
// connections kept open between requests.
//
// A request reserves a place for its kind. The application's own requests may take every place, browsing all
// but two, transfers at most half (ConnectionPoolLimits), so the application's reads always find a place and
// a folder still lists while files move. A place that frees goes first to a waiting request of the
// application, then of browsing, then of transfers; within a kind, first come first served. Unpooled
// requests take no place and never wait.
//
// A slot takes a kept connection of its route, if there is one that is still open, and gives its connection
// back when the answer left it fit for the next request. Kept connections are keyed by the route's address
// (never by a credential) and by the console's generation: retire() starts a new generation, closes the kept
// connections and refuses those given back by requests that read the route before it. Thread-safe.
class ConsoleConnectionPool {
  public:
    struct State;

    // A request's place among its console's connections, given back when destroyed (or moved from).
    class Slot {
      public:
        Slot() = default;
        Slot(std::shared_ptr<State> state, std::string consoleId, ConsoleRequestKind kind);
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

        explicit operator bool() const { return state_ != nullptr; }

        // The console's generation now: read it before the route the request takes.
        std::uint64_t generation() const;
        // The most recently kept connection of `routeKey` and `generation` that is still open, or null:
        // then the caller dials one, and the pool has closed the longest idle kept connection if the console
        // had no room for it.
        std::shared_ptr<HttpsConnection> takeKept(const std::string& routeKey, std::uint64_t generation);
        // Keeps the slot's connection for the console's next request of the same route, unless the console
        // was retired since takeKept() or the slot took none. Once per slot.
        void keep(std::shared_ptr<HttpsConnection> connection);

      private:
        void release();

        std::shared_ptr<State> state_;
        std::string consoleId_;
        ConsoleRequestKind kind_ = ConsoleRequestKind::application;
        std::string routeKey_;
        std::uint64_t generation_ = 0;
        bool routed_ = false;
    };

    // What the pool holds for one console, for tests and logs.
    struct Counts {
        std::size_t busy = 0;     // places taken
        std::size_t kept = 0;     // connections kept open between requests
        std::size_t waiting = 0;  // requests waiting for a place
    };

    ConsoleConnectionPool(runtime::TimerService& timers, ConnectionPoolLimits limits);
    // Closes the kept connections; requests still waiting end with SDKError(notConnected).
    ~ConsoleConnectionPool();
    ConsoleConnectionPool(const ConsoleConnectionPool&) = delete;
    ConsoleConnectionPool& operator=(const ConsoleConnectionPool&) = delete;

    // A place for a request of `kind` (not unpooled) to `consoleId`, at once or once one frees. A
    // cancellation of the calling task ends the wait with runtime::CancellationError, and nothing is taken.
    asio::awaitable<Slot> reserve(std::string consoleId, ConsoleRequestKind kind);

    // Closes the console's kept connections; those in use now are not kept after their request.
    void retire(const std::string& consoleId);
    void retireAll();

    Counts counts(const std::string& consoleId) const;
    const ConnectionPoolLimits& limits() const { return limits_; }

  private:
    const ConnectionPoolLimits limits_;
    std::shared_ptr<State> state_;
};

}  // namespace quarn::common
