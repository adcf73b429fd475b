#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::testing {

// A client of the stand-in console's HTTPS ports that sends exactly the bytes a test writes: requests the
// console client never makes (other methods, malformed, hostile or slow ones). It trusts any certificate.
// Every step waits at most its limit of real time and then gives up (false or none).
class SimRawClient {
  public:
    struct Response {
        int status = 0;
        unsigned version = 0;                        // 11 for HTTP/1.1, 10 for HTTP/1.0
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
    };

    // Connects over TCP only; throws std::runtime_error when that fails.
    explicit SimRawClient(std::uint16_t port);
    ~SimRawClient();
    SimRawClient(const SimRawClient&) = delete;
    SimRawClient& operator=(const SimRawClient&) = delete;

    bool handshake(std::chrono::milliseconds limit = std::chrono::seconds(3));
    // Sends the bytes, over TLS after the handshake, as they are on the TCP connection before it.
    bool send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(3));
    // Reads one answer over TLS: its header and body, or only its header.
    std::optional<Response> read(std::chrono::milliseconds limit = std::chrono::seconds(3),
                                 bool headerOnly = false);
    // Whether the console closed the connection within `limit`; what arrives meanwhile is dropped. With a
    // `trickle`, sends it every `interval` while it waits (a client that is slow, not silent).
    bool closedWithin(std::chrono::milliseconds limit, std::string_view trickle = {},
                      std::chrono::milliseconds interval = std::chrono::milliseconds(100));
    // What arrives (over TLS after the handshake) until the console closes the connection; none when it is
    // still open after `limit`.
    std::optional<std::string> receivedUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(3));
    // The client's own port of the connection.
    std::uint16_t localPort() const;

  private:
    // One read of what has arrived (over TLS once secured), waiting at most `limit`.
    struct ReadSome {
        bool finished = false;  // false: nothing came within the limit, and the read was cancelled
        boost::system::error_code error;
        std::size_t bytes = 0;
    };

    template <class Start>
    bool run(Start start, std::chrono::milliseconds limit);
    ReadSome readSome(boost::asio::mutable_buffer into, std::chrono::milliseconds limit);

    boost::asio::io_context context_;
    boost::asio::ssl::context tls_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
    boost::beast::flat_buffer buffer_;
    bool secured_ = false;
};

// A request as a client writes it: the request line, the headers given plus Host and Content-Length (when
// there is a body), the body.
std::string simRequestText(std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body = {});

// One request on a new connection; none when it found no answer in time.
std::optional<SimRawClient::Response> simExchange(std::uint16_t port, const std::string& request,
                                                  bool headerOnly = false);

// Whether the console answers its health check (200) on a new connection in time.
bool simAnswersHealth(std::uint16_t port);

// The descriptors this process holds.
std::size_t openDescriptors();

}  // namespace quarn::testing
