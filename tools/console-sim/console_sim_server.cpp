/*
 * Serves HTTPS on two loopback listeners, lan and relay, from a pool of threads that run one
 * io_context. An accepted socket gets a slot in the connection table and a coroutine, serve, which
 * does the handshake and then takes requests one after another. For each request exchange checks
 * authorization, matches the route, reads the body, records the request and writes the answer; the
 * `Next` it returns tells serve whether to go on, close, linger or let go. The pool threads share
 * the console state, the file tree and the list of recorded requests, which has its own mutex.
 * Constructing the server starts it, and stop ends it for good.
 */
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
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "platform/foundation/private_file.hpp"
#include "runtime/asio.hpp"
#include "sim_accept_loop.hpp"
#include "sim_answer.hpp"
#include "sim_answer_writer.hpp"
#include "sim_connection.hpp"
#include "sim_connection_table.hpp"
#include "sim_event_channels.hpp"
#include "sim_request_handler.hpp"
#include "sim_routes.hpp"
#include "sim_tls_transport.hpp"
#include "sim_upload_file.hpp"

namespace quarn::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Header = SimRequestHead;

// With this token an operation returns its error as the first part of a tuple instead of throwing,
// so the coroutines below handle a failed connection with plain branches.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Larger than the header limit, so that a header of 70,000 bytes runs into that limit, which gets
// an answer, and not into a full buffer.
constexpr std::size_t kMaxBufferBytes = 1 << 20;
constexpr std::size_t kFirstReadBytes = 16 * 1024;
constexpr std::size_t kMaxRecorded = 10'000;
// After a final answer that leaves input unread, what is read and dropped before the connection closes, so
// that closing does not reset the connection before the client has read the answer.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::milliseconds kLingerTime{2000};
// How long accepting pauses when the process is out of descriptors or buffers.
constexpr std::chrono::milliseconds kAcceptPause{100};

bool expectsContinue(const Header& header) {
    const auto found = header.find(http::field::expect);
    return found != header.end() && beast::iequals(found->value(), "100-continue");
}

// Errors of a request that is not well-formed HTTP (as opposed to a connection that failed or timed out).
bool isMalformed(const boost::system::error_code& error) {
    // The parser's errors share one category, so comparing with the category of one of them covers
    // the rest. The two left out belong to it as well, but they mean that the client closed
    // between requests or in the middle of one, and nobody is left to answer.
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
    // Keeps 64 descriptors for the rest of the process and counts three for a connection: a limit
    // of 1024 gives (1024 - 64) / 3 = 320, so 500 wanted become 320 and 100 stay 100. A limit of
    // 64 or less gives 1, as does a wanted count of 0.
    const auto usable = limit.rlim_cur > 64 ? (limit.rlim_cur - 64) / 3 : 1;
    return std::max<std::size_t>(1, std::min<std::size_t>(wanted, usable));
}

}  // namespace

// Holds what the listeners, the pool threads and the connection coroutines share. Members are
// built in the order of their declaration, not of the initializer list: `config` must stay first,
// because the others read their settings from it after the parameter was moved away, and `handler`
// must follow the state, tree and flag it is given.
struct ConsoleSimServer::Impl {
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
          connections(connectionBudget(config.limits.maxConnections)),
          handler(config, state, tree, stopped),
          events(config.limits),
          writer(config.limits.idleTimeout, state) {
        sntp.setClockOffset(config.clockOffset);
    }

