/*
 * Connects a WebSocket to a console over TLS, passes the events read from it to callbacks and
 * replaces the socket when it fails. open() installs the first socket; start() then spawns a
 * reader and, if configured, a keep-alive loop on the same strand. The two share socket_, and each
 * takes its own shared pointer to it, so a socket dropped by one stays alive while the other still
 * uses it. The keep-alive loop just closes a silent socket; opening the next one is left to the
 * reader, so two attempts never compete. stop() raises an atomic flag at once and does the rest on
 * the strand.
 */
#include "common/console_client/console_event_channel.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "common/console_client/console_tls.hpp"
#include "common/console_client/https_connection.hpp"
#include "common/console_client/request_guard.hpp"
#include "common/ipc/base64.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "runtime/run_on.hpp"
#include "runtime/sleep.hpp"

namespace quarn::common {

namespace websocket = boost::beast::websocket;

namespace {

// 1 << 20 is 1,048,576 bytes. A larger message fails the read, which counts as a drop and leads to
// a new socket.
constexpr std::size_t kMaxEventBytes = 1 << 20;

}  // namespace

// Keeps the resolver and the stream together, so that one close() ends an attempt in the name
// lookup as well as in a later stage.
class ConsoleEventChannel::Socket {
  public:
    Socket(const runtime::Strand& strand, asio::ssl::context& context)
        : resolver(strand), ws(strand, context) {}

    // Ends the connection at the TCP level, with no WebSocket or TLS closing exchange, so it never
    // waits for the console. Pending operations complete with an error, which is how the reader
    // learns of it. Errors are ignored because the socket may not be connected yet or may be
    // closed already. Call it on the strand.
    void close() {
        boost::system::error_code ignored;
        resolver.cancel();
        auto& tcp = boost::beast::get_lowest_layer(ws);
        tcp.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        tcp.close(ignored);
    }

    asio::ip::tcp::resolver resolver;
    websocket::stream<HttpsConnection::Stream> ws;
    // Raised before each ping, and set back to zero by a pong or by any complete message.
    int unansweredPings = 0;
    // Closed by the keep-alive for want of pongs, which it has logged.
    bool closedAsSilent = false;
};

ConsoleEventChannel::ConsoleEventChannel(runtime::Strand strand, std::shared_ptr<ConsoleTls> tls,
                                         runtime::TimerService& timers, Settings settings,
                                         Callbacks callbacks)
    : strand_(std::move(strand)),
      tls_(std::move(tls)),
      timers_(timers),
      settings_(settings),
      callbacks_(std::move(callbacks)) {}

ConsoleEventChannel::~ConsoleEventChannel() = default;

// The work runs as a separate task on strand_, so that socket_ and consoleId_ are touched there
// whatever executor the caller uses.
asio::awaitable<void> ConsoleEventChannel::open(ConsoleRoute route) {
    auto opening = runtime::spawn(strand_, openOnStrand(std::move(route)));
    co_await runtime::join(std::move(opening));
}

asio::awaitable<void> ConsoleEventChannel::openOnStrand(ConsoleRoute route) {
    // Keeps the channel alive until the attempt ends, even if its owner lets go of it meanwhile.
    const auto self = shared_from_this();
    consoleId_ = route.consoleId;
    co_await connectSocket(std::move(route));
}

// Builds the new socket in a local variable and stores it in socket_ only after the handshake
// succeeded, so a failed attempt leaves socket_ as it was. Used for the first socket and for each
// reopening.
asio::awaitable<void> ConsoleEventChannel::connectSocket(ConsoleRoute route) {
    const auto tuple = asio::as_tuple(asio::use_awaitable);
    auto socket = std::make_shared<Socket>(strand_, tls_->context());
    const std::weak_ptr<Socket> weakSocket = socket;
    // The close is posted to the strand, where the socket's other operations run. The weak pointer
    // makes it do nothing once the socket is gone.
    auto abort = [weakSocket, strand = strand_] {
        asio::post(strand, [weakSocket] {
            if (const auto socket = weakSocket.lock()) {
                socket->close();
            }
        });
    };
    // One guard covers the TLS connection and the WebSocket handshake, so openLimit is given for
    // both together and does not start again between them.
    RequestGuard guard(runtime::taskStateOf(co_await asio::this_coro::executor), timers_, settings_.openLimit,
                       RequestGuard::Mode::total, std::move(abort));
    guard.throwIfTripped();
    try {
        co_await connectTls(socket->resolver, socket->ws.next_layer(), route.base,
                            route.certificateConsoleId());
    } catch (const SDKError&) {
        // An abort by the guard shows up here as a connection error. Asking the guard first
        // reports the actual cause; the connection's own error is passed on only if the guard did
        // not trip.
        guard.throwIfTripped();
        throw;
    }
    // An empty token leaves the string empty, and the decorator then sends no authorization header
    // at all.
    const std::string authorization = route.token.empty() ? std::string() : "Bearer " + route.token;
    std::optional<std::string> lanCredential;
    if (route.lanCredential) {
        lanCredential = Base64::encode(route.lanCredential->user + ":" + route.lanCredential->token);
    }
    // The decorator edits the upgrade request, so it must be set before the handshake. The stream
    // stores it, hence the strings are captured by value.
    socket->ws.set_option(
        websocket::stream_base::decorator([authorization, lanCredential](websocket::request_type& request) {
            request.set(boost::beast::http::field::user_agent, "orvex-quarn");
            if (!authorization.empty()) {
                request.set(boost::beast::http::field::authorization, authorization);
            }
            if (lanCredential) {
                request.set(ConsoleHeaders::lanCredential, *lanCredential);
            }
        }));
    socket->ws.read_message_max(kMaxEventBytes);
    // The stream, itself part of the Socket, stores this callback. A shared pointer in it would
    // make the Socket own itself and never be freed. Beast calls it during a read, so pongs are
    // noticed because the reader keeps one pending.
    const std::weak_ptr<Socket> pongTarget = socket;
    socket->ws.control_callback([pongTarget](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::pong) {
            if (const auto socket = pongTarget.lock()) {
                socket->unansweredPings = 0;
            }
        }
    });
    websocket::response_type response;
    const std::string target = route.base.basePath + "/v1/events";
    auto [error] = co_await socket->ws.async_handshake(response, route.base.authority(), target, tuple);
    if (error) {
        guard.throwIfTripped();
        const auto status = response.result_int();
        if (status == 401) {
            throw SDKError(SDKErrorCode::unauthorized, "The console refused the access token.");
        }
        if (status != 0) {
            throw SDKError(SDKErrorCode::transport,
                           LogText::join("The console refused its event channel (HTTP ", status, ")."));
        }
        throw SDKError(SDKErrorCode::transport,
                       "The console's event channel could not be opened: " + error.message());
    }
    // After a drop socket_ is already empty. If a socket is still installed, closing it ends
    // whatever is pending on it before it is replaced.
    if (socket_) {
        socket_->close();
    }
    socket_ = std::move(socket);
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("Console event channel open (", route.isLan() ? "LAN " : "remote ",
                                 route.base.text(), ")"),
                   route.consoleId);
}

