#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console_sim_server.hpp"
#include "sim_request_head.hpp"

namespace quarn::tools {

struct SimConnection;

// The stand-in console's event channels: WebSocket connections that receive what push() sends, each on its
// connection's strand. Thread-safe.
class SimEventChannels {
  public:
    explicit SimEventChannels(const ConsoleSimLimits& limits);
    ~SimEventChannels();
    SimEventChannels(const SimEventChannels&) = delete;
    SimEventChannels& operator=(const SimEventChannels&) = delete;

    // Takes the connection over for the channel's life: accepts the upgrade `header` asks for (a failed
    // handshake ends it), then sends what push() queues until the client or dropAll() closes it. Runs on the
    // connection's strand.
    boost::asio::awaitable<void> serve(std::shared_ptr<SimConnection> connection, SimRequestHead header);
    // Queues a text message to every open channel; returns how many.
    std::size_t push(const std::string& message);
    // Closes every open channel (as a dropped connection would).
    void dropAll();
    std::size_t count() const;

  private:
    struct Session;
    static boost::asio::awaitable<void> writeQueued(std::shared_ptr<Session> session);
    std::vector<std::shared_ptr<Session>> openSessions() const;

    const ConsoleSimLimits limits_;
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<Session>> sessions_;
};

}  // namespace quarn::tools
