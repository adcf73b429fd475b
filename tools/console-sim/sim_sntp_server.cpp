/*
 * Answers SNTP requests on a loopback UDP port, with a clock reading that callers can shift and
 * replies that can be made wrong on purpose. The constructor binds the socket and starts one
 * thread, where serve waits for datagrams, dates each through arrivalOn, lets answersTo build the
 * packets and sends them to the peer. The offset, the reply list and the request count pass
 * between that thread and callers under mutex_, while an eventfd carries the order to end. The
 * thread must have ended before the descriptors are closed, so the destructor goes through stop
 * first.
 */
#include "sim_sntp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace quarn::tools {

namespace {

// 1900-01-01 to 1970-01-01 in seconds.
constexpr double kEpochShift = 2'208'988'800.0;

// The server's reading as an NTP timestamp: whole seconds since 1900 (modulo 2^32) and 2^-32 fractions.
std::uint64_t ntpTime(runtime::WallTime time, std::chrono::duration<double> offset) {
    const auto sinceUnixEpoch = std::chrono::duration<double>(time.time_since_epoch()) + offset;
    const double since1900 = sinceUnixEpoch.count() + kEpochShift;
    // Half a second after the Unix epoch, 2208988800.5 splits into 2208988800 seconds and 0.5 *
    // 2^32 = 0x80000000 as the fraction. The mask wraps the seconds as the 32-bit field does in
    // 2036.
    const double whole = std::floor(since1900);
    const auto seconds = static_cast<std::uint64_t>(whole) & 0xffffffffULL;
    const auto fraction = static_cast<std::uint64_t>(std::ldexp(since1900 - whole, 32)) & 0xffffffffULL;
    return (seconds << 32) | fraction;
}

// Stores the value in network byte order, lowest byte last; the packet must hold at least offset +
// 8 bytes.
void put(std::uint8_t* packet, std::size_t offset, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        packet[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
}

// The arrival of the datagram `message` received, on `clock`: the kernel's receive stamp (CLOCK_REALTIME)
// carried back from the present by the real time that has passed since; now when the message carries none.
// The clock is read first, so that time spent reading it counts as time since arrival.
runtime::WallTime arrivalOn(const runtime::WallClock& clock, msghdr& message) {
    const runtime::WallTime now = clock.now();
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            const auto arrived = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
            // Both ends of this difference come from the system clock, so `clock` may show another
            // time entirely: a datagram that waited 3 ms is dated 3 ms before `now`. If the system
            // clock was set back meanwhile, the difference is not positive and `now` is used, so
            // an arrival never lies after it.
            const auto since = std::chrono::system_clock::now() - arrived;
            return since > std::chrono::system_clock::duration::zero() ? now - since : now;
        }
    }
    return now;
}

}  // namespace

SimSntpServer::SimSntpServer(const runtime::WallClock& clock, std::uint16_t port) : clock_(clock) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof(address);
    const int on = 1;
    // The conditions run in order and stop at the first failure. Receive stamps are switched on
    // before the bind, so they are already in force when the first datagram can arrive.
    if (socket_ < 0 || wakeFd_ < 0 ||
        ::setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0 ||
        ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // Taken before the close calls, which may overwrite errno.
        const std::string reason = std::strerror(errno);
        if (socket_ >= 0) {
            ::close(socket_);
        }
        if (wakeFd_ >= 0) {
            ::close(wakeFd_);
        }
        throw std::runtime_error("SNTP server: cannot bind to 127.0.0.1:" + std::to_string(port) + ": " +
                                 reason);
    }
    // With port 0 the kernel picks a free one, and getsockname has put the real number into
    // `address`.
    port_ = ntohs(address.sin_port);
    // Started last, since serve uses both descriptors from its first step.
    thread_ = std::thread([this] { serve(); });
}

SimSntpServer::~SimSntpServer() {
    stop();
    ::close(socket_);
    ::close(wakeFd_);
}

// Can be called repeatedly and from several threads: the lock makes a second caller wait until the
// join is done, after which the thread is no longer joinable and the call returns.
void SimSntpServer::stop() {
    std::lock_guard lock(stopping_);
    if (!thread_.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof(one));
    thread_.join();
}

std::string SimSntpServer::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

// Takes effect with the next request counted; one already being answered keeps the offset it
// copied.
void SimSntpServer::setClockOffset(std::chrono::duration<double> ahead) {
    std::lock_guard lock(mutex_);
    offset_ = ahead;
}

std::chrono::duration<double> SimSntpServer::clockOffset() const {
    std::lock_guard lock(mutex_);
    return offset_;
}

// Each valid request gets one datagram per entry, in list order, so two entries mean two answers
// and an empty list means silence. The list stays in force until it is replaced.
void SimSntpServer::setReplies(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
}