// Returns before the loops exist. started_ is checked on the strand, so a repeated call spawns
// nothing, nor does a call after stop(). Each loop holds a shared pointer that keeps the channel
// alive until it ends.
void ConsoleEventChannel::start() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->started_ || self->stopped_) {
            return;
        }
        self->started_ = true;
        self->reader_ = runtime::spawn(self->strand_, readLoop(self));
        if (self->settings_.keepAliveInterval > runtime::Duration::zero()) {
            self->keepAlive_ = runtime::spawn(self->strand_, keepAliveLoop(self));
        }
    });
}

// The flag is set before the post, so the loops see it at their next check even if the posted work
// has not run. shared_from_this() needs a living shared owner, so this cannot be called from the
// destructor.
void ConsoleEventChannel::stop() {
    if (stopped_.exchange(true)) {
        return;
    }
    asio::post(strand_, [self = shared_from_this()] {
        self->reader_.cancel();
        self->keepAlive_.cancel();
        self->closeSocket();
    });
}

void ConsoleEventChannel::closeSocket() {
    if (socket_) {
        socket_->close();
    }
}

// May run twice for one socket: after a silence the keep-alive loop drops it, then the reader does
// when its read fails. The comparison keeps a call for an old socket from clearing a newer one.
void ConsoleEventChannel::dropSocket(const std::shared_ptr<Socket>& socket) {
    socket->close();
    if (socket_ == socket) {
        socket_.reset();
    }
}

