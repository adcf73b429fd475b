#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/console_client/console_route.hpp"
#include "runtime/asio.hpp"
#include "runtime/pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::common {

class ConsoleTls;

// The WebSocket on which one console pushes its events (GET /v1/events), kept open while the console is
// held. Every event the console sends goes to onEvent. When the channel drops, it is re-established at once
// on a fresh route (redial); when that fails, onLost is called and it is tried again after 1, 2, 4 ... up to
// 30 seconds until it succeeds (then onBack) or the channel is stopped. onReconnected follows every
// re-established channel. While open, a ping goes out every keepAliveInterval (none when zero) and a channel
// that answered none of two intervals' pings is taken as dropped. A drop or a silence is logged once, when
// the socket closes; until a new socket is open there is nothing to ping, and the attempts log their own
// lines.
//
// Everything runs on the channel's strand, and every callback is called there; stop() may be called from
// any thread and ends the callbacks (one already running finishes).
class ConsoleEventChannel : public std::enable_shared_from_this<ConsoleEventChannel> {
  public:
    struct Settings {
        runtime::Duration openLimit = std::chrono::seconds(15);
        runtime::Duration keepAliveInterval = std::chrono::seconds(15);
        runtime::Duration firstRetryDelay = std::chrono::seconds(1);
        runtime::Duration maxRetryDelay = std::chrono::seconds(30);
    };
    struct Callbacks {
        std::function<void(std::string messageType, std::string eventType, std::string payload)> onEvent;
        // The route for a new attempt, or none when the console is no longer to be reached.
        std::function<asio::awaitable<std::optional<ConsoleRoute>>()> redial;
        std::function<void()> onLost;
        std::function<void()> onBack;
        // The route the channel was re-established on.
        std::function<void(const ConsoleRoute& route)> onReconnected;
    };

    ConsoleEventChannel(runtime::Strand strand, std::shared_ptr<ConsoleTls> tls,
                        runtime::TimerService& timers, Settings settings, Callbacks callbacks);
    ~ConsoleEventChannel();

    // Opens the first socket on `route`, in a task on the channel's strand that the calling task's
    // cancellation reaches. Throws SDKError (unauthorized when the console refused the token) or
    // runtime::CancellationError.
    asio::awaitable<void> open(ConsoleRoute route);
    // Starts reading after a successful open(). Call once.
    void start();
    void stop();

  private:
    class Socket;

    asio::awaitable<void> openOnStrand(ConsoleRoute route);
    asio::awaitable<void> connectSocket(ConsoleRoute route);
    // The route of the new socket, or none.
    asio::awaitable<std::optional<ConsoleRoute>> reopen();
    static asio::awaitable<void> readLoop(std::shared_ptr<ConsoleEventChannel> self);
    static asio::awaitable<void> keepAliveLoop(std::shared_ptr<ConsoleEventChannel> self);
    asio::awaitable<void> readUntilDropped();
    void handleMessage(const std::string& text);
    void closeSocket();
    // Closes a socket that dropped or went silent; the channel has no socket until one is re-established.
    void dropSocket(const std::shared_ptr<Socket>& socket);

    runtime::Strand strand_;
    std::shared_ptr<ConsoleTls> tls_;
    runtime::TimerService& timers_;
    const Settings settings_;
    Callbacks callbacks_;
    // On the strand only.
    std::shared_ptr<Socket> socket_;
    std::string consoleId_;
    bool started_ = false;
    runtime::TaskHandle reader_;
    runtime::TaskHandle keepAlive_;
    std::atomic<bool> stopped_{false};
};

}  // namespace quarn::common
