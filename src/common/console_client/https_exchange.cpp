/*
 * Carries one HTTP/1.1 request and its answer over an open TLS connection. exchange() drives it:
 * the request goes out as a file streamed in pieces or as a string body, then the answer's header
 * is read, and its status and the kind of answer asked for decide whether the body goes to a file
 * or into memory. One flat buffer runs through all the reading, because the header read may take
 * body bytes along. The guard is touched as bytes move and is asked first when a step fails, so
 * that a cancel or timeout is not reported as a broken connection.
 */
#include "common/console_client/https_exchange.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

#include "common/console_client/https_connection.hpp"
#include "common/console_client/request_guard.hpp"
#include "common/ipc/base64.hpp"
#include "platform/foundation/private_file.hpp"
#include "runtime/continuing.hpp"

namespace quarn::common {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t kChunkBytes = 256 * 1024;
// Each direct read of a download waits for this much at most before the idle limit is touched: only a link
// slower than about 4 KiB/s would need longer than the transfers' 60 s idle limit.
constexpr std::size_t kDirectReadBytes = 256 * 1024;
constexpr std::uint64_t kProgressStep = 256 * 1024;
constexpr std::uint64_t kTextChunkBytes = 64 * 1024;
// The token of every step of an exchange: the coroutine suspends as soon as it starts one.
constexpr auto kStep = asio::as_tuple(runtime::continuing(asio::use_awaitable));

bool isHttpError(const error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_version).category();
}

// Turns a failed step into the exception the caller sees and never returns. The guard comes first:
// after its abort closes the connection, the step fails with an ordinary stream error that would
// otherwise be reported as transport.
[[noreturn]] void fail(const RequestGuard& guard, const error_code& error, const char* doing) {
    guard.throwIfTripped();
    // These codes and the first two of the next test belong to the HTTP category too, so they must
    // be picked out before isHttpError() catches the rest.
    if (error == http::error::body_limit || error == http::error::header_limit ||
        error == http::error::buffer_overflow) {
        throw SDKError(SDKErrorCode::invalidResponse, "The console's answer is larger than allowed.");
    }
    if (error == http::error::partial_message || error == http::error::end_of_stream ||
        error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
        throw SDKError(SDKErrorCode::transport,
                       std::string("The console closed the connection while ") + doing + ".");
    }
    if (isHttpError(error)) {
        throw SDKError(SDKErrorCode::invalidResponse,
                       "The console's answer is not well-formed HTTP: " + error.message());
    }
    throw SDKError(SDKErrorCode::transport,
                   std::string("The console connection failed while ") + doing + ": " + error.message());
}

// Header values go into requests as they are: nothing with a control character may pass.
bool isHeaderSafe(std::string_view value) {
    // Without the cast a byte from 0x80 up would be negative where char is signed and would count
    // as a control character. Tab is refused as well as CR and LF.
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool isPrintableAscii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u < 0x7f) || u == '\t';
    });
}

template <class Message>
void addHeaders(Message& message, const ConsoleRoute& route, const ConsoleRequest& request, bool keepAlive) {
    if (!isHeaderSafe(route.token)) {
        throw SDKError(SDKErrorCode::invalidArgument, "The console's access token cannot be sent.");
    }
    message.set(http::field::host, route.base.authority());
    message.set(http::field::user_agent, "orvex-quarn");
    if (!route.token.empty()) {
        message.set(http::field::authorization, "Bearer " + route.token);
    }
    if (route.lanCredential) {
        const std::string pair = route.lanCredential->user + ":" + route.lanCredential->token;
        message.set(ConsoleHeaders::lanCredential, Base64::encode(pair));
    }
    message.set(http::field::connection, keepAlive ? "keep-alive" : "close");
    // set() replaces a field of the same name, so a header of the request overrides those above,
    // while the fields the senders set after this call override the request's.
    for (const auto& [name, value] : request.headers) {
        if (!isHeaderSafe(value)) {
            throw SDKError(SDKErrorCode::invalidArgument, "A header of the request cannot be sent.");
        }
        message.set(name, value);
    }
}

void copyHeaders(const http::fields& fields, HttpAnswer& answer) {
    for (const auto& field : fields) {
        const std::string name(field.name_string());
        const std::string value(field.value());
        if (!isPrintableAscii(name) || !isPrintableAscii(value)) {
            continue;
        }
        // emplace() leaves an existing entry alone, so "a" and then "b" under one name end as "a,
        // b".
        auto [entry, inserted] = answer.headers.emplace(name, value);
        if (!inserted) {
            entry->second += ", " + value;
        }
    }
}