    // The coroutines refer to the console by a plain pointer; the context, destroyed first, takes the ones
    // still pending with it.
    ~Impl() {
        stop();
        // The acceptors are declared before the context and would outlive it, but closing them
        // needs it, so they are released here. The pool threads have been joined by then, so no
        // handler is using them.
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
    // Set once by stop and read by connection coroutines on the pool threads, hence atomic.
    std::atomic<bool> stopped{false};
    SimRequestHandler handler;
    SimEventChannels events;
    SimAnswerWriter writer;

    // Guards `recorded`, which pool threads append to while a caller copies or clears it.
    mutable std::mutex mutex;
    std::deque<SimRecordedRequest> recorded;

    std::unique_ptr<tcp::acceptor> lanAcceptor;
    std::unique_ptr<tcp::acceptor> relayAcceptor;
    // Keeps the threads inside run even at a moment when no operation is pending.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::io_context context;  // last: destroyed first

    void start() {
        // With these versions switched off, TLS 1.2 is the oldest one a client can agree on.
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        tls.use_certificate_chain(asio::buffer(config.certificates.serverCertificate));
        tls.use_private_key(asio::buffer(config.certificates.serverKey), asio::ssl::context::pem);
        lanAcceptor = std::make_unique<tcp::acceptor>(context);
        relayAcceptor = std::make_unique<tcp::acceptor>(context);
        // Both listeners are bound before the first thread starts, so a port already in use throws
        // out of the server's constructor, and the port getters work as soon as that returns.
        listen(*lanAcceptor, config.lanPort);
        listen(*relayAcceptor, config.relayPort);
        asio::co_spawn(context, acceptLoop(this, lanAcceptor.get(), false), asio::detached);
        asio::co_spawn(context, acceptLoop(this, relayAcceptor.get(), true), asio::detached);
        work.emplace(context.get_executor());
        // A configured count of 0 still gives one thread, without which nothing would be served.
        for (std::size_t i = 0; i < std::max<std::size_t>(1, config.threads); ++i) {
            threads.emplace_back([this] { context.run(); });
        }
    }

    void listen(tcp::acceptor& acceptor, std::uint16_t port) {
        // Bound to loopback, so other hosts cannot reach it. With port 0 the system picks a free
        // port, which the getters then report.
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        acceptor.open(endpoint.protocol());
        // Lets a new server take a fixed port again while old connections on it are still in
        // TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    }

    void stop() {
        // The first call does the work and a later one, such as the destructor's after an explicit
        // stop, returns at once.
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
        // Makes run return in each thread once its current handler has ended, which the joins then
        // wait for. So stop must not be called on a pool thread, for instance from `onRequest`:
        // that thread would try to join itself.
        context.stop();
        for (auto& thread : threads) {
            thread.join();
        }
        threads.clear();
        tree.stopWatching();  // its wake-ups post to the context, which goes first
    }

    // Closes the connection, from any thread.
    static void closeLater(const std::weak_ptr<SimConnection>& weak) {
        // The weak pointer may outlive the connection; then there is nothing left to close.
        if (const auto connection = weak.lock()) {
            // Posted to the connection's own executor, so that the close does not run in the
            // middle of a step of its coroutine. The captured pointer keeps the connection alive
            // until then.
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
        // Gives the new socket a strand of its own: several threads run the context, but the
        // handlers of one connection do not overlap.
        co_return co_await acceptor->async_accept(asio::make_strand(self->context), kTuple);
    }

    void admit(tcp::socket socket, bool relay) {
        // An answer goes out in more than one write (its header, then its body): without this the last
        // piece would wait for the client's delayed acknowledgement of the first, on every request after
        // the first on a kept connection.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<SimConnection>(std::move(socket), tls);
        const std::weak_ptr<SimConnection> weak = connection;
        // The callback holds a weak pointer, so being listed in the table does not keep the
        // connection alive.
        connection->slot = connections.admit([weak] { closeLater(weak); });
        if (!connection->slot) {
            connection->transport().socket().close(ignored);
            return;
        }
        // Taken before the call below, because the order in which arguments are evaluated is open
        // and the pointer might already have been moved away.
        const auto executor = connection->stream.get_executor();
        asio::co_spawn(executor, serve(this, std::move(connection), relay), asio::detached);
    }

    static asio::awaitable<void> serve(Impl* self, std::shared_ptr<SimConnection> connection, bool relay) {
        const auto limits = self->config.limits;
        // The deadlines are set on the transport under the TLS stream, and one that passes ends
        // the pending operation with an error. Each phase below sets its own.
        connection->transport().expires_after(limits.handshakeTimeout);
        auto [handshakeError] =
            co_await connection->stream.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (handshakeError) {
            co_return;
        }
        SimTlsTransport tls(connection->stream);
        beast::flat_buffer buffer(kMaxBufferBytes);
        bool first = true;
        Next next = Next::another;
        while (next == Next::another && !self->stopped) {
            // A client may send its next request without waiting for the answer; its bytes are
            // then already in the buffer, and waiting for more could stall. Otherwise the wait for
            // the first bytes is a phase of its own, so that the table can tell a connection
            // between requests from one with a request under way.
            if (buffer.size() == 0) {
                const auto waiting = first ? SimConnectionActivity::starting : SimConnectionActivity::waiting;
                if (!connection->slot->enter(waiting)) {
                    co_return;
                }
                // A new connection must begin its request within the header limit, while a kept
                // one may stay quiet for the idle limit.
                connection->transport().expires_after(first ? limits.headerTimeout : limits.idleTimeout);
                auto [waitError, got] = co_await tls.async_read_some(buffer.prepare(kFirstReadBytes), kTuple);
                if (waitError) {
                    co_return;
                }
                buffer.commit(got);
            }
            if (!connection->slot->enter(SimConnectionActivity::reading)) {
                co_return;
            }
            first = false;
            // The limit starts anew once bytes are there: a client that sends one byte after a
            // long pause has this long for the rest of its header.
            connection->transport().expires_after(limits.headerTimeout);
            http::request_parser<http::empty_body> head;
            head.header_limit(kMaxHeaderBytes);
            // The parser would otherwise compare a declared length with its own default limit and
            // fail here, before exchange can apply the limit of the route and answer properly.
            head.body_limit(boost::none);
            auto [headError, headBytes] = co_await http::async_read_header(tls, buffer, head, kTuple);
            if (headError) {
                // A header too large or not HTTP is answered; a connection that failed or timed out is not.
                if (headError == http::error::header_limit || isMalformed(headError)) {
                    const auto refused = headError == http::error::header_limit
                                             ? simErrorAnswer(http::status::request_header_fields_too_large,
                                                              "header_too_large")
                                             : simErrorAnswer(http::status::bad_request, "bad_request");
                    // No version could be read, so the answer goes out as HTTP/1.1 (11). What
                    // follows in the input cannot be trusted to start a request, so it is marked
                    // as pending and the connection lingers and closes.
                    next = co_await self->finish(*connection, 11, false, refused, true);
                }
                break;
            }
            if (!connection->slot->enter(SimConnectionActivity::serving)) {
                co_return;
            }
            // Ends the header deadline, which would otherwise cut off a request that takes long to
            // serve. Reading a body sets new deadlines.
            connection->transport().expires_never();
            next = co_await self->exchange(connection, buffer, head, relay);
        }
        // exchange works on its own copy of the shared pointer, so the connection is still there
        // for the closing steps.
        if (next == Next::linger) {
            // Also reached with `next` still at `another`, after a failed header read or when the
            // server was stopped. After `done` the socket is left alone, because the event channel
            // took it over.
            co_await self->lingerClose(*connection);
        } else if (next != Next::done) {
            boost::system::error_code ignored;
            connection->transport().socket().shutdown(tcp::socket::shutdown_both, ignored);
            connection->transport().close();
        }
    }

    // Serves one request whose header `head` holds.
    asio::awaitable<Next> exchange(std::shared_ptr<SimConnection> connection, beast::flat_buffer& buffer,
                                   http::request_parser<http::empty_body>& head, bool relay) {
        // A copy, because readBody moves the parser away while the header is still needed to
        // record and handle the request and to decide whether the connection is kept.
        Header header = head.get();
        std::string target(header.target());
        // Unread body bytes would be taken for the next request's header, so an answer given
        // before they are read must end the connection.
        const bool bodyPending = !head.is_done();
        // Comes before the route is matched, so a request without authorization does not learn
        // whether its path exists.
        if (auto refused = handler.authorize(header, relay, target)) {
            // Recorded before the answer is written, here and below, so a client that has its
            // answer finds the request in the list.
            record(header, relay, target, "");
            co_return co_await finish(*connection, header.version(), header.keep_alive(), *refused,
                                      bodyPending);
        }
        const auto match = matchSimRoute(header.method_string(), target);
        if (match.name.empty()) {
            record(header, relay, target, "");
            // A known path with the wrong method is answered with the methods it allows, an
            // unknown path with 501.
            const auto refused = match.pathKnown ? simMethodNotAllowed(match.allowed)
                                                 : simErrorAnswer(http::status::not_implemented, "no_route");
            co_return co_await finish(*connection, header.version(), header.keep_alive(), refused,
                                      bodyPending);
        }
        const auto& route = match.name;
        if (route == "events") {
            record(header, relay, target, "");
            if (!websocket::is_upgrade(header)) {
                auto refused = simErrorAnswer(http::status::upgrade_required, "upgrade_required");
                refused.headers.emplace_back("Upgrade", "websocket");
                co_return co_await finish(*connection, header.version(), header.keep_alive(), refused,
                                          bodyPending);
            }
            if (state.refuseEvents()) {
                const auto refused = simErrorAnswer(http::status::service_unavailable, "events_unavailable");
                co_return co_await finish(*connection, header.version(), header.keep_alive(), refused,
                                          bodyPending);
            }
            connection->slot->enter(SimConnectionActivity::eventChannel);
            // The channel takes over the connection, and this call comes back when the channel's
            // serving ends; `done` then tells serve not to close it a second time.
            co_await events.serve(std::move(connection), std::move(header));
            co_return Next::done;
        }

        SimRequestBody body;
        if (simBodyKind(route) == SimBodyKind::upload) {
            // The random number keeps uploads running at the same time apart. The file is opened
            // before the body is read, so a root that cannot be written to is reported without
            // taking in the upload.
            body.upload = std::make_unique<SimUploadFile>(
                tree.root() / (".upload-" + std::to_string(std::random_device{}())));
            if (!body.upload->isOpen()) {
                record(header, relay, target, "");
                const auto refused = simErrorAnswer(http::status::internal_server_error, "write_failed");
                co_return co_await finish(*connection, header.version(), false, refused, bodyPending);
            }
        }
        if (bodyPending) {
            const auto limit = body.upload ? config.limits.maxUploadBytes
                                           : static_cast<std::uint64_t>(config.limits.maxTextBodyBytes);
            const auto declared = head.content_length();
            // Refused on the declared length alone, before the client is told to go on: with a
            // limit of 1000 bytes, 1001 is refused here and 1000 is read. A chunked body declares
            // no length, and readBody catches it by counting.
            if (declared && *declared > limit) {
                record(header, relay, target, "");
                const auto refused = simBodyTooLarge();
                co_return co_await finish(*connection, header.version(), false, refused, true);
            }
            // Such a client holds its body back until it gets the interim answer, so reading first
            // could leave both sides waiting.
            if (expectsContinue(header)) {
                const bool proceeding = co_await writer.writeContinue(*connection, header.version());
                if (!proceeding) {
                    co_return Next::close;
                }
            }
            const auto read = co_await readBody(*connection, buffer, head, limit, body);
            // The client is gone or too slow, so there is no answer, and the request is not
            // recorded either.
            if (read == BodyRead::failed) {
                co_return Next::close;
            }
            if (read != BodyRead::complete) {
                record(header, relay, target, "");
                const auto refused =
                    read == BodyRead::tooLarge
                        ? simBodyTooLarge()
                        : simErrorAnswer(http::status::internal_server_error, "write_failed");
                co_return co_await finish(*connection, header.version(), false, refused, true);
            }
        }
        // An upload is recorded by its size, such as "42 bytes", and not by its content.
        record(header, relay, target,
               body.upload ? std::to_string(body.upload->size()) + " bytes" : body.text);

        // A scripted answer takes the place of the handler, which then does not run and has no
        // effect on the console's state.
        auto answer = co_await handler.scripted(route);
        if (!answer) {
            answer = co_await handler.handle(header, match, body);
        }
        // Leaves the client without an answer and keeps the connection until it is closed.
        if (answer->hang) {
            co_await simHoldUntilClosed(*connection);
            co_return Next::close;
        }
        if (answer->framing == SimFraming::drop) {
            co_return Next::close;
        }
        // Only normal framing leaves the client able to tell where the answer ends and the next
        // one begins, so another kind closes the connection after it.
        const bool keepAlive = header.keep_alive() && answer->framing == SimFraming::normal;
        const bool written = co_await writer.write(*connection, header.version(), *answer, keepAlive);
        co_return (written && keepAlive) ? Next::another : Next::close;
    }

    // Writes a final answer; when input of the request is still unread, the connection then closes.
    asio::awaitable<Next> finish(SimConnection& connection, unsigned version, bool keepAlive,
                                 const SimAnswer& answer, bool inputPending) {
        // The connection stays open only if the client wants that and nothing is unread. Pending
        // input leads to `linger` whatever the client asked for, and a failed write to `close`,
        // since there is no answer left to protect.
        const bool open = keepAlive && !inputPending;
        const bool written = co_await writer.write(connection, version, answer, open);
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
    asio::awaitable<BodyRead> readBody(SimConnection& connection, beast::flat_buffer& buffer,
                                       http::request_parser<http::empty_body>& head, std::uint64_t limit,
                                       SimRequestBody& body) {
        // Takes over the parsed header and goes on with a body type that fills a buffer of the
        // caller. Beast allows this only while no body byte has been parsed.
        http::request_parser<http::buffer_body> parser(std::move(head));
        parser.body_limit(boost::none);  // counted here, as the pieces arrive
        // A text body gets a chunk no larger than its limit plus one: 1000 gives 1001 bytes,
        // enough to see a body go over, and a limit of 0 still gives a buffer of one byte.
        std::vector<char> chunk(body.upload ? kChunkBytes : std::min<std::size_t>(kChunkBytes, limit + 1));
        std::uint64_t total = 0;
        SimTlsTransport tls(connection.stream);
        while (!parser.is_done()) {
            // Set again for each read, because the parser moves the pointer on and lowers the size
            // as it fills the chunk.
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            // Renewed for each read, so a large upload may take long as long as bytes keep coming.
            connection.transport().expires_after(config.limits.idleTimeout);
            auto [readError, readBytes] = co_await http::async_read_some(tls, buffer, parser, kTuple);
            // Says only that the chunk is full, and the loop empties it before the next read.
            if (readError == http::error::need_buffer) {
                readError = {};
            }
            if (readError) {
                co_return BodyRead::failed;
            }
            // The size now holds the room left over: of 262,144 bytes with 200,000 left, 62,144
            // were filled.
            const auto got = chunk.size() - parser.get().body().size;
            total += got;
            // Checked before the piece is stored, so neither the text nor the file grows past the
            // limit.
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
    asio::awaitable<void> lingerClose(SimConnection& connection) {
        auto& stream = connection.transport();
        boost::system::error_code ignored;
        // Ends the sending side at the TCP level, below TLS. The reads that follow work there too,
        // so the input is dropped without being decrypted.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once for the whole loop, so a client that keeps sending small pieces cannot stretch
        // the wait.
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

    void record(const Header& header, bool relay, const std::string& target, std::string body) {
        SimRecordedRequest entry;
        entry.listener = relay ? "relay" : "lan";
        entry.method = std::string(header.method_string());
        entry.target = target;
        for (const auto& field : header) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            // Only the presence of a credential is kept, so a test can check that it was sent
            // while its value stays out of the records.
            const bool secret = name == "authorization" || name == "x-quarn-lan-credential";
            entry.headers[name] = secret ? "present" : std::string(field.value());
        }
        entry.body = std::move(body);
        // Called without the lock, so the callback may ask for the recorded requests; this one is
        // not among them yet. It runs on a pool thread and holds up the request until it returns.
        if (config.onRequest) {
            config.onRequest(entry);
        }
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(entry));
        // Drops the oldest entries, which bounds the memory of a server that runs for long.
        while (recorded.size() > kMaxRecorded) {
            recorded.pop_front();
        }
    }
};
ConsoleSimServer::ConsoleSimServer(ConsoleSimConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {
    // Started only when Impl is fully built, since the coroutines and threads hold a plain pointer
    // to it.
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
    // Asks the open listener for its port and throws once that is closed, so read the port, or a
    // URL made from it, before stopping the server.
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
    // A reference into the running server: it ends with the server, and pool threads use the same
    // object in the meantime.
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
    return impl_->events.push(
        nlohmann::json{{"messageType", messageType}, {"eventType", eventType}, {"payload", payload}}.dump());
}

void ConsoleSimServer::dropEventChannels() {
    impl_->events.dropAll();
}

std::size_t ConsoleSimServer::eventChannelCount() const {
    return impl_->events.count();
}

std::vector<SimRecordedRequest> ConsoleSimServer::requests() const {
    // The copy is made under the lock, so the caller gets a snapshot that later requests do not
    // change.
    std::lock_guard lock(impl_->mutex);
    return {impl_->recorded.begin(), impl_->recorded.end()};
}

void ConsoleSimServer::clearRequests() {
    // A request still being read is recorded after this and shows up in the emptied list.
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

std::size_t ConsoleSimServer::openConnections() const {
    return impl_->connections.size();
}

std::uint64_t ConsoleSimServer::acceptedConnections() const {
    return impl_->connections.admitted();
}

std::size_t ConsoleSimServer::peakRequestConnections() const {
    return impl_->connections.peakRequestConnections();
}

void ConsoleSimServer::resetPeakRequestConnections() {
    impl_->connections.resetPeak();
}

std::size_t ConsoleSimServer::closeIdleConnections() {
    // The callbacks given to the table only post the close, so a connection may still be open for
    // a moment after this returns.
    return impl_->connections.closeWaiting();
}

}  // namespace quarn::tools
