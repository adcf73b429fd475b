#include "sim_answer_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/private_file.hpp"
#include "sim_connection.hpp"
#include "sim_tls_transport.hpp"

namespace quarn::tools {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr auto kWriteTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFileChunkBytes = 256 * 1024;
// The largest answer whose header and body are written as one: a TLS record holds 16 KiB.
constexpr std::size_t kJoinedAnswerBytes = 16 * 1024;
// How long the end of a body that runs until the connection closes waits for the client's answer to the TLS
// closing handshake.
constexpr std::chrono::milliseconds kClosingTime{2000};

// The status line and fields as the HTTP serializer puts them on the wire. The bodies that follow are sent
// as they are (a known length, never chunked), so every answer goes out through one plain write of the TLS
// stream instead of one HTTP write operation per body type.
std::string headerText(const http::response_header<>& header) {
    std::ostringstream text;
    text << header;
    return std::move(text).str();
}

// Writes `head`, then `body`, in full: the one write operation of the TLS stream that every answer uses. The
// TLS stream seals each buffer in records of its own, so a small answer goes out joined, in one record and
// one segment, as a client reading it would want.
asio::awaitable<bool> sendAll(SimConnection& connection, asio::const_buffer head,
                              asio::const_buffer body = {}) {
    std::string joined;
    std::array<asio::const_buffer, 2> message{head, body};
    if (body.size() > 0 && head.size() + body.size() <= kJoinedAnswerBytes) {
        joined.reserve(head.size() + body.size());
        joined.append(static_cast<const char*>(head.data()), head.size());
        joined.append(static_cast<const char*>(body.data()), body.size());
        message = {asio::buffer(joined), asio::const_buffer()};
    }
    SimTlsTransport tls(connection.stream);
    auto [writeError, writeBytes] = co_await asio::async_write(tls, message, kWriteTuple);
    co_return !writeError;
}

// Ends the connection's stream with the TLS closing handshake, so that the client reads the end of the
// stream rather than a connection cut short: the end of a body that runs until then.
asio::awaitable<void> endStreamCleanly(SimConnection& connection, std::chrono::milliseconds limit) {
    connection.transport().expires_after(limit);
    auto [shutdownError] = co_await connection.stream.async_shutdown(kWriteTuple);
    static_cast<void>(shutdownError);  // the client may close without answering it
}

}  // namespace

SimAnswerWriter::SimAnswerWriter(std::chrono::milliseconds idleTimeout, SimConsoleState& state)
    : idleTimeout_(idleTimeout), state_(state) {}

asio::awaitable<bool> SimAnswerWriter::write(SimConnection& connection, unsigned version,
                                             const SimAnswer& answer, bool keepAlive) {
    if (answer.file) {
        co_return co_await writeFile(connection, version, answer, keepAlive);
    }
    http::response<http::string_body> response(answer.status,
                                               answer.framing == SimFraming::http10 ? 10 : version);
    response.set(http::field::server, "console-sim");
    response.set(http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) {
        response.set(name, value);
    }
    response.keep_alive(keepAlive);
    response.body() = answer.body;
    response.prepare_payload();
    connection.transport().expires_after(idleTimeout_);
    if (answer.truncated) {
        response.content_length(answer.body.size() + 1000);
    }
    const bool untilClose = answer.framing == SimFraming::untilClose;
    if (untilClose) {
        response.erase(http::field::content_length);
        response.erase(http::field::connection);
    }
    const auto head = headerText(response.base());
    const bool written = co_await sendAll(connection, asio::buffer(head), asio::buffer(answer.body));
    if (written && untilClose) {
        co_await endStreamCleanly(connection, std::min(idleTimeout_, kClosingTime));
    }
    if (answer.truncated || untilClose) {
        co_return false;
    }
    connection.transport().expires_never();
    co_return written;
}

asio::awaitable<bool> SimAnswerWriter::writeContinue(SimConnection& connection, unsigned version) {
    const http::response<http::empty_body> proceed(http::status::continue_, version);
    const auto head = headerText(proceed.base());
    connection.transport().expires_after(idleTimeout_);
    co_return co_await sendAll(connection, asio::buffer(head));
}

asio::awaitable<bool> SimAnswerWriter::writeFile(SimConnection& connection, unsigned version,
                                                 const SimAnswer& answer, bool keepAlive) {
    platform::FileDescriptor fd(::open(answer.file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const auto missing = simErrorAnswer(http::status::not_found, "no_such_file");
        co_return co_await write(connection, version, missing, keepAlive);
    }
    http::response<http::empty_body> response(answer.status, version);
    response.set(http::field::server, "console-sim");
    response.set(http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) {
        response.set(name, value);
    }
    response.keep_alive(keepAlive);
    response.content_length(answer.fileLength);
    const auto head = headerText(response.base());
    connection.transport().expires_after(idleTimeout_);
    bool ok = co_await sendAll(connection, asio::buffer(head));
    const auto stall = state_.stallContentAfter();
    std::vector<char> chunk(kFileChunkBytes);
    std::uint64_t sent = 0;
    while (ok && sent < answer.fileLength) {
        auto wanted = std::min<std::uint64_t>(chunk.size(), answer.fileLength - sent);
        if (stall) {
            if (static_cast<std::int64_t>(sent) >= *stall) {
                co_await simHoldUntilClosed(connection);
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
        connection.transport().expires_after(idleTimeout_);
        ok = co_await sendAll(connection, asio::const_buffer(chunk.data(), static_cast<std::size_t>(got)));
    }
    connection.transport().expires_never();
    co_return ok;
}

asio::awaitable<void> simHoldUntilClosed(SimConnection& connection) {
    auto& stream = connection.transport();
    stream.expires_never();
    std::vector<char> sink(4096);
    while (true) {
        auto [readError, readBytes] = co_await stream.async_read_some(asio::buffer(sink), kWriteTuple);
        if (readError) {
            co_return;
        }
    }
}

}  // namespace quarn::tools
