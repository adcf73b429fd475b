#include "console_sim_server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/ipc/base64.hpp"
#include "platform/foundation/private_file.hpp"
#include "runtime/asio.hpp"
#include "sim_accept_loop.hpp"
#include "sim_byte_range.hpp"
#include "sim_connection_table.hpp"
#include "sim_routes.hpp"

namespace quarn::tools {
namespace {

// The LAN credential header value the console accepts: the one set by command, else the configured one.
std::string lanCredentialText(const SimConsoleState& state, const ConsoleSimConfig& config) {
    const auto set = state.lanCredential();
    return common::Base64::encode(set ? set->first + ":" + set->second
                                      : config.lanUser + ":" + config.lanToken);
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TcpStream = beast::tcp_stream;
using TlsStream = asio::ssl::stream<TcpStream>;
// A request's start line and header fields; the body is read separately, by route.
using Header = http::request<http::empty_body>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBufferBytes = 1 << 20;
constexpr std::size_t kFirstReadBytes = 16 * 1024;
constexpr std::uint64_t kMaxRangeBytes = 64ull << 20;
constexpr std::size_t kMaxRecorded = 10'000;
// After a final answer that leaves input unread, what is read and dropped before the connection closes, so
// that closing does not reset the connection before the client has read the answer.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::milliseconds kLingerTime{2000};
// How long accepting pauses when the process is out of descriptors or buffers.
constexpr std::chrono::milliseconds kAcceptPause{100};

// An answer of the stand-in console: a JSON (or other) body, or bytes streamed from `file`.
struct Answer {
    http::status status = http::status::ok;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::filesystem::path> file;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;
    bool hang = false;       // never answer
    bool truncated = false;  // claim more than is sent, then close
};

Answer json(http::status status, const nlohmann::json& body) {
    Answer answer;
    answer.status = status;
    answer.body = body.dump();
    return answer;
}

Answer answerError(http::status status, const std::string& name) {
    return json(status, {{"error", name}});
}

Answer badParameter(const std::string& name) {
    return json(http::status::unprocessable_entity, {{"error", "bad_parameter"}, {"parameter", name}});
}

Answer relayFault(http::status status, const std::string& reason) {
    auto answer = answerError(status, "relay_" + reason);
    answer.headers.emplace_back("X-Quarn-Relay-Fault", reason);
    return answer;
}

Answer methodNotAllowed(const std::string& allowed) {
    auto answer = answerError(http::status::method_not_allowed, "method_not_allowed");
    answer.headers.emplace_back("Allow", allowed);
    return answer;
}

Answer bodyTooLarge() {
    return answerError(http::status::payload_too_large, "body_too_large");
}

bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && !name.starts_with(".upload-");
}

std::optional<std::string> ifMatch(const Header& header) {
    const auto found = header.find(http::field::if_match);
    if (found == header.end()) {
        return std::nullopt;
    }
    std::string value(found->value());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// "Bearer <token>", the scheme in any case, one or more spaces before the token.
bool bearerMatches(std::string_view value, std::string_view token) {
    constexpr std::string_view kScheme = "bearer";
    if (value.size() <= kScheme.size() || value[kScheme.size()] != ' ' ||
        !beast::iequals(value.substr(0, kScheme.size()), kScheme)) {
        return false;
    }
    auto credentials = value.substr(kScheme.size());
    while (!credentials.empty() && credentials.front() == ' ') {
        credentials.remove_prefix(1);
    }
    return credentials == token;
}

bool expectsContinue(const Header& header) {
    const auto found = header.find(http::field::expect);
    return found != header.end() && beast::iequals(found->value(), "100-continue");
}

// Errors of a request that is not well-formed HTTP (as opposed to a connection that failed or timed out).
bool isMalformed(const boost::system::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_method).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

// The connections the process can hold: what is asked for, kept within the descriptors it may open (each
// connection may hold a file besides its socket, and one being closed may still hold its own).
std::size_t connectionBudget(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return wanted;
    }
    const auto usable = limit.rlim_cur > 64 ? (limit.rlim_cur - 64) / 3 : 1;
    return std::max<std::size_t>(1, std::min<std::size_t>(wanted, usable));
}

// The body of an upload, written to a hidden file of the served tree as it arrives; removed unless moved
// into place.
class UploadFile {
  public:
    explicit UploadFile(std::filesystem::path path)
        : path_(std::move(path)),
          fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)) {}
    ~UploadFile() {
        fd_.close();
        if (!moved_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    bool isOpen() const { return fd_.isOpen(); }
    std::uint64_t size() const { return size_; }
    bool append(std::string_view bytes) {
        if (!platform::writeAll(fd_.get(), bytes)) {
            return false;
        }
        size_ += bytes.size();
        return true;
    }
    // Closes it and renames it to `destination`.
    std::error_code moveTo(const std::filesystem::path& destination) {
        std::error_code failure;
        if (!fd_.close()) {
            return std::error_code(errno, std::generic_category());
        }
        std::filesystem::rename(path_, destination, failure);
        moved_ = !failure;
        return failure;
    }

  private:
    std::filesystem::path path_;
    platform::FileDescriptor fd_;
    std::uint64_t size_ = 0;
    bool moved_ = false;
};

// What a request carried besides its header.
struct Body {
    std::string text;
    std::unique_ptr<UploadFile> upload;
};

const std::string kPng = [] {
    // A 1x1 transparent PNG.
    const unsigned char bytes[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
        0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
        0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();

websocket::stream_base::timeout eventTimeouts(const ConsoleSimLimits& limits) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = limits.handshakeTimeout;
    timeout.idle_timeout = limits.idleTimeout;
    timeout.keep_alive_pings = true;
    return timeout;
}

}  // namespace

struct ConsoleSimServer::Impl {
    // One accepted connection: its TLS stream and its place in the connection table.
    struct Connection {
        Connection(tcp::socket socket, asio::ssl::context& tls) : stream(TcpStream(std::move(socket)), tls) {}
        TcpStream& transport() { return beast::get_lowest_layer(stream); }

        TlsStream stream;
        std::unique_ptr<SimConnectionTable::Slot> slot;
    };

    struct EventSession {
        explicit EventSession(std::shared_ptr<Connection> held)
            : connection(std::move(held)), ws(connection->stream), wake(ws.get_executor()) {}
        std::shared_ptr<Connection> connection;
        websocket::stream<TlsStream&> ws;
        asio::steady_timer wake;
        std::deque<std::string> outbox;
        bool closed = false;
    };

    // What a connection does after a request.
    enum class Next {
        another,  // serve its next request
        close,    // close it
        linger,   // close it once the input still arriving was read and dropped (for a while)
        done,     // nothing: it was handed over (an event channel)
    };

    // How the body of a request was read.
    enum class BodyRead { complete, tooLarge, unwritable, failed };

    explicit Impl(ConsoleSimConfig c)
        : config(std::move(c)),
          tls(asio::ssl::context::tls_server),
          tree(config.root, config.itemIdsFile),
          sntp(config.clock.get(), config.sntpPort),
          connections(connectionBudget(config.limits.maxConnections)) {
        sntp.setClockOffset(config.clockOffset);
    }

    // The coroutines refer to the console by a plain pointer; the context, destroyed first, takes the ones
    // still pending with it.
    ~Impl() {
        stop();
        lanAcceptor.reset();
        relayAcceptor.reset();
    }

    ConsoleSimConfig config;
    asio::ssl::context tls;
    SimConsoleState state;
    SimFileTree tree;
    SimSntpServer sntp;
    SimConnectionTable connections;
    std::vector<std::thread> threads;
    std::atomic<bool> stopped{false};

    mutable std::mutex mutex;
    std::vector<std::weak_ptr<EventSession>> sessions;
    std::deque<SimRecordedRequest> recorded;

    std::unique_ptr<tcp::acceptor> lanAcceptor;
    std::unique_ptr<tcp::acceptor> relayAcceptor;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::io_context context;  // last: destroyed first

    void start() {
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        tls.use_certificate_chain(asio::buffer(config.certificates.serverCertificate));
        tls.use_private_key(asio::buffer(config.certificates.serverKey), asio::ssl::context::pem);
        lanAcceptor = std::make_unique<tcp::acceptor>(context);
        relayAcceptor = std::make_unique<tcp::acceptor>(context);
        listen(*lanAcceptor, config.lanPort);
        listen(*relayAcceptor, config.relayPort);
        asio::co_spawn(context, acceptLoop(this, lanAcceptor.get(), false), asio::detached);
        asio::co_spawn(context, acceptLoop(this, relayAcceptor.get(), true), asio::detached);
        work.emplace(context.get_executor());
        for (std::size_t i = 0; i < std::max<std::size_t>(1, config.threads); ++i) {
            threads.emplace_back([this] { context.run(); });
        }
    }

    void listen(tcp::acceptor& acceptor, std::uint16_t port) {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    }

    void stop() {
        if (stopped.exchange(true)) {
            return;
        }
        sntp.stop();
        asio::post(context, [this] {
            boost::system::error_code ignored;
            lanAcceptor->close(ignored);
            relayAcceptor->close(ignored);
        });
        work.reset();
        context.stop();
        for (auto& thread : threads) {
            thread.join();
        }
        threads.clear();
    }

    // Closes the connection, from any thread.
    static void closeLater(const std::weak_ptr<Connection>& weak) {
        if (const auto connection = weak.lock()) {
            asio::post(connection->stream.get_executor(), [connection] { connection->transport().close(); });
        }
    }

    // Accepts on the listener until it closes. A connection the table has no room for is closed at once.
    static asio::awaitable<void> acceptLoop(Impl* self, tcp::acceptor* acceptor, bool relay) {
        SimAccept accept = [self, acceptor] { return acceptOne(self, acceptor); };
        auto admit = [self, relay](tcp::socket socket) { self->admit(std::move(socket), relay); };
        co_await simAcceptLoop(std::move(accept), std::move(admit), kAcceptPause);
    }

    static asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> acceptOne(
        Impl* self, tcp::acceptor* acceptor) {
        co_return co_await acceptor->async_accept(asio::make_strand(self->context), kTuple);
    }

    void admit(tcp::socket socket, bool relay) {
        auto connection = std::make_shared<Connection>(std::move(socket), tls);
        const std::weak_ptr<Connection> weak = connection;
        connection->slot = connections.admit([weak] { closeLater(weak); });
        if (!connection->slot) {
            boost::system::error_code ignored;
            connection->transport().socket().close(ignored);
            return;
        }
        const auto executor = connection->stream.get_executor();
        asio::co_spawn(executor, serve(this, std::move(connection), relay), asio::detached);
    }

    static asio::awaitable<void> serve(Impl* self, std::shared_ptr<Connection> connection, bool relay) {
        const auto limits = self->config.limits;
        connection->transport().expires_after(limits.handshakeTimeout);
        auto [handshakeError] =
            co_await connection->stream.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (handshakeError) {
            co_return;
        }
        beast::flat_buffer buffer(kMaxBufferBytes);
        bool first = true;
        Next next = Next::another;
        while (next == Next::another && !self->stopped) {
            if (!connection->slot->setIdle(true)) {
                co_return;
            }
            if (buffer.size() == 0) {
                connection->transport().expires_after(first ? limits.headerTimeout : limits.idleTimeout);
                auto [waitError, got] =
                    co_await connection->stream.async_read_some(buffer.prepare(kFirstReadBytes), kTuple);
                if (waitError) {
                    co_return;
                }
                buffer.commit(got);
            }
            first = false;
            connection->transport().expires_after(limits.headerTimeout);
            http::request_parser<http::empty_body> head;
            head.header_limit(kMaxHeaderBytes);
            head.body_limit(boost::none);
            auto [headError, headBytes] =
                co_await http::async_read_header(connection->stream, buffer, head, kTuple);
            if (headError) {
                // A header too large or not HTTP is answered; a connection that failed or timed out is not.
                if (headError == http::error::header_limit || isMalformed(headError)) {
                    const auto refused =
                        headError == http::error::header_limit
                            ? answerError(http::status::request_header_fields_too_large, "header_too_large")
                            : answerError(http::status::bad_request, "bad_request");
                    next = co_await self->finish(*connection, 11, false, refused, true);
                }
                break;
            }
            if (!connection->slot->setIdle(false)) {
                co_return;
            }
            connection->transport().expires_never();
            next = co_await self->exchange(connection, buffer, head, relay);
        }
        if (next == Next::linger) {
            co_await self->lingerClose(*connection);
        } else if (next != Next::done) {
            boost::system::error_code ignored;
            connection->transport().socket().shutdown(tcp::socket::shutdown_both, ignored);
            connection->transport().close();
        }
    }

    // Serves one request whose header `head` holds.
    asio::awaitable<Next> exchange(std::shared_ptr<Connection> connection, beast::flat_buffer& buffer,
                                   http::request_parser<http::empty_body>& head, bool relay) {
        Header header = head.get();
        std::string target(header.target());
        const bool bodyPending = !head.is_done();
        if (auto refused = authorize(header, relay, target)) {
            record(header, relay, target, "");
            co_return co_await finish(*connection, header.version(), header.keep_alive(), *refused,
                                      bodyPending);
        }
        const auto match = matchSimRoute(header.method_string(), target);
        if (match.name.empty()) {
            record(header, relay, target, "");
            const auto refused = match.pathKnown ? methodNotAllowed(match.allowed)
                                                 : answerError(http::status::not_implemented, "no_route");
            co_return co_await finish(*connection, header.version(), header.keep_alive(), refused,
                                      bodyPending);
        }
        const auto& route = match.name;
        if (route == "events") {
            record(header, relay, target, "");
            if (!websocket::is_upgrade(header)) {
                auto refused = answerError(http::status::upgrade_required, "upgrade_required");
                refused.headers.emplace_back("Upgrade", "websocket");
                co_return co_await finish(*connection, header.version(), header.keep_alive(), refused,
                                          bodyPending);
            }
            if (state.refuseEvents()) {
                const auto refused = answerError(http::status::service_unavailable, "events_unavailable");
                co_return co_await finish(*connection, header.version(), header.keep_alive(), refused,
                                          bodyPending);
            }
            co_await serveEvents(this, std::move(connection), std::move(header));
            co_return Next::done;
        }

        Body body;
        if (simBodyKind(route) == SimBodyKind::upload) {
            body.upload = std::make_unique<UploadFile>(tree.root() /
                                                       (".upload-" + std::to_string(std::random_device{}())));
            if (!body.upload->isOpen()) {
                record(header, relay, target, "");
                const auto refused = answerError(http::status::internal_server_error, "write_failed");
                co_return co_await finish(*connection, header.version(), false, refused, bodyPending);
            }
        }
        if (bodyPending) {
            const auto limit = body.upload ? config.limits.maxUploadBytes
                                           : static_cast<std::uint64_t>(config.limits.maxTextBodyBytes);
            const auto declared = head.content_length();
            if (declared && *declared > limit) {
                record(header, relay, target, "");
                const auto refused = bodyTooLarge();
                co_return co_await finish(*connection, header.version(), false, refused, true);
            }
            if (expectsContinue(header)) {
                connection->transport().expires_after(config.limits.idleTimeout);
                http::response<http::empty_body> proceed(http::status::continue_, header.version());
                auto [continueError, continueBytes] =
                    co_await http::async_write(connection->stream, proceed, kTuple);
                if (continueError) {
                    co_return Next::close;
                }
            }
            const auto read = co_await readBody(*connection, buffer, head, limit, body);
            if (read == BodyRead::failed) {
                co_return Next::close;
            }
            if (read != BodyRead::complete) {
                record(header, relay, target, "");
                const auto refused = read == BodyRead::tooLarge
                                         ? bodyTooLarge()
                                         : answerError(http::status::internal_server_error, "write_failed");
                co_return co_await finish(*connection, header.version(), false, refused, true);
            }
        }
        record(header, relay, target,
               body.upload ? std::to_string(body.upload->size()) + " bytes" : body.text);

        auto answer = co_await scripted(route);
        if (!answer) {
            answer = co_await handle(header, match, body);
        }
        if (answer->hang) {
            co_await holdUntilClosed(*connection);
            co_return Next::close;
        }
        const bool keepAlive = header.keep_alive();
        const bool written = co_await write(*connection, header.version(), *answer, keepAlive);
        co_return (written && keepAlive) ? Next::another : Next::close;
    }

    // Writes a final answer; when input of the request is still unread, the connection then closes.
    asio::awaitable<Next> finish(Connection& connection, unsigned version, bool keepAlive,
                                 const Answer& answer, bool inputPending) {
        const bool open = keepAlive && !inputPending;
        const bool written = co_await write(connection, version, answer, open);
        if (!written) {
            co_return Next::close;
        }
        if (inputPending) {
            co_return Next::linger;
        }
        co_return open ? Next::another : Next::close;
    }

    // Reads the body of the request whose header `head` holds into `body` (its text, or its upload's file),
    // at most `limit` bytes, every step within the idle limit.
    asio::awaitable<BodyRead> readBody(Connection& connection, beast::flat_buffer& buffer,
                                       http::request_parser<http::empty_body>& head, std::uint64_t limit,
                                       Body& body) {
        http::request_parser<http::buffer_body> parser(std::move(head));
        parser.body_limit(boost::none);  // counted here, as the pieces arrive
        std::vector<char> chunk(body.upload ? kChunkBytes : std::min<std::size_t>(kChunkBytes, limit + 1));
        std::uint64_t total = 0;
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            connection.transport().expires_after(config.limits.idleTimeout);
            auto [readError, readBytes] =
                co_await http::async_read_some(connection.stream, buffer, parser, kTuple);
            if (readError == http::error::need_buffer) {
                readError = {};
            }
            if (readError) {
                co_return BodyRead::failed;
            }
            const auto got = chunk.size() - parser.get().body().size;
            total += got;
            if (total > limit) {
                co_return BodyRead::tooLarge;
            }
            const std::string_view piece(chunk.data(), got);
            if (body.upload) {
                if (!body.upload->append(piece)) {
                    co_return BodyRead::unwritable;
                }
            } else {
                body.text.append(piece);
            }
        }
        connection.transport().expires_never();
        co_return BodyRead::complete;
    }

    // Half-closes the connection, then reads and drops what still arrives (for a while, up to a limit)
    // before closing it, so that the client reads the answer rather than a reset.
    asio::awaitable<void> lingerClose(Connection& connection) {
        auto& stream = connection.transport();
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(std::min<std::chrono::milliseconds>(config.limits.idleTimeout, kLingerTime));
        std::vector<char> sink(16 * 1024);
        std::size_t dropped = 0;
        while (dropped < kLingerBytes) {
            auto [readError, readBytes] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
            if (readError) {
                break;
            }
            dropped += readBytes;
        }
        stream.close();
    }

    // Waits, answering nothing, until the client goes away.
    static asio::awaitable<void> holdUntilClosed(Connection& connection) {
        auto& stream = connection.transport();
        stream.expires_never();
        std::vector<char> sink(4096);
        while (true) {
            auto [readError, readBytes] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
            if (readError) {
                co_return;
            }
        }
    }

    void record(const Header& header, bool relay, const std::string& target, std::string body) {
        SimRecordedRequest entry;
        entry.listener = relay ? "relay" : "lan";
        entry.method = std::string(header.method_string());
        entry.target = target;
        for (const auto& field : header) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            const bool secret = name == "authorization" || name == "x-quarn-lan-credential";
            entry.headers[name] = secret ? "present" : std::string(field.value());
        }
        entry.body = std::move(body);
        if (config.onRequest) {
            config.onRequest(entry);
        }
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(entry));
        while (recorded.size() > kMaxRecorded) {
            recorded.pop_front();
        }
    }

    // Checks the listener's rules on the header; an answer when the request is refused. `target` loses the
    // relay's prefix.
    std::optional<Answer> authorize(const Header& header, bool relay, std::string& target) {
        if (relay) {
            const std::string prefix = "/consoles/";
            if (!target.starts_with(prefix)) {
                return relayFault(http::status::bad_gateway, "no-console-named");
            }
            const auto end = target.find('/', prefix.size());
            const auto id = simPercentDecode(target.substr(prefix.size(), end - prefix.size()));
            if (state.relayDown()) {
                return relayFault(http::status::bad_gateway, "console-unreachable");
            }
            if (id != config.consoleId) {
                return relayFault(http::status::bad_gateway, "unknown-console");
            }
            target = end == std::string::npos ? "/" : target.substr(end);
        }
        const auto path = target.substr(0, target.find('?'));
        if (path == "/v1/health") {
            return std::nullopt;
        }
        const auto authorization = header.find(http::field::authorization);
        if (authorization == header.end() ||
            !bearerMatches(authorization->value(), state.token().value_or(config.token))) {
            return answerError(http::status::unauthorized, "invalid_token");
        }
        if (!relay) {
            const auto credential = header.find("X-Quarn-Lan-Credential");
            if (credential == header.end() || credential->value() != lanCredentialText(state, config)) {
                return answerError(http::status::unauthorized, "lan_credential_rejected");
            }
        }
        return std::nullopt;
    }

    asio::awaitable<std::optional<Answer>> scripted(const std::string& route) {
        if (const auto delay = state.delay(route)) {
            if (*delay < 0) {
                Answer answer;
                answer.hang = true;
                co_return answer;
            }
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*delay));
            co_await timer.async_wait(kTuple);
        }
        if (const auto fault = state.takeFault(route)) {
            Answer answer;
            answer.status = static_cast<http::status>(fault->status);
            answer.body = fault->body;
            answer.truncated = fault->truncated;
            co_return answer;
        }
        co_return std::nullopt;
    }

    asio::awaitable<Answer> handle(const Header& header, const SimRouteMatch& match, Body& body) {
        const auto& route = match.name;
        const auto& parts = match.parts;
        if (isSimFileRoute(route)) {
            switch (state.fileApiMode()) {
                case SimConsoleState::Mode::absent:
                    co_return answerError(http::status::not_found, "no_file_api");
                case SimConsoleState::Mode::disabled:
                    co_return json(http::status::forbidden,
                                   {{"error", "service_disabled"}, {"service", "desktopOnDemandSync"}});
                case SimConsoleState::Mode::normal:
                    break;
            }
            if (state.takeNotReady()) {
                co_return answerError(http::status::service_unavailable, "sync_api_not_ready");
            }
            tree.rescan();
        }
        try {
            if (route == "session") {
                co_return json(http::status::ok, {{"consoleId", config.consoleId},
                                                  {"consoleName", config.consoleName},
                                                  {"apiVersion", 1}});
            }
            if (route == "health") {
                co_return json(http::status::ok, {{"consoleId", config.consoleId}, {"apiVersion", 1}});
            }
            if (route == "rank") {
                const auto anchor = tree.anchor();
                co_return json(http::status::ok,
                               {{"anchor", anchor}, {"rank", anchor.substr(anchor.find('.') + 1)}});
            }
            if (route == "root") {
                co_return json(http::status::ok, {{"items", itemsJson(tree.children("root", false))}});
            }
            if (route == "settings") {
                co_return settings(parts[2]);
            }
            if (route == "changes") {
                co_return co_await changes(match.query);
            }
            if (route == "children") {
                co_return children(parts[2], match.query);
            }
            if (route == "item") {
                const auto item = tree.item(parts[2]);
                co_return item ? json(http::status::ok, item->toJson())
                               : answerError(http::status::not_found, "no_such_item");
            }
            if (route == "thumbnail") {
                co_return thumbnail(parts[2]);
            }
            if (route == "create") {
                co_return createFolder(parts[2], body.text);
            }
            if (route == "modify") {
                co_return modify(parts[2], header, body.text);
            }
            if (route == "delete") {
                co_return remove(parts[2], header);
            }
            if (route == "content") {
                co_return content(parts[2], header);
            }
            if (route == "upload") {
                co_return upload(parts[2], header, match.query, *body.upload);
            }
            if (route == "quota") {
                co_return quota();
            }
            if (route == "pools") {
                co_return json(http::status::ok, {{"pools", state.pools()}});
            }
            if (route == "storage") {
                co_return storage();
            }
        } catch (const std::invalid_argument& parameter) {
            co_return badParameter(parameter.what());
        }
        co_return shareLinks(route, parts, body.text);
    }

    static nlohmann::json itemsJson(const std::vector<SimItem>& items) {
        auto list = nlohmann::json::array();
        for (const auto& item : items) {
            list.push_back(item.toJson());
        }
        return list;
    }

    Answer settings(const std::string& service) {
        switch (state.settingsMode()) {
            case SimConsoleState::Mode::absent:
                return answerError(http::status::not_found, "no_such_service");
            case SimConsoleState::Mode::disabled:
                return json(http::status::forbidden, {{"error", "service_disabled"}, {"service", service}});
            case SimConsoleState::Mode::normal:
                break;
        }
        if (service != "desktopOnDemandSync") {
            return answerError(http::status::not_found, "no_such_service");
        }
        return json(http::status::ok, {{"data", {{"enable", state.adminEnabled()}}}});
    }

    // Throws std::invalid_argument (naming the parameter) for a malformed limit or wait.
    asio::awaitable<Answer> changes(const std::map<std::string, std::string>& query) {
        constexpr std::uint64_t kMaxPage = 1000;
        const auto limit =
            std::min(simNumberParameter(query, "limit", 1, UINT64_MAX).value_or(100), kMaxPage);
        const auto wait = std::chrono::seconds(simNumberParameter(query, "wait", 0, 60).value_or(0));
        const auto anchor = query.find("anchor");
        if (anchor == query.end()) {
            co_return answerError(http::status::bad_request, "anchor_required");
        }
        switch (tree.checkAnchor(anchor->second)) {
            case SimFileTree::AnchorState::malformed:
                co_return answerError(http::status::bad_request, "bad_anchor");
            case SimFileTree::AnchorState::expired:
                co_return answerError(http::status::gone, "anchor_expired");
            case SimFileTree::AnchorState::valid:
                break;
        }
        const auto deadline = std::chrono::steady_clock::now() + wait;
        auto page = tree.changesAfter(anchor->second, static_cast<std::size_t>(limit));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (page.changes.empty() && std::chrono::steady_clock::now() < deadline && !stopped) {
            timer.expires_after(std::chrono::milliseconds(100));
            co_await timer.async_wait(kTuple);
            tree.rescan();
            page = tree.changesAfter(anchor->second, static_cast<std::size_t>(limit));
        }
        co_return json(http::status::ok, {{"changes", page.changes},
                                          {"hasMore", page.hasMore},
                                          {"reloadQuarns", false},
                                          {"anchor", page.anchor}});
    }

    // Throws std::invalid_argument (naming the parameter) for a malformed limit, cursor or recursive.
    Answer children(const std::string& id, const std::map<std::string, std::string>& query) {
        constexpr std::uint64_t kMaxPage = 100'000;
        const auto limit =
            std::min(simNumberParameter(query, "limit", 1, UINT64_MAX).value_or(1000), kMaxPage);
        const auto cursor = simNumberParameter(query, "cursor", 0, UINT64_MAX).value_or(0);
        const auto recursive = simFlagParameter(query, "recursive", false);
        const auto parent = tree.item(id);
        if (!parent || !parent->folder) {
            return answerError(http::status::not_found, "no_such_folder");
        }
        const auto all = tree.children(id, recursive);
        const auto start = static_cast<std::size_t>(std::min<std::uint64_t>(cursor, all.size()));
        const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(all.size(), start + limit));
        const std::vector<SimItem> page(all.begin() + static_cast<std::ptrdiff_t>(start),
                                        all.begin() + static_cast<std::ptrdiff_t>(end));
        return json(http::status::ok, {{"items", itemsJson(page)},
                                       {"cursor", end < all.size() ? nlohmann::json(std::to_string(end))
                                                                   : nlohmann::json(nullptr)}});
    }

    Answer thumbnail(const std::string& id) {
        const auto item = tree.item(id);
        if (!item || item->folder) {
            return answerError(http::status::not_found, "no_such_item");
        }
        const auto extension = std::filesystem::path(item->name).extension().string();
        if (extension != ".png" && extension != ".jpg" && extension != ".jpeg") {
            return answerError(http::status::not_found, "no_thumbnail");
        }
        Answer answer;
        answer.body = kPng;
        answer.contentType = "image/png";
        return answer;
    }

    std::string relativeOf(const std::filesystem::path& path) const {
        return path.lexically_relative(tree.root()).generic_string();
    }

    Answer createFolder(const std::string& parentId, const std::string& body) {
        const auto parent = tree.item(parentId);
        if (!parent || !parent->folder) {
            return answerError(http::status::not_found, "no_such_folder");
        }
        const auto request = nlohmann::json::parse(body, nullptr, false);
        if (!request.is_object() || !request.contains("name") || !request["name"].is_string() ||
            !validName(request["name"].get<std::string>())) {
            return answerError(http::status::unprocessable_entity, "bad_name");
        }
        if (!request.contains("type") || request["type"] != "folder") {
            return answerError(http::status::unprocessable_entity, "bad_type");
        }
        const auto path = tree.pathOf(*parent) / request["name"].get<std::string>();
        std::error_code failure;
        if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
            return answerError(http::status::conflict, "exists");
        }
        std::filesystem::create_directory(path, failure);
        if (failure) {
            return answerError(http::status::internal_server_error, "create_failed");
        }
        tree.rescan();
        const auto created = tree.itemAt(relativeOf(path));
        return created ? json(http::status::created, created->toJson())
                       : answerError(http::status::internal_server_error, "create_failed");
    }

    Answer modify(const std::string& id, const Header& header, const std::string& text) {
        const auto item = tree.item(id);
        if (!item || id == "root") {
            return answerError(http::status::not_found, "no_such_item");
        }
        if (const auto tag = ifMatch(header); tag && *tag != item->mtag()) {
            return answerError(http::status::precondition_failed, "mtag_mismatch");
        }
        const auto body = nlohmann::json::parse(text, nullptr, false);
        if (!body.is_object() || !body.contains("action") || !body["action"].is_string()) {
            return answerError(http::status::unprocessable_entity, "bad_action");
        }
        const auto action = body["action"].get<std::string>();
        if (action != "rename" && action != "move" && action != "renameAndMove") {
            return answerError(http::status::unprocessable_entity, "bad_action");
        }
        auto name = item->name;
        auto folder = tree.pathOf(*item).parent_path();
        if (action == "rename" || action == "renameAndMove") {
            if (!body.contains("name") || !body["name"].is_string() ||
                !validName(body["name"].get<std::string>())) {
                return answerError(http::status::unprocessable_entity, "bad_name");
            }
            name = body["name"].get<std::string>();
        }
        if (action == "move" || action == "renameAndMove") {
            const auto parent = body.contains("parentId") && body["parentId"].is_string()
                                    ? tree.item(body["parentId"].get<std::string>())
                                    : std::nullopt;
            if (!parent || !parent->folder) {
                return answerError(http::status::not_found, "no_such_folder");
            }
            // Files live in quarns, never in the root; a folder never goes inside itself.
            const auto inside = parent->relativePath == item->relativePath ||
                                parent->relativePath.starts_with(item->relativePath + "/");
            if ((parent->id == "root" && !item->folder) || (item->folder && inside)) {
                return answerError(http::status::unprocessable_entity, "bad_parent");
            }
            folder = tree.pathOf(*parent);
        }
        const auto destination = folder / name;
        if (std::filesystem::exists(std::filesystem::symlink_status(destination))) {
            return answerError(http::status::conflict, "exists");
        }
        if (tree.moveItem(id, destination)) {
            return answerError(http::status::internal_server_error, "rename_failed");
        }
        const auto moved = tree.item(id);
        return moved ? json(http::status::ok, moved->toJson())
                     : answerError(http::status::internal_server_error, "rename_failed");
    }

    Answer remove(const std::string& id, const Header& header) {
        const auto item = tree.item(id);
        if (!item || id == "root") {
            return answerError(http::status::not_found, "no_such_item");
        }
        if (const auto tag = ifMatch(header); tag && *tag != item->ctag()) {
            return answerError(http::status::precondition_failed, "ctag_mismatch");
        }
        std::error_code failure;
        std::filesystem::remove_all(tree.pathOf(*item), failure);
        if (failure) {
            return answerError(http::status::internal_server_error, "delete_failed");
        }
        tree.rescan();
        return json(http::status::ok, {{"anchor", tree.anchor()}});
    }

    Answer content(const std::string& id, const Header& header) {
        const auto item = tree.item(id);
        if (!item || item->folder) {
            return answerError(http::status::not_found, "no_such_file");
        }
        if (const auto tag = ifMatch(header); tag && *tag != item->ctag()) {
            return answerError(http::status::precondition_failed, "ctag_mismatch");
        }
        const auto rangeField = header.find(http::field::range);
        const auto range = SimByteRange::resolve(
            rangeField == header.end() ? std::string_view() : std::string_view(rangeField->value()),
            item->size, kMaxRangeBytes);
        if (range.kind == SimByteRange::Kind::unsatisfiable) {
            auto answer = answerError(http::status::range_not_satisfiable, "bad_range");
            answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(item->size));
            return answer;
        }
        Answer answer;
        answer.contentType = "application/octet-stream";
        answer.file = tree.pathOf(*item);
        answer.fileOffset = range.first;
        answer.fileLength = range.length;
        answer.headers.emplace_back("Accept-Ranges", "bytes");
        if (range.kind == SimByteRange::Kind::partial) {
            answer.status = http::status::partial_content;
            answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                             std::to_string(range.first + range.length - 1) +
                                                             "/" + std::to_string(item->size));
        }
        return answer;
    }

    // Throws std::invalid_argument for a malformed ifNotExists.
    Answer upload(const std::string& parentId, const Header& header,
                  const std::map<std::string, std::string>& query, UploadFile& file) {
        const auto parent = tree.item(parentId);
        if (!parent || !parent->folder) {
            return answerError(http::status::not_found, "no_such_folder");
        }
        const auto ifNotExists = simFlagParameter(query, "ifNotExists", false);
        if (parentId == "root") {
            return answerError(http::status::unprocessable_entity, "bad_parent");
        }
        const auto name = query.contains("name") ? query.at("name") : std::string();
        if (!validName(name)) {
            return answerError(http::status::unprocessable_entity, "bad_name");
        }
        const auto path = tree.pathOf(*parent) / name;
        const auto existing = tree.itemAt(relativeOf(path));
        if (existing && (ifNotExists || existing->folder)) {
            return answerError(http::status::conflict, "exists");
        }
        if (const auto tag = ifMatch(header); tag && (!existing || *tag != existing->ctag())) {
            return answerError(http::status::precondition_failed, "ctag_mismatch");
        }
        const auto quarn = tree.item(parent->quarnId.empty() ? parentId : parent->quarnId);
        if (quarn) {
            const auto limit = state.quotaLimit(quarn->name);
            const auto used = tree.usageByQuarn()[quarn->id] - (existing ? existing->size : 0);
            if (limit > 0 && used + file.size() > limit) {
                return json(http::status::insufficient_storage,
                            {{"error", "quota_exceeded"}, {"quarnId", quarn->id}});
            }
        }
        if (file.moveTo(path)) {
            return answerError(http::status::internal_server_error, "write_failed");
        }
        tree.rescan();
        const auto stored = tree.itemAt(relativeOf(path));
        return stored ? json(existing ? http::status::ok : http::status::created, stored->toJson())
                      : answerError(http::status::internal_server_error, "write_failed");
    }

    Answer quota() {
        tree.rescan();
        const auto usage = tree.usageByQuarn();
        auto quarns = nlohmann::json::array();
        for (const auto& quarn : tree.children("root", false)) {
            if (!quarn.folder) {
                continue;
            }
            const auto used = usage.contains(quarn.id) ? usage.at(quarn.id) : 0;
            quarns.push_back({{"id", quarn.id},
                              {"name", quarn.name},
                              {"limit", state.quotaLimit(quarn.name)},
                              {"used", used}});
        }
        return json(http::status::ok, {{"quarns", quarns}});
    }

    Answer storage() {
        auto pools = nlohmann::json::array();
        for (const auto& pool : state.pools()) {
            pools.push_back({{"number", pool.value("number", 0)},
                             {"status", state.storageMissing() ? "missing" : "normal"}});
        }
        return json(http::status::ok, {{"pools", pools}});
    }

    Answer shareLinks(const std::string& route, const std::vector<std::string>& parts,
                      const std::string& text) {
        if (route == "share-info") {
            return json(http::status::ok, {{"enabled", state.shareLinksEnabled()}});
        }
        if (!state.shareLinksEnabled()) {
            return answerError(http::status::forbidden, "share_links_disabled");
        }
        if (route == "share-list") {
            if (!tree.item(parts[2])) {
                return answerError(http::status::not_found, "no_such_item");
            }
            auto shares = nlohmann::json::array();
            for (const auto& link : state.linksOf(parts[2])) {
                shares.push_back(link.toJson());
            }
            return json(http::status::ok, {{"shares", shares}});
        }
        const auto params = nlohmann::json::parse(text, nullptr, false);
        if (route == "share-create") {
            if (!tree.item(parts[2])) {
                return answerError(http::status::not_found, "no_such_item");
            }
            if (!params.is_object()) {
                return answerError(http::status::unprocessable_entity, "bad_params");
            }
            if (!state.linksOf(parts[2]).empty()) {
                return answerError(http::status::conflict, "exists");
            }
            const auto link = state.addLink(parts[2], params);
            return json(
                http::status::created,
                {{"shareType", "public"}, {"id", link.id}, {"fileId", link.fileId}, {"token", link.token}});
        }
        if (route == "share-update") {
            if (!params.is_object()) {
                return answerError(http::status::unprocessable_entity, "bad_params");
            }
            const auto link = state.updateLink(parts[2], params);
            return link ? json(http::status::ok, link->toJson())
                        : answerError(http::status::not_found, "no_such_link");
        }
        return state.removeLink(parts[2]) ? json(http::status::ok, nlohmann::json::object())
                                          : answerError(http::status::not_found, "no_such_link");
    }

    // Writes the answer, every step within the idle limit; false when the connection failed.
    asio::awaitable<bool> write(Connection& connection, unsigned version, const Answer& answer,
                                bool keepAlive) {
        if (answer.file) {
            co_return co_await writeFile(connection, version, answer, keepAlive);
        }
        http::response<http::string_body> response(answer.status, version);
        response.set(http::field::server, "console-sim");
        response.set(http::field::content_type, answer.contentType);
        for (const auto& [name, value] : answer.headers) {
            response.set(name, value);
        }
        response.keep_alive(keepAlive);
        response.body() = answer.body;
        response.prepare_payload();
        connection.transport().expires_after(config.limits.idleTimeout);
        if (answer.truncated) {
            response.content_length(answer.body.size() + 1000);
            http::response_serializer<http::string_body> serializer(response);
            auto [headerError, headerBytes] =
                co_await http::async_write_header(connection.stream, serializer, kTuple);
            if (!headerError) {
                co_await asio::async_write(connection.stream, asio::buffer(answer.body), kTuple);
            }
            co_return false;
        }
        auto [writeError, writeBytes] = co_await http::async_write(connection.stream, response, kTuple);
        connection.transport().expires_never();
        co_return !writeError;
    }

    asio::awaitable<bool> writeFile(Connection& connection, unsigned version, const Answer& answer,
                                    bool keepAlive) {
        platform::FileDescriptor fd(::open(answer.file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            const auto missing = answerError(http::status::not_found, "no_such_file");
            co_return co_await write(connection, version, missing, keepAlive);
        }
        http::response<http::buffer_body> response(answer.status, version);
        response.set(http::field::server, "console-sim");
        response.set(http::field::content_type, answer.contentType);
        for (const auto& [name, value] : answer.headers) {
            response.set(name, value);
        }
        response.keep_alive(keepAlive);
        response.content_length(answer.fileLength);
        response.body().data = nullptr;
        response.body().more = answer.fileLength > 0;
        http::response_serializer<http::buffer_body> serializer(response);
        connection.transport().expires_after(config.limits.idleTimeout);
        auto [headerError, headerBytes] =
            co_await http::async_write_header(connection.stream, serializer, kTuple);
        bool ok = !headerError;
        const auto stall = state.stallContentAfter();
        std::vector<char> chunk(kChunkBytes);
        std::uint64_t sent = 0;
        while (ok && sent < answer.fileLength) {
            auto wanted = std::min<std::uint64_t>(chunk.size(), answer.fileLength - sent);
            if (stall) {
                if (static_cast<std::int64_t>(sent) >= *stall) {
                    co_await holdUntilClosed(connection);
                    co_return false;
                }
                wanted = std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(*stall) - sent);
            }
            const auto got =
                ::pread(fd.get(), chunk.data(), wanted, static_cast<off_t>(answer.fileOffset + sent));
            if (got <= 0) {
                ok = false;
                break;
            }
            sent += static_cast<std::uint64_t>(got);
            response.body().data = chunk.data();
            response.body().size = static_cast<std::size_t>(got);
            response.body().more = sent < answer.fileLength;
            connection.transport().expires_after(config.limits.idleTimeout);
            auto [writeError, writeBytes] = co_await http::async_write(connection.stream, serializer, kTuple);
            ok = !writeError || writeError == http::error::need_buffer;
        }
        connection.transport().expires_never();
        co_return ok;
    }

    static asio::awaitable<void> serveEvents(Impl* self, std::shared_ptr<Connection> connection,
                                             Header header) {
        auto session = std::make_shared<EventSession>(std::move(connection));
        beast::get_lowest_layer(session->ws).expires_never();
        session->ws.set_option(eventTimeouts(self->config.limits));
        auto [acceptError] = co_await session->ws.async_accept(header, kTuple);
        if (acceptError) {
            co_return;
        }
        {
            std::lock_guard lock(self->mutex);
            self->sessions.push_back(session);
        }
        asio::co_spawn(session->ws.get_executor(), writeEvents(session), asio::detached);
        beast::flat_buffer buffer;
        while (true) {
            auto [readError, bytes] = co_await session->ws.async_read(buffer, kTuple);
            if (readError) {
                break;
            }
            buffer.consume(buffer.size());
        }
        session->closed = true;
        session->wake.cancel();
        std::lock_guard lock(self->mutex);
        std::erase_if(self->sessions, [&](const auto& weak) {
            const auto held = weak.lock();
            return !held || held == session;
        });
    }

    static asio::awaitable<void> writeEvents(std::shared_ptr<EventSession> session) {
        while (!session->closed) {
            if (session->outbox.empty()) {
                session->wake.expires_after(std::chrono::hours(24));
                co_await session->wake.async_wait(kTuple);
                continue;
            }
            const std::string message = std::move(session->outbox.front());
            session->outbox.pop_front();
            session->ws.text(true);
            auto [writeError, bytes] = co_await session->ws.async_write(asio::buffer(message), kTuple);
            if (writeError) {
                co_return;
            }
        }
    }

    std::vector<std::shared_ptr<EventSession>> openSessions() const {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<EventSession>> open;
        for (const auto& weak : sessions) {
            if (auto session = weak.lock()) {
                open.push_back(std::move(session));
            }
        }
        return open;
    }
};
ConsoleSimServer::ConsoleSimServer(ConsoleSimConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {
    impl_->start();
}

ConsoleSimServer::~ConsoleSimServer() {
    stop();
}

void ConsoleSimServer::stop() {
    impl_->stop();
}

const ConsoleSimConfig& ConsoleSimServer::config() const {
    return impl_->config;
}

std::uint16_t ConsoleSimServer::lanPort() const {
    return impl_->lanAcceptor->local_endpoint().port();
}

std::uint16_t ConsoleSimServer::relayPort() const {
    return impl_->relayAcceptor->local_endpoint().port();
}

std::string ConsoleSimServer::lanBaseUrl() const {
    return "https://127.0.0.1:" + std::to_string(lanPort());
}

std::string ConsoleSimServer::relayBaseUrl() const {
    return "https://127.0.0.1:" + std::to_string(relayPort());
}

std::uint16_t ConsoleSimServer::sntpPort() const {
    return impl_->sntp.port();
}

std::string ConsoleSimServer::sntpAddress() const {
    return impl_->sntp.address();
}

SimConsoleState& ConsoleSimServer::state() {
    return impl_->state;
}

SimFileTree& ConsoleSimServer::tree() {
    return impl_->tree;
}

SimSntpServer& ConsoleSimServer::sntp() {
    return impl_->sntp;
}

std::size_t ConsoleSimServer::pushEvent(const std::string& messageType, const std::string& eventType,
                                        const nlohmann::json& payload) {
    const auto message =
        nlohmann::json{{"messageType", messageType}, {"eventType", eventType}, {"payload", payload}}.dump();
    const auto sessions = impl_->openSessions();
    for (const auto& session : sessions) {
        asio::post(session->ws.get_executor(), [session, message] {
            session->outbox.push_back(message);
            session->wake.cancel();
        });
    }
    return sessions.size();
}

void ConsoleSimServer::dropEventChannels() {
    for (const auto& session : impl_->openSessions()) {
        asio::post(session->ws.get_executor(), [session] {
            boost::system::error_code ignored;
            auto& stream = beast::get_lowest_layer(session->ws);
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream.close();
        });
    }
}

std::size_t ConsoleSimServer::eventChannelCount() const {
    return impl_->openSessions().size();
}

std::vector<SimRecordedRequest> ConsoleSimServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->recorded.begin(), impl_->recorded.end()};
}

void ConsoleSimServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

std::size_t ConsoleSimServer::openConnections() const {
    return impl_->connections.size();
}

}  // namespace quarn::tools
