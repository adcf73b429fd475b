#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/console_client/https_url.hpp"
#include "common/service/quarn_types.hpp"
#include "runtime/asio.hpp"

namespace quarn::common {

class ConsoleTls;

// A connection that could not be made. `kind` tells a probe what happened; the description says it to a
// person.
class ConnectFailure : public SDKError {
  public:
    enum class Kind { refused, untrusted, failed };

    ConnectFailure(Kind kind, const std::string& description)
        : SDKError(SDKErrorCode::transport, description), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// One TLS connection to a console (or its relay). Made on, and used only from, one executor (the request's
// strand); close() too must run there. Opening it verifies the peer with ConsolePeerVerification.
class HttpsConnection {
  public:
    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

    HttpsConnection(asio::any_io_executor executor, ConsoleTls& tls);

    // Resolves the host, connects and shakes hands. Throws ConnectFailure; the caller's guard decides
    // whether a failure was a cancellation or a timeout.
    asio::awaitable<void> open(const HttpsUrl& url, std::optional<std::string> expectedConsoleId);

    Stream& stream() { return stream_; }
    // Whether a connection kept between requests may carry the next one: still open, and nothing arrived on
    // it meanwhile (a console that closes an idle connection sends its close, which shows here).
    bool isOpenAndQuiet();
    // Stops what is under way: the pending operations end with an error. Idempotent.
    void close();

  private:
    asio::ip::tcp::resolver resolver_;
    Stream stream_;
};

// What HttpsConnection::open does, for a TLS stream that another layer (a WebSocket) owns.
asio::awaitable<void> connectTls(asio::ip::tcp::resolver& resolver, HttpsConnection::Stream& stream,
                                 const HttpsUrl& url, std::optional<std::string> expectedConsoleId);

}  // namespace quarn::common
