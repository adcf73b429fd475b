/*
 * Runs one client connection as a series of blocking steps: each step starts an asynchronous
 * operation, then runs the private io_context until the handler has fired or the limit has passed.
 * A successful handshake sets `secured_`, which makes send and readSome use the TLS stream instead
 * of the TCP socket under it; read uses the TLS stream in either case, so it needs the handshake
 * first. Bytes that read takes in beyond its answer stay in `buffer_`, and receivedUntilClosed
 * hands those out before it reads more. The free functions build a request's text, run one
 * exchange on a new connection and count open descriptors.
 */
#include "sim_raw_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <stdexcept>

namespace quarn::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

}  // namespace

SimRawClient::SimRawClient(std::uint16_t port)
    : tls_(asio::ssl::context::tls_client), stream_(context_, tls_) {
    stream_.set_verify_mode(asio::ssl::verify_none);
    boost::system::error_code error;
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, error);
    if (error) {
        throw std::runtime_error("cannot connect to the console: " + error.message());
    }
}

SimRawClient::~SimRawClient() {
    // The error code overload keeps the destructor from throwing. No TLS shutdown is sent, only
    // the TCP connection ends.
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
}

// Starts an operation with a completion handler that records its end, runs it for at most `limit`, and
// cancels it when it did not end in time.
template <class Start>
bool SimRawClient::run(Start start, std::chrono::milliseconds limit) {
    bool done = false;
    boost::system::error_code result;
    // The extra parameters take the byte count that reads and writes report and a handshake does
    // not, so one handler fits them.
    start([&](const boost::system::error_code& error, auto&&...) {
        done = true;
        result = error;
    });
    // A context that has run out of work counts as stopped, and without the restart run_for would
    // return at once.
    context_.restart();
    context_.run_for(limit);
    if (!done) {
        boost::system::error_code ignored;
        stream_.next_layer().cancel(ignored);
        // The handler refers to `done` and `result` in this frame, so the cancelled operation must
        // end before the function returns.
        context_.restart();
        context_.run();
        return false;
    }
    return !result;
}

bool SimRawClient::handshake(std::chrono::milliseconds limit) {
    // After a failed handshake the flag is false, and send goes on writing plain bytes to the TCP
    // socket.
    secured_ =
        run([&](auto handler) { stream_.async_handshake(asio::ssl::stream_base::client, handler); }, limit);
    return secured_;
}

bool SimRawClient::send(std::string_view bytes, std::chrono::milliseconds limit) {
    // The buffer only points at the caller's bytes. That is enough, because run does not return
    // before the write has ended.
    const auto buffer = asio::buffer(bytes.data(), bytes.size());
    if (secured_) {
        return run([&](auto handler) { asio::async_write(stream_, buffer, handler); }, limit);
    }
    return run([&](auto handler) { asio::async_write(stream_.next_layer(), buffer, handler); }, limit);
}

std::optional<SimRawClient::Response> SimRawClient::read(std::chrono::milliseconds limit, bool headerOnly) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(false);
    const bool ok = run(
        [&](auto handler) {
            // An answer to HEAD may declare a length without a body to follow; reading it whole
            // would wait for that body, so it needs `headerOnly`.
            if (headerOnly) {
                http::async_read_header(stream_, buffer_, parser, handler);
            } else {
                http::async_read(stream_, buffer_, parser, handler);
            }
        },
        limit);
    if (!ok) {
        return std::nullopt;
    }
    Response response;
    response.status = static_cast<int>(parser.get().result_int());
    response.version = parser.get().version();
    for (const auto& field : parser.get()) {
        std::string name(field.name_string());
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // When a header comes more than once, the last value replaces the earlier ones.
        response.headers[name] = std::string(field.value());
    }
    if (!headerOnly) {
        response.body = parser.get().body();
    }
    return response;
}

bool SimRawClient::closedWithin(std::chrono::milliseconds limit, std::string_view trickle,
                                std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<char> sink(64 * 1024);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!trickle.empty() && !send(trickle, interval)) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // With a trickle, a turn waits for the interval or for what is left, if that is less: at
        // 950 ms of a 1000 ms limit and an interval of 100 ms, it waits 50 ms. The send may have
        // used up the rest, so the wait is raised to at least 1 ms.
        const auto wait = trickle.empty() ? left : std::min(left, interval);
        const auto read = readSome(asio::buffer(sink), std::max(wait, std::chrono::milliseconds(1)));
        if (!read.finished) {
            // operation_aborted is the mark of readSome's own cancel, so it says nothing about the
            // console; another error means that the connection ended.
            if (read.error && read.error != asio::error::operation_aborted) {
                return true;
            }
            continue;
        }
        if (read.error) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> SimRawClient::receivedUntilClosed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A flat_buffer keeps its bytes in one piece, so a pointer and a size are enough to copy them.
    std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    std::vector<char> chunk(64 * 1024);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is cut to whole milliseconds, so 0.4 ms left counts as none.
        if (left.count() <= 0) {
            return std::nullopt;
        }
        const auto read = readSome(asio::buffer(chunk), left);
        if (!read.finished) {
            return std::nullopt;
        }
        // The bytes are added before the error is looked at, so that a last piece arriving with
        // the end is kept. A reset ends the loop just as an orderly close does.
        received.append(chunk.data(), read.bytes);
        if (read.error) {
            return received;
        }
    }
}

SimRawClient::ReadSome SimRawClient::readSome(asio::mutable_buffer into, std::chrono::milliseconds limit) {
    ReadSome read;
    const auto handler = [&read](const boost::system::error_code& error, std::size_t bytes) {
        read.finished = true;
        read.error = error;
        read.bytes = bytes;
    };
    if (secured_) {
        stream_.async_read_some(into, handler);
    } else {
        stream_.next_layer().async_read_some(into, handler);
    }
    context_.restart();
    context_.run_for(limit);
    if (!read.finished) {
        boost::system::error_code ignored;
        stream_.next_layer().cancel(ignored);
        // As in run, the handler writes to a local of this frame and must have been called before
        // the function returns.
        context_.restart();
        context_.run();
        // The cancelled read has ended now, with its error; it still counts as not finished in time.
        read.finished = false;
    }
    return read;
}

std::uint16_t SimRawClient::localPort() const {
    boost::system::error_code error;
    const auto endpoint = stream_.next_layer().local_endpoint(error);
    return error ? 0 : endpoint.port();
}

std::string simRequestText(std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
    }
    // Without a body no length is written, even for a POST; a caller that wants "Content-Length:
    // 0" passes it among the headers. A body of "hi" gives "Content-Length: 2".
    if (!body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text += body;
    return text;
}

// A refused connection does not give none: the client's constructor throws, and the exception
// passes through to the caller.
std::optional<SimRawClient::Response> simExchange(std::uint16_t port, const std::string& request,
                                                  bool headerOnly) {
    SimRawClient client(port);
    if (!client.handshake() || !client.send(request)) {
        return std::nullopt;
    }
    return client.read(std::chrono::seconds(3), headerOnly);
}

bool simAnswersHealth(std::uint16_t port) {
    try {
        const auto response =
            simExchange(port, simRequestText("GET", "/v1/health", {{"Connection", "close"}}));
        return response && response->status == 200;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The listing itself holds a descriptor open and counts it, so compare two results rather than
// rely on one.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

}  // namespace quarn::testing