// Counts the bytes moved and thins out the calls to the callback. reported_ is the count at the
// last call and never exceeds done_. The callback is held by reference, so it must outlive the
// reporter.
class ProgressReporter {
  public:
    ProgressReporter(const std::function<void(std::uint64_t, std::uint64_t)>& report, std::uint64_t total)
        : report_(report), total_(total) {}

    void advance(std::uint64_t bytes) {
        done_ += bytes;
        // With pieces of 100 KiB the first call comes at 300 KiB and the next at 600 KiB, since
        // the step counts from the last report. A total of 0, for an unknown length, is raised to
        // the bytes done.
        if (report_ && done_ - reported_ >= kProgressStep) {
            reported_ = done_;
            report_(done_, std::max(total_, done_));
        }
    }
    void finish() {
        if (report_ && reported_ != done_) {
            reported_ = done_;
            report_(done_, std::max(total_, done_));
        }
    }
    std::uint64_t done() const { return done_; }

  private:
    const std::function<void(std::uint64_t, std::uint64_t)>& report_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::uint64_t reported_ = 0;
};

// For a `size` above 0, an answer of 0 means the end of the file; less than `size` is no error. A
// read interrupted by a signal is tried again.
std::size_t readSome(int fd, char* buffer, std::size_t size) {
    while (true) {
        const auto n = ::read(fd, buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw SDKError(SDKErrorCode::internal,
                           std::string("The file to upload could not be read: ") + std::strerror(errno));
        }
    }
}

asio::awaitable<void> sendUpload(HttpsConnection& connection, RequestGuard& guard, const ConsoleRoute& route,
                                 const ConsoleRequest& request, TransferIO& transfer,
                                 const std::string& target, bool keepAlive) {
    http::request<http::buffer_body> message{http::string_to_verb(request.method), target, 11};
    addHeaders(message, route, request, keepAlive);
    message.set(http::field::content_type, "application/octet-stream");
    // The length is promised before the file is read, so exactly this many bytes must follow;
    // bytes added to the file meanwhile are not sent.
    message.content_length(transfer.uploadSize);
    message.body().data = nullptr;
    message.body().more = transfer.uploadSize > 0;
    http::request_serializer<http::buffer_body> serializer{message};

    auto [headerError, headerBytes] =
        co_await http::async_write_header(connection.stream(), serializer, kStep);
    if (headerError) {
        fail(guard, headerError, "sending the request");
    }
    ProgressReporter progress(transfer.progress, transfer.uploadSize);
    std::vector<char> buffer(kChunkBytes);
    std::uint64_t remaining = transfer.uploadSize;
    while (remaining > 0) {
        // An upload of 600 KiB goes out as 256, 256 and 88 KiB.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        const auto got = readSome(transfer.uploadFd, buffer.data(), wanted);
        if (got == 0) {
            throw SDKError(SDKErrorCode::invalidArgument,
                           "The file to upload became shorter while it was sent.");
        }
        remaining -= got;
        message.body().data = buffer.data();
        message.body().size = got;
        message.body().more = remaining > 0;
        auto [error, written] = co_await http::async_write(connection.stream(), serializer, kStep);
        // need_buffer is how the serializer says that this piece is written and it wants the next
        // one: the normal end of a write while `more` is true.
        if (error == http::error::need_buffer) {
            error = {};
        }
        if (error) {
            fail(guard, error, "sending the file");
        }
        guard.touch();
        progress.advance(got);
    }
    // An empty upload never enters the loop, so the serializer is brought to its end here: no data
    // and `more` false tell it that the body is over.
    if (!serializer.is_done()) {
        message.body().data = nullptr;
        message.body().size = 0;
        message.body().more = false;
        auto [error, written] = co_await http::async_write(connection.stream(), serializer, kStep);
        if (error && error != http::error::need_buffer) {
            fail(guard, error, "sending the file");
        }
    }
    progress.finish();
}

asio::awaitable<void> sendPlain(HttpsConnection& connection, RequestGuard& guard, const ConsoleRoute& route,
                                const ConsoleRequest& request, const std::string& target, bool keepAlive) {
    http::request<http::string_body> message{http::string_to_verb(request.method), target, 11};
    addHeaders(message, route, request, keepAlive);
    message.set(http::field::accept, request.answer == ConsoleAnswerKind::json ? "application/json" : "*/*");
    if (!request.body.empty()) {
        message.set(http::field::content_type, "application/json");
        message.body() = request.body;
    }
    // Works out Content-Length from the body, so the body must be in place before it.
    message.prepare_payload();
    auto [error, written] = co_await http::async_write(connection.stream(), message, kStep);
    if (error) {
        fail(guard, error, "sending the request");
    }
}

