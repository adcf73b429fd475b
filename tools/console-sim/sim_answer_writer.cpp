#include "sim_answer_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <vector>

#include "platform/foundation/private_file.hpp"
#include "sim_connection.hpp"

namespace quarn::tools {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr auto kWriteTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFileChunkBytes = 256 * 1024;

}  // namespace

SimAnswerWriter::SimAnswerWriter(std::chrono::milliseconds idleTimeout, SimConsoleState& state)
    : idleTimeout_(idleTimeout), state_(state) {}

asio::awaitable<bool> SimAnswerWriter::write(SimConnection& connection, unsigned version,
                                             const SimAnswer& answer, bool keepAlive) {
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
    connection.transport().expires_after(idleTimeout_);
    if (answer.truncated) {
        response.content_length(answer.body.size() + 1000);
        http::response_serializer<http::string_body> serializer(response);
        auto [headerError, headerBytes] =
            co_await http::async_write_header(connection.stream, serializer, kWriteTuple);
        if (!headerError) {
            co_await asio::async_write(connection.stream, asio::buffer(answer.body), kWriteTuple);
        }
        co_return false;
    }
    auto [writeError, writeBytes] = co_await http::async_write(connection.stream, response, kWriteTuple);
    connection.transport().expires_never();
    co_return !writeError;
}

asio::awaitable<bool> SimAnswerWriter::writeFile(SimConnection& connection, unsigned version,
                                                 const SimAnswer& answer, bool keepAlive) {
    platform::FileDescriptor fd(::open(answer.file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const auto missing = simErrorAnswer(http::status::not_found, "no_such_file");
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
    connection.transport().expires_after(idleTimeout_);
    auto [headerError, headerBytes] =
        co_await http::async_write_header(connection.stream, serializer, kWriteTuple);
    bool ok = !headerError;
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
        response.body().data = chunk.data();
        response.body().size = static_cast<std::size_t>(got);
        response.body().more = sent < answer.fileLength;
        connection.transport().expires_after(idleTimeout_);
        auto [writeError, writeBytes] =
            co_await http::async_write(connection.stream, serializer, kWriteTuple);
        ok = !writeError || writeError == http::error::need_buffer;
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