asio::awaitable<void> ConsoleEventChannel::readUntilDropped() {
    const auto tuple = asio::as_tuple(asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    while (!stopped_) {
        // This copy keeps the stream alive during the read, even if the keep-alive loop resets
        // socket_ meanwhile.
        const auto socket = socket_;
        if (!socket) {
            co_return;
        }
        auto [error, bytes] = co_await socket->ws.async_read(buffer, tuple);
        if (error) {
            if (!stopped_ && !socket->closedAsSilent) {
                QuarnLog::warn(LogTag::mainApp, "Console event channel dropped: " + error.message(),
                               consoleId_);
            }
            dropSocket(socket);
            co_return;
        }
        // A message proves the console alive as well as a pong does. Binary messages count too,
        // though they are not handled further.
        socket->unansweredPings = 0;
        if (socket->ws.got_text()) {
            handleMessage(boost::beast::buffers_to_string(buffer.data()));
        }
        // async_read appends to the buffer; without this the next event would start with the bytes
        // of the last one.
        buffer.consume(buffer.size());
    }
}

// Parses without exceptions, so a malformed message is logged and skipped while the socket stays
// open. Only messageType is required: {"messageType":"x"} reaches onEvent as "x", "" and "{}".
void ConsoleEventChannel::handleMessage(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    const auto member = [&json](const char* name) -> const nlohmann::json* {
        const auto found = json.find(name);
        return found != json.end() ? &*found : nullptr;
    };
    if (json.is_discarded() || !json.is_object() || !member("messageType") ||
        !member("messageType")->is_string()) {
        QuarnLog::warn(LogTag::mainApp, "Console event ignored: not an event object", consoleId_);
        return;
    }
    std::string eventType;
    if (const auto* type = member("eventType"); type && type->is_string()) {
        eventType = type->get<std::string>();
    }
    std::string payload = "{}";
    if (const auto* body = member("payload"); body && !body->is_null()) {
        payload = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (callbacks_.onEvent) {
        callbacks_.onEvent(member("messageType")->get<std::string>(), std::move(eventType),
                           std::move(payload));
    }
}

// Makes a single attempt. Failures are logged and become an empty result, which readLoop() answers
// with a retry.
asio::awaitable<std::optional<ConsoleRoute>> ConsoleEventChannel::reopen() {
    if (stopped_ || !callbacks_.redial) {
        co_return std::nullopt;
    }
    std::optional<ConsoleRoute> route;
    try {
        route = co_await callbacks_.redial();
    } catch (const runtime::CancellationError&) {
        // A cancellation must pass through; handled as a failed attempt, it would let the loop go
        // on retrying.
        throw;
    } catch (const std::exception& error) {
        QuarnLog::warn(LogTag::mainApp, LogText::join("Console event channel: no route: ", error.what()),
                       consoleId_);
        co_return std::nullopt;
    }
    if (!route || stopped_) {
        co_return std::nullopt;
    }
    try {
        co_await connectSocket(*route);
    } catch (const runtime::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("Console event channel not re-established: ", error.what()), consoleId_);
        co_return std::nullopt;
    }
    // stop() may have come during the handshake. Returning no route keeps the callbacks from
    // announcing the new socket.
    if (stopped_) {
        co_return std::nullopt;
    }
    co_return route;
}

// A drop repaired at the first attempt leads to onReconnected alone, without onLost or onBack.
// Only a cancellation is caught here, so onEvent, onLost, onBack and onReconnected must not throw,
// or reading ends.
asio::awaitable<void> ConsoleEventChannel::readLoop(std::shared_ptr<ConsoleEventChannel> self) {
    try {
        while (!self->stopped_) {
            co_await self->readUntilDropped();
            if (self->stopped_) {
                co_return;
            }
            auto reopened = co_await self->reopen();
            if (reopened) {
                if (self->callbacks_.onReconnected) {
                    self->callbacks_.onReconnected(*reopened);
                }
                continue;
            }
            if (self->stopped_) {
                co_return;
            }
            if (self->callbacks_.onLost) {
                self->callbacks_.onLost();
            }
            // The delay starts afresh for each loss. With the default settings the waits are 1, 2,
            // 4, 8, 16 and then 30 seconds, as min(32, 30) is 30.
            auto delay = self->settings_.firstRetryDelay;
            std::optional<ConsoleRoute> back;
            while (!back && !self->stopped_) {
                const bool slept = co_await runtime::sleepQuietly(delay);
                if (!slept || self->stopped_) {
                    co_return;
                }
                back = co_await self->reopen();
                delay = std::min(delay * 2, self->settings_.maxRetryDelay);
            }
            if (self->stopped_ || !back) {
                co_return;
            }
            if (self->callbacks_.onBack) {
                self->callbacks_.onBack();
            }
            if (self->callbacks_.onReconnected) {
                self->callbacks_.onReconnected(*back);
            }
        }
    } catch (const runtime::CancellationError&) {
    }
}

// Runs for the whole life of the channel, across sockets. Without a socket it simply waits for the
// next interval.
asio::awaitable<void> ConsoleEventChannel::keepAliveLoop(std::shared_ptr<ConsoleEventChannel> self) {
    const auto tuple = asio::as_tuple(asio::use_awaitable);
    while (!self->stopped_) {
        const bool slept = co_await runtime::sleepQuietly(self->settings_.keepAliveInterval);
        if (!slept || self->stopped_) {
            co_return;
        }
        const auto socket = self->socket_;
        if (!socket) {
            continue;
        }
        // With the default 15 seconds, a socket silent from the start is pinged at 15 and 30
        // seconds, which brings the count to 2, and closed at 45.
        if (socket->unansweredPings >= 2) {
            QuarnLog::warn(LogTag::mainApp, "Console event channel silent — closing it", self->consoleId_);
            socket->closedAsSilent = true;
            self->dropSocket(socket);  // the reader, its read failed, reopens the channel
            continue;
        }
        // Counted before the wait, so that a pong handled during it resets the count and is not
        // followed by a late increment.
        ++socket->unansweredPings;
        auto [error] = co_await socket->ws.async_ping({}, tuple);
        (void)error;  // a failed ping shows as a failed read
    }
}

}  // namespace quarn::common