// Reads the body of an answer that goes into a file.
// One step of the parser through a body: up to `chunk.size()` bytes of it into `chunk`; answers how many.
// A failure of the stream ends the request as `doing` names it.
asio::awaitable<std::size_t> readBodyPiece(HttpsConnection& connection, RequestGuard& guard,
                                           boost::beast::flat_buffer& buffer,
                                           http::response_parser<http::buffer_body>& parser,
                                           std::vector<char>& chunk, const char* doing) {
    // The parser moves both values on as it fills the chunk, so they are set anew for each step.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [error, read] = co_await http::async_read(connection.stream(), buffer, parser, kStep);
    if (error == http::error::need_buffer) {
        error = {};
    }
    if (error) {
        fail(guard, error, doing);
    }
    // The size left over tells how much came: 65536 less 65036 gives 500. The callers go by
    // parser.is_done(), not by a count of 0, to find the end of the body.
    co_return chunk.size() - parser.get().body().size;
}

// Writes `bytes` of a download to its file and counts them.
void storeDownloadBytes(TransferIO& transfer, RequestGuard& guard, ProgressReporter& progress,
                        std::string_view bytes) {
    if (!platform::writeAll(transfer.downloadFd, bytes)) {
        throw SDKError(SDKErrorCode::internal,
                       std::string("The downloaded file could not be written: ") + std::strerror(errno));
    }
    guard.touch();
    if (transfer.onDownloadBytes) {
        transfer.onDownloadBytes();
    }
    progress.advance(bytes.size());
}

// A body of known length, not chunked, is read straight from the TLS stream: the parser would take several
// scheduled steps for every TLS record, which costs most of a fast download's time.
asio::awaitable<void> receiveKnownLengthBody(HttpsConnection& connection, RequestGuard& guard,
                                             boost::beast::flat_buffer& buffer, std::uint64_t length,
                                             TransferIO& transfer, ProgressReporter& progress) {
    std::uint64_t remaining = length;
    // What the header read already took from the stream.
    const auto buffered = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining));
    // For a body of 1000 bytes of which 300 came with the header, those 300 are stored here and
    // 700 are left to read.
    if (buffered > 0) {
        const auto data = buffer.data();
        storeDownloadBytes(transfer, guard, progress,
                           std::string_view(static_cast<const char*>(data.data()), buffered));
        // Only after the bytes are stored, as `data` points into the buffer. Whatever lies beyond
        // the body stays in it, and exchange() then does not call the connection reusable.
        buffer.consume(buffered);
        remaining -= buffered;
    }
    std::vector<char> chunk(kDirectReadBytes);
    while (remaining > 0) {
        // Never asks past the body's end, as no parser stops this read there.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), remaining));
        auto [error, read] =
            co_await asio::async_read(connection.stream(), asio::buffer(chunk.data(), want), kStep);
        // A read that fails may still have brought bytes; they are stored before the error is
        // raised, so that the file holds all that arrived.
        if (read > 0) {
            storeDownloadBytes(transfer, guard, progress, std::string_view(chunk.data(), read));
            remaining -= read;
        }
        if (error) {
            fail(guard, error, "receiving the file");
        }
    }
}

// Answers whether the body was read straight from the stream (then the parser never saw it, and the answer
// ended with its last byte).
asio::awaitable<bool> receiveDownload(HttpsConnection& connection, RequestGuard& guard,
                                      boost::beast::flat_buffer& buffer,
                                      http::response_parser<http::buffer_body>& parser, TransferIO& transfer,
                                      HttpAnswer& answer) {
    const auto length = parser.content_length();
    ProgressReporter progress(transfer.progress, length.value_or(0));
    if (length && !parser.chunked()) {
        co_await receiveKnownLengthBody(connection, guard, buffer, *length, transfer, progress);
        progress.finish();
        answer.downloadedBytes = progress.done();
        co_return true;
    }
    std::vector<char> chunk(kChunkBytes);
    // Here the parser finds the end: after the last chunk or, for an answer with neither length
    // nor chunks, when the connection closes.
    while (!parser.is_done()) {
        const std::size_t got =
            co_await readBodyPiece(connection, guard, buffer, parser, chunk, "receiving the file");
        if (got > 0) {
            storeDownloadBytes(transfer, guard, progress, std::string_view(chunk.data(), got));
        }
    }
    progress.finish();
    answer.downloadedBytes = progress.done();
    co_return false;
}

