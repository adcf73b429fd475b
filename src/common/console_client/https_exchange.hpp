#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/console_client/console_request.hpp"
#include "common/console_client/console_route.hpp"
#include "runtime/asio.hpp"

namespace quarn::common {

class HttpsConnection;
class RequestGuard;

// What one exchange got back: the status, the headers (repeated ones joined with ", "; values that are not
// printable ASCII dropped) and the body, in memory (`body`, or `bytes` for a 2xx answer to a bytes request)
// or, for a 2xx answer to a download, written to the download's file.
struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::uint64_t downloadedBytes = 0;

    bool isSuccess() const { return status >= 200 && status < 300; }
    std::optional<std::string> header(const std::string& name) const;
};

// The files and callbacks of a transfer. `progress` gets (bytes so far, total) at most every 256 KiB and at
// the end; `onDownloadBytes` is told whenever download bytes arrived.
struct TransferIO {
    int uploadFd = -1;
    std::uint64_t uploadSize = 0;
    int downloadFd = -1;
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    std::function<void()> onDownloadBytes;
};

// Sizes an answer may have.
struct ExchangeLimits {
    std::uint64_t maxAnswerBytes = 16ull << 20;  // a 2xx body read into memory (unless the request says)
    std::uint64_t maxErrorBytes = 1ull << 20;    // the body of any other status
    std::uint32_t maxHeaderBytes = 64u << 10;
};

// What an exchange did to its connection, for a caller that would send another request on it.
struct ExchangeProgress {
    // A byte of the answer arrived: whatever happens next, the request is not sent again.
    bool answerStarted = false;
    // The answer was read whole and both sides let the connection stay open for the next request: HTTP/1.1,
    // keep-alive asked for, no "Connection: close" from the console, a length or chunks (not an answer that
    // ends at close), and nothing left after it.
    bool reusable = false;
};

// Sends `request` on an open connection and reads the answer; `keepAlive` asks the console to keep the
// connection open after it. Throws SDKError: invalidResponse for an answer that is malformed, too large, or
// shorter than it said; transport when the connection failed; and, through the guard,
// runtime::CancellationError or SDKError(timeout). A download's file holds only what arrived. `progress`
// tells how far the exchange came, also when it throws.
asio::awaitable<HttpAnswer> exchange(HttpsConnection& connection, RequestGuard& guard,
                                     const ConsoleRoute& route, const ConsoleRequest& request,
                                     TransferIO& transfer, const ExchangeLimits& limits, bool keepAlive,
                                     ExchangeProgress& progress);

// The request target below the route's base path.
std::string routedTarget(const ConsoleRoute& route, const ConsoleRequest& request);

}  // namespace quarn::common
