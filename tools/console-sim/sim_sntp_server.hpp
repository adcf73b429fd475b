#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "runtime/wall_clock.hpp"

namespace quarn::tools {

// A small SNTP server (RFC 4330) on 127.0.0.1 only, run by a thread of its own, for the time servers setting
// of the application's clock-skew check. It reads its time from the wall clock it is given, shifted by an
// offset that may be changed at any time, and answers each client request (48 bytes or more, mode 3) with
// the replies set, in order, each in the request's version; a request of any other shape gets no answer.
// The receive timestamp is the request's arrival, taken from the kernel's receive stamp (however late the
// thread wakes, that stamp is carried onto the given clock by the real time since), and the transmit
// timestamp is read when the answer is made. Its timestamp encoding is its own, written independently of the
// application's client. Serves from construction until stop() or destruction; every member is safe to call
// from any thread.
class SimSntpServer {
  public:
    enum class Reply {
        correct,         // a valid answer: mode 4, stratum 1, the request's version and transmit time echoed
        garbage,         // 13 bytes of noise
        wrongMode,       // mode 3 (a client) instead of 4
        wrongOriginate,  // the originate timestamp is not the request's
        stratumZero,     // stratum 0: a "kiss-o'-death" message
        leapAlarm,       // leap indicator 3: a server whose clock is not synchronised
        zeroTransmit,    // the transmit timestamp is zero
    };

    // Binds 127.0.0.1:`port` (0: a free port). The clock must outlive the server. Throws std::runtime_error
    // when the socket cannot be bound.
    explicit SimSntpServer(const runtime::WallClock& clock, std::uint16_t port = 0);
    ~SimSntpServer();
    SimSntpServer(const SimSntpServer&) = delete;
    SimSntpServer& operator=(const SimSntpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", as a time servers setting names it.
    std::string address() const;

    // The server's clock reads this much ahead of the wall clock (negative: behind). A client on that
    // wall clock measures the negated value as its skew.
    void setClockOffset(std::chrono::duration<double> ahead);
    std::chrono::duration<double> clockOffset() const;
    // The replies sent to each request, in order; an empty list answers nothing (a silent server). The
    // default is one correct reply.
    void setReplies(std::vector<Reply> replies);

    std::size_t requestCount() const;
    // Waits (real time, at most `timeout`) until at least `count` requests came in.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const;

    // Stops answering; later requests go unread. Idempotent; the port stays bound until destruction.
    void stop();

  private:
    void serve();
    // The datagrams that answer one request (none for a request that is not a client's).
    std::vector<std::vector<std::uint8_t>> answersTo(std::span<const std::uint8_t> request,
                                                     runtime::WallTime arrived);

    const runtime::WallClock& clock_;
    int socket_ = -1;
    int wakeFd_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable requested_;
    std::chrono::duration<double> offset_{0};
    std::vector<Reply> replies_{Reply::correct};
    std::size_t requests_ = 0;

    std::mutex stopping_;
    std::thread thread_;
};

}  // namespace quarn::tools