// Reads the rest of a body into text, at most `limit` bytes.
asio::awaitable<void> receiveText(HttpsConnection& connection, RequestGuard& guard,
                                  boost::beast::flat_buffer& buffer,
                                  http::response_parser<http::buffer_body>& parser, std::uint64_t limit,
                                  std::string& out) {
    // A small answer, the common case, needs no more room than its length.
    const auto length = parser.content_length();
    // A length of 500 gives a chunk of 500 bytes, one of 10 MiB a chunk of 64 KiB. A length of 0
    // gives an empty chunk that is never read into, as the parser is done after the header.
    std::vector<char> chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(kTextChunkBytes, length.value_or(kTextChunkBytes))));
    // A claimed length beyond the limit reserves no more than the limit.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, length.value_or(0))));
    while (!parser.is_done()) {
        const std::size_t got =
            co_await readBodyPiece(connection, guard, buffer, parser, chunk, "receiving the answer");
        if (out.size() + got > limit) {
            throw SDKError(SDKErrorCode::invalidResponse, "The console's answer is larger than allowed.");
        }
        out.append(chunk.data(), got);
        guard.touch();
    }
}

}  // namespace

std::optional<std::string> HttpAnswer::header(const std::string& name) const {
    // Header names ignore case but the map's order does not, so find() would miss "content-type"
    // stored as "Content-Type".
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::string routedTarget(const ConsoleRoute& route, const ConsoleRequest& request) {
    return route.base.basePath + request.target();
}

asio::awaitable<HttpAnswer> exchange(HttpsConnection& connection, RequestGuard& guard,
                                     const ConsoleRoute& route, const ConsoleRequest& request,
                                     TransferIO& transfer, const ExchangeLimits& limits, bool keepAlive,
                                     ExchangeProgress& progress) {
    // Cleared first, and filled through the reference instead of the result, so that the caller
    // can read it after a throw. If sending fails, both flags stay false.
    progress = ExchangeProgress{};
    const auto target = routedTarget(route, request);
    if (transfer.uploadFd >= 0) {
        co_await sendUpload(connection, guard, route, request, transfer, target, keepAlive);
    } else {
        co_await sendPlain(connection, guard, route, request, target, keepAlive);
    }

    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(limits.maxHeaderBytes);
    // Beast's own body limit is lifted, since a download may be of any size; receiveText() counts
    // against its own limit.
    parser.body_limit(boost::none);
    auto [headerError, headerBytes] =
        co_await http::async_read_header(connection.stream(), buffer, parser, kStep);
    // Set before the failure is raised. Even half a status line counts as a started answer,
    // whether the parser has taken it or it still lies in the buffer.
    progress.answerStarted = !headerError || parser.got_some() || buffer.size() > 0;
    if (headerError) {
        fail(guard, headerError, "waiting for the answer");
    }
    guard.touch();

    HttpAnswer answer;
    answer.status = static_cast<int>(parser.get().result_int());
    copyHeaders(parser.get().base(), answer);
    // Whether the connection may carry another request once this answer is read whole.
    const bool mayStayOpen =
        keepAlive && parser.get().version() == 11 && parser.keep_alive() && !parser.need_eof();
    // A download answered with, say, 404 falls through, so that the error text lands in `body` and
    // not in the file.
    if (answer.isSuccess() && request.answer == ConsoleAnswerKind::download && transfer.downloadFd >= 0) {
        const bool direct = co_await receiveDownload(connection, guard, buffer, parser, transfer, answer);
        // After a direct read the parser still awaits the body and is_done() would say no, though
        // the length was read in full. Bytes left in the buffer would be lost to the next
        // exchange, which starts with a buffer of its own.
        progress.reusable = mayStayOpen && (direct || parser.is_done()) && buffer.size() == 0;
        co_return answer;
    }
    const bool inMemoryAnswer = answer.isSuccess();
    // With the default limits a 404 may bring 1 MiB and a 200 may bring 16 MiB; a request's own
    // maximum above 0 replaces only the latter.
    const std::uint64_t limit =
        !inMemoryAnswer ? limits.maxErrorBytes
                        : (request.maxAnswerBytes > 0 ? request.maxAnswerBytes : limits.maxAnswerBytes);
    co_await receiveText(connection, guard, buffer, parser, limit, answer.body);
    // Only a 2xx answer moves to `bytes`; an error keeps its text in `body` whatever kind was
    // asked for. A download without a file descriptor ends here too.
    if (inMemoryAnswer && request.answer != ConsoleAnswerKind::json) {
        answer.bytes.emplace(answer.body.begin(), answer.body.end());
        answer.body.clear();
    }
    progress.reusable = mayStayOpen && parser.is_done() && buffer.size() == 0;
    co_return answer;
}

}  // namespace quarn::common