std::size_t SimSntpServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The count is a running total, not counted from this call, so it returns true at once if the
// total is already reached, and false on timeout. Requests are counted before their answers are
// sent, so true does not mean that an answer is out.
bool SimSntpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return requested_.wait_for(lock, timeout, [&] { return requests_ >= count; });
}

void SimSntpServer::serve() {
    std::array<pollfd, 2> watched{{{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
    std::array<std::uint8_t, 1024> request{};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the socket, so a stop wins over datagrams still queued. The eventfd is
        // not read, as the thread ends here.
        if ((watched[1].revents & POLLIN) != 0) {
            return;
        }
        if ((watched[0].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_in peer{};
        iovec data{request.data(), request.size()};
        // Rebuilt for each datagram because recvmsg overwrites the name and control lengths with
        // what it received.
        msghdr message{};
        message.msg_name = &peer;
        message.msg_namelen = sizeof(peer);
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const auto size = ::recvmsg(socket_, &message, 0);
        // A failed receive and an empty datagram are both dropped here, uncounted.
        if (size <= 0) {
            continue;
        }
        const auto arrived = arrivalOn(clock_, message);
        for (const auto& packet : answersTo(
                 std::span<const std::uint8_t>(request.data(), static_cast<std::size_t>(size)), arrived)) {
            ::sendto(socket_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                     message.msg_namelen);
        }
    }
}

std::vector<std::vector<std::uint8_t>> SimSntpServer::answersTo(std::span<const std::uint8_t> request,
                                                                runtime::WallTime arrived) {
    std::vector<Reply> replies;
    std::chrono::duration<double> offset{};
    {
        // Copies the script under the lock and builds packets without it, so all answers to one
        // request share one offset and setters are not held up. Malformed requests count too,
        // since the check comes later.
        std::lock_guard lock(mutex_);
        ++requests_;
        replies = replies_;
        offset = offset_;
    }
    requested_.notify_all();
    // An NTP header is 48 bytes, and the low three bits of its first byte are the mode, 3 for a
    // client. Anything else gets no answer; the size test also protects the reads up to byte 47
    // below.
    if (request.size() < 48 || (request[0] & 0x07) != 3) {
        return {};
    }

    const std::uint64_t receiveTime = ntpTime(arrived, offset);
    const std::uint64_t transmitTime = ntpTime(clock_.now(), offset);
    // For a first byte of 0x23 (version 4, client) this keeps 0x20, and the reply starts with 0x24
    // (version 4, server).
    const std::uint8_t version = request[0] & 0x38;  // the request's version, in place
    std::vector<std::vector<std::uint8_t>> answers;
    for (const Reply reply : replies) {
        std::vector<std::uint8_t> packet(48, 0);
        packet[0] = version | 4;                    // no leap warning, the request's version, server
        packet[1] = 1;                              // stratum 1: a reference clock
        packet[2] = 6;                              // poll interval 2^6 s
        packet[3] = 0xec;                           // precision about 2^-20 s
        std::memcpy(&packet[12], "SIM", 4);         // reference identifier, NUL-padded
        put(packet.data(), 16, receiveTime);        // reference
        std::memcpy(&packet[24], &request[40], 8);  // originate = the request's transmit
        put(packet.data(), 32, receiveTime);        // receive: when the request arrived
        put(packet.data(), 40, transmitTime);       // transmit
        // The packet is a correct answer at this point, so each case below, apart from garbage,
        // spoils a single field and leaves the rest believable.
        switch (reply) {
            case Reply::correct:
                break;
            case Reply::garbage:
                // Cut below the 48-byte header and filled with a fixed pattern (0x5a, 0x7f, ...),
                // so the bytes are the same on each run.
                packet.resize(13);
                for (std::size_t i = 0; i < packet.size(); ++i) {
                    packet[i] = static_cast<std::uint8_t>(0x5a ^ (i * 37));
                }
                break;
            case Reply::wrongMode:
                packet[0] = version | 3;
                break;
            case Reply::wrongOriginate:
                // Byte 31 is the last of the originate field; flipping one bit guarantees a
                // mismatch with whatever the request sent.
                packet[31] ^= 0x01;
                break;
            case Reply::stratumZero:
                packet[1] = 0;
                break;
            case Reply::leapAlarm:
                // Leap indicator 3, in the top two bits, means an unsynchronized clock: a version
                // 4 reply starts with 0xe4.
                packet[0] = (3 << 6) | version | 4;
                break;
            case Reply::zeroTransmit:
                put(packet.data(), 40, 0);
                break;
        }
        answers.push_back(std::move(packet));
    }
    return answers;
}

}  // namespace quarn::tools
