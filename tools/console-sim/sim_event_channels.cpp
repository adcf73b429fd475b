/*
 * Runs two coroutines for a WebSocket channel: serve() reads and discards what the client sends,
 * which is how it learns of the end, while writeQueued() sends the outbox. A Session's outbox,
 * timer and closed flag have no lock, so push() and dropAll() post their work to the connection's
 * executor instead of touching a Session directly. The mutex guards the session list, whose weak
 * pointers leave a Session's lifetime to its coroutines and posted handlers.
 */
#include "sim_event_channels.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>

#include "sim_connection.hpp"
#include "sim_tls_transport.hpp"

namespace quarn::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Errors come back as a value beside the result instead of being thrown, since a closed connection
// is the ordinary end of a channel.
constexpr auto kChannelTuple = asio::as_tuple(asio::use_awaitable);

websocket::stream_base::timeout eventTimeouts(const ConsoleSimLimits& limits) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = limits.handshakeTimeout;
    timeout.idle_timeout = limits.idleTimeout;
    timeout.keep_alive_pings = true;
    return timeout;
}

}  // namespace

struct SimEventChannels::Session {
    explicit Session(std::shared_ptr<SimConnection> held)
        : connection(std::move(held)), ws(connection->stream), wake(ws.get_executor()) {}
    // Must stay the first member: members are built in declaration order, and the stream is made
    // from connection->stream.
    std::shared_ptr<SimConnection> connection;
    // Without permessage-deflate, which the console never offers: the compressor is most of the code.
    websocket::stream<SimTlsTransport, false> ws;
    asio::steady_timer wake;
    std::deque<std::string> outbox;
    bool closed = false;
};

SimEventChannels::SimEventChannels(const ConsoleSimLimits& limits) : limits_(limits) {}

SimEventChannels::~SimEventChannels() = default;

asio::awaitable<void> SimEventChannels::serve(std::shared_ptr<SimConnection> connection,
                                              SimRequestHead header) {
    auto session = std::make_shared<Session>(std::move(connection));
    // The WebSocket stream keeps its own timeouts, set next; a deadline left on the TCP stream
    // could cut a long-lived channel off.
    beast::get_lowest_layer(session->ws).expires_never();
    session->ws.set_option(eventTimeouts(limits_));
    auto [acceptError] = co_await session->ws.async_accept(header, kChannelTuple);
    if (acceptError) {
        co_return;
    }
    {
        std::lock_guard lock(mutex_);
        sessions_.push_back(session);
    }
    asio::co_spawn(session->ws.get_executor(), writeQueued(session), asio::detached);
    beast::flat_buffer buffer;
    while (true) {
        auto [readError, bytes] = co_await session->ws.async_read(buffer, kChannelTuple);
        if (readError) {
            break;
        }
        buffer.consume(buffer.size());
    }
    // Set before the wake-up, so that the writer finds it when its wait ends and leaves its loop.
    session->closed = true;
    session->wake.cancel();
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const auto& weak) {
        const auto held = weak.lock();
        return !held || held == session;
    });
}

asio::awaitable<void> SimEventChannels::writeQueued(std::shared_ptr<Session> session) {
    while (!session->closed) {
        if (session->outbox.empty()) {
            // The length hardly matters: push() and serve() end the wait by cancelling it. Nothing
            // else runs on the strand between the empty check and the start of the wait, so no
            // wake-up is lost.
            session->wake.expires_after(std::chrono::hours(24));
            co_await session->wake.async_wait(kChannelTuple);
            continue;
        }
        // Held here for the whole write, as push() may add to the outbox meanwhile.
        const std::string message = std::move(session->outbox.front());
        session->outbox.pop_front();
        session->ws.text(true);
        auto [writeError, bytes] = co_await session->ws.async_write(asio::buffer(message), kChannelTuple);
        if (writeError) {
            co_return;
        }
    }
}

std::size_t SimEventChannels::push(const std::string& message) {
    const auto sessions = openSessions();
    for (const auto& session : sessions) {
        asio::post(session->ws.get_executor(), [session, message] {
            session->outbox.push_back(message);
            session->wake.cancel();
        });
    }
    // Counts the channels queued to, not deliveries: a write may still fail.
    return sessions.size();
}

void SimEventChannels::dropAll() {
    for (const auto& session : openSessions()) {
        asio::post(session->ws.get_executor(), [session] {
            // No close frame is sent; the pending read fails and serve() takes the session off the
            // list.
            boost::system::error_code ignored;
            auto& stream = beast::get_lowest_layer(session->ws);
            stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            stream.close();
        });
    }
}

std::size_t SimEventChannels::count() const {
    return openSessions().size();
}

std::vector<std::shared_ptr<SimEventChannels::Session>> SimEventChannels::openSessions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Session>> open;
    for (const auto& weak : sessions_) {
        if (auto session = weak.lock()) {
            open.push_back(std::move(session));
        }
    }
    return open;
}

}  // namespace quarn::tools
