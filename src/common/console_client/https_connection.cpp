/*
 * Takes a TLS stream from host name to verified connection in fixed steps: resolve, connect,
 * prepare name and verification, shake hands. Each failing step becomes a ConnectFailure whose
 * kind separates a refused port and a refused certificate from everything else. HttpsConnection
 * wraps these steps for a stream it owns, and adds the check before reuse and the shutdown.
 */
#include "common/console_client/https_connection.hpp"

#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>

#include "common/console_client/console_tls.hpp"

namespace quarn::common {

HttpsConnection::HttpsConnection(asio::any_io_executor executor, ConsoleTls& tls)
    : resolver_(executor), stream_(executor, tls.context()) {}

asio::awaitable<void> HttpsConnection::open(const HttpsUrl& url,
                                            std::optional<std::string> expectedConsoleId) {
    co_await connectTls(resolver_, stream_, url, std::move(expectedConsoleId));
}

asio::awaitable<void> connectTls(asio::ip::tcp::resolver& resolver, HttpsConnection::Stream& stream,
                                 const HttpsUrl& url, std::optional<std::string> expectedConsoleId) {
    // Makes each operation return its error as a value instead of throwing, so every step can
    // choose its own failure kind and text.
    const auto tuple = asio::as_tuple(asio::use_awaitable);
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), tuple);
    if (resolveError) {
        throw ConnectFailure(ConnectFailure::Kind::failed,
                             "The console's address could not be resolved: " + resolveError.message());
    }
    // Endpoints are tried in turn and the error is that of the last attempt: if the first address
    // times out and the second refuses, the kind is refused.
    auto [connectError, endpoint] = co_await asio::async_connect(stream.next_layer(), endpoints, tuple);
    if (connectError) {
        const bool refused = connectError == asio::error::connection_refused;
        throw ConnectFailure(refused ? ConnectFailure::Kind::refused : ConnectFailure::Kind::failed,
                             "The console could not be reached: " + connectError.message());
    }
    // Failure here costs only latency, so it does not end the connection.
    boost::system::error_code ignored;
    stream.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    // The server name must be set before the handshake, as it travels in the first message; TLS
    // does not allow IP addresses in it.
    if (!url.hostIsAddress()) {
        SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
    }
    auto refused = std::make_shared<bool>(false);
    stream.set_verify_callback(ConsolePeerVerification(url.host, std::move(expectedConsoleId), refused));
    auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple);
    if (handshakeError) {
        // The handshake error alone does not reliably tell a rejected certificate from a broken
        // connection, so the flag raised by the callback decides.
        if (*refused) {
            throw ConnectFailure(
                ConnectFailure::Kind::untrusted,
                "The console's certificate was refused: it does not verify or does not name " + url.host +
                    ".");
        }
        throw ConnectFailure(ConnectFailure::Kind::failed,
                             "The secure connection to the console failed: " + handshakeError.message());
    }
}

bool HttpsConnection::isOpenAndQuiet() {
    auto& socket = stream_.next_layer();
    // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone would miss
    // them.
    if (!socket.is_open() || SSL_pending(stream_.native_handle()) > 0) {
        return false;
    }
    pollfd descriptor{};
    descriptor.fd = socket.native_handle();
    descriptor.events = POLLIN | POLLRDHUP;
    // A zero timeout makes this return at once. Only 0, no event, counts as quiet; 1 means data or
    // a hang-up, and -1 a failed poll, so both rule out reuse.
    return ::poll(&descriptor, 1, 0) == 0;
}

// Cancelling the resolver covers an open still looking up its host, when there is no socket to
// close. Errors are dropped because the socket may be unconnected or already closed. The shutdown
// is TCP's only, with no TLS closing message sent.
void HttpsConnection::close() {
    boost::system::error_code ignored;
    resolver_.cancel();
    stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
}

}  // namespace quarn::common
