/*
 * Watches the kernel's routing messages and reports the network path when it differs from the last
 * one delivered. The socket's wait leads to a drain of all queued datagrams, a counted datagram to
 * a settle timer, and the timer to a fresh read and a comparison, so a datagram serves as a hint
 * and its content is never delivered. Socket work, path reads and handler calls share one strand
 * and need no lock among themselves; the timer id has a mutex of its own. The parsing of datagrams
 * and the reading of the path are free functions that need no monitor.
 */
#include "platform/network/netlink_path_monitor.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "platform/foundation/errno_text.hpp"
#include "platform/network/netlink_datagram.hpp"

namespace quarn::platform {
namespace {

// NLMSG_OK, with the header's unsigned length compared to the remaining byte count only once that count is
// known not to be negative.
bool netlinkMessageFits(const nlmsghdr* header, int remaining) {
    // The size test comes first because nlmsg_len may be read only when a whole header is left.
    // The lower bound on nlmsg_len keeps the walk moving: a claimed length of 0 ends it instead of
    // returning to the same header forever.
    return remaining >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= static_cast<unsigned>(remaining);
}

}  // namespace

bool netlinkDatagramCounts(std::uint32_t senderPortId, const void* data, std::size_t size, bool truncated) {
    if (senderPortId != 0 || truncated || data == nullptr) {
        return false;
    }
    // Aligned copy: NLMSG_NEXT walks by header lengths the datagram claims, checked by NLMSG_OK.
    alignas(nlmsghdr) std::array<unsigned char, 1 << 16> aligned{};
    // Must precede the memcpy, which would otherwise write past the 65536 bytes of the copy.
    if (size > aligned.size()) {
        return false;
    }
    std::memcpy(aligned.data(), data, size);
    auto remaining = static_cast<int>(size);
    bool counts = false;
    // NLMSG_NEXT lowers `remaining` by the message length rounded up to 4, so it can fall below
    // zero: a last message of 17 bytes with 17 left gives 17 - 20 = -3, which ends the loop. An
    // empty datagram never enters it.
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(aligned.data());
         netlinkMessageFits(header, remaining); header = NLMSG_NEXT(header, remaining)) {
        std::size_t body = 0;
        switch (header->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                body = sizeof(ifinfomsg);
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                body = sizeof(ifaddrmsg);
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                body = sizeof(rtmsg);
                break;
            default:
                // This continues the for loop, not the switch: a message of another type is
                // stepped over and those behind it are still examined.
                continue;
        }
        // NLMSG_LENGTH adds the 16-byte header to the body, so a link message must claim at least
        // 16 + 16 = 32 bytes. A shorter one is passed over without ruling out the rest of the
        // datagram.
        if (header->nlmsg_len >= NLMSG_LENGTH(body)) {
            counts = true;
        }
    }
    return counts;
}

namespace {

// The address must be AF_INET or AF_INET6, since any other family would be given the IPv6 length.
// NI_NUMERICHOST keeps getnameinfo from asking a name server, so this does not wait on the network
// being observed.
std::string addressText(const sockaddr* address) {
    std::array<char, NI_MAXHOST> host{};
    const socklen_t length = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(address, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0) {
        return "?";
    }
    return host.data();
}

}  // namespace

NetworkPath readNetworkPath() {
    NetworkPath path;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "?";
            const bool up = (entry->ifa_flags & IFF_UP) != 0;
            const bool running = (entry->ifa_flags & IFF_RUNNING) != 0;
            path.lines.push_back("link " + name + (up ? " up" : " down") + (running ? " running" : ""));
            // An interface without an address has a null ifa_addr, and entries of other families
            // may appear too; both still give their link line above.
            if (entry->ifa_addr != nullptr &&
                (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6)) {
                path.lines.push_back("address " + name + " " + addressText(entry->ifa_addr));
            }
        }
        freeifaddrs(list);
    }
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // the column names
    while (std::getline(routes, line)) {
        // Splitting into words and joining them with single spaces removes the column padding, so
        // two reads differ only when a value differs.
        std::istringstream words(line);
        std::string word;
        std::string normalised = "route";
        while (words >> word) {
            normalised += " " + word;
        }
        path.lines.push_back(std::move(normalised));
    }
    // getifaddrs lists an interface once per address, so one with an IPv4 and an IPv6 address
    // pushes the same link line at least twice. Sorting brings equal lines together for unique()
    // and keeps a mere change of order from looking like a new path.
    std::sort(path.lines.begin(), path.lines.end());
    path.lines.erase(std::unique(path.lines.begin(), path.lines.end()), path.lines.end());
    return path;
}

PathMonitor::~PathMonitor() = default;

// Lives in a shared_ptr so that posted work, socket waits and timer callbacks can hold a weak_ptr.
// Each locks it before use and does nothing once the monitor is gone; a strong capture would keep
// the core alive through its own pending wait.
class NetlinkPathMonitor::Core : public std::enable_shared_from_this<Core> {
  public:
    Core(runtime::Pool& pool, runtime::TimerService& timers, std::string label, Warn warn,
         runtime::Duration settle, ReadPath readPath)
        : strand_(pool.makeStrand()),
          socket_(strand_),
          timers_(timers.ref()),
          label_(std::move(label)),
          warn_(std::move(warn)),
          settle_(settle),
          readPath_(std::move(readPath)) {}

    ~Core() {
        std::lock_guard lock(timerMutex_);
        if (settleTimer_ != 0) {
            timers_.cancel(settleTimer_);
        }
    }

    void start(Handler handler) {
        asio::post(strand_, [weak = weak_from_this(), handler = std::move(handler)]() mutable {
            if (const auto self = weak.lock()) {
                self->open(std::move(handler));
            }
        });
    }

  private:
    void open(Handler handler) {
        handler_ = std::move(handler);
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0) {
            refused("socket", errno);
            return;
        }
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups =
            RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            // Saved at once because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            refused("bind", error);
            return;
        }
        boost::system::error_code ignored;
        socket_.assign(fd, ignored);
        // The socket joins its groups before the path is first read, so a change during that read
        // stays queued for the first wait. Reading before the bind would leave a gap in which a
        // change goes unseen.
        deliverIfChanged();
        awaitDatagrams();
    }

    void refused(const char* call, int error) {
        if (warn_) {
            warn_(label_ + ": no network path updates (" + errnoText(std::string("netlink ") + call, error) +
                  ")");
        }
    }

    // Each async_wait reports readiness once, so the handler drains the socket and then arms the
    // next wait. An error, such as the cancellation when the descriptor is closed, ends the chain.
    void awaitDatagrams() {
        socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [weak = weak_from_this()](const boost::system::error_code& error) {
                               const auto self = weak.lock();
                               if (!self || error) {
                                   return;
                               }
                               self->readDatagrams();
                               self->awaitDatagrams();
                           });
    }

    void readDatagrams() {
        bool changed = false;
        alignas(nlmsghdr) std::array<unsigned char, 16384> buffer{};
        for (;;) {
            // The message header is set up anew for each datagram because recvmsg overwrites
            // msg_namelen and msg_flags.
            sockaddr_nl sender{};
            iovec part{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_name = &sender;
            message.msg_namelen = sizeof(sender);
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            const ssize_t size = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
            if (size < 0) {
                if (errno == ENOBUFS) {
                    changed = true;  // changes were dropped: the path must be read afresh
                    continue;
                }
                break;  // EAGAIN, or an error the next wait reports again
            }
            const bool fromKernel =
                message.msg_namelen >= sizeof(sockaddr_nl) && sender.nl_family == AF_NETLINK;
            if (fromKernel &&
                netlinkDatagramCounts(sender.nl_pid, buffer.data(), static_cast<std::size_t>(size),
                                      (message.msg_flags & MSG_TRUNC) != 0)) {
                changed = true;
            }
        }
        if (changed) {
            scheduleRead();
        }
    }

    // The running wait is not extended by later datagrams, so a steady stream of changes cannot
    // postpone the read forever. With a settle time of 200 ms, changes at 0, 50 and 150 ms give
    // one read at about 200 ms, and one at 250 ms starts a new wait.
    void scheduleRead() {
        std::lock_guard lock(timerMutex_);
        if (settleTimer_ != 0) {
            return;  // one read after the burst
        }
        settleTimer_ = timers_.scheduleAfter(settle_, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                // The timer callback only hops to the strand, since handler_ and delivered_ are
                // used there without a lock.
                asio::post(self->strand_, [weak] {
                    if (const auto self = weak.lock()) {
                        {
                            std::lock_guard lock(self->timerMutex_);
                            // Reset before the read, so that a datagram handled after this step
                            // starts a wait of its own.
                            self->settleTimer_ = 0;
                        }
                        self->deliverIfChanged();
                    }
                });
            }
        });
    }

    // delivered_ is empty at first, so the first call delivers even an empty path. A path that
    // changes and returns to its old state within one settle wait gives no call.
    void deliverIfChanged() {
        auto path = readPath_();
        if (delivered_ && *delivered_ == path) {
            return;
        }
        delivered_ = path;
        if (handler_) {
            handler_(path);
        }
    }

    // Declared before socket_, which is constructed from it; this makes the socket's completion
    // handlers run on the strand.
    runtime::Strand strand_;
    asio::posix::stream_descriptor socket_;
    runtime::TimerRef timers_;
    const std::string label_;
    const Warn warn_;
    const runtime::Duration settle_;
    const ReadPath readPath_;
    Handler handler_;
    std::optional<NetworkPath> delivered_;
    std::mutex timerMutex_;
    // 0 means that no settle wait is pending. Guarded by timerMutex_.
    runtime::TimerService::TimerId settleTimer_ = 0;
};

NetlinkPathMonitor::NetlinkPathMonitor(runtime::Pool& pool, runtime::TimerService& timers, std::string label,
                                       Warn warn, runtime::Duration settle, ReadPath readPath)
    : core_(std::make_shared<Core>(pool, timers, std::move(label), std::move(warn), settle,
                                   std::move(readPath))) {}

NetlinkPathMonitor::~NetlinkPathMonitor() = default;

void NetlinkPathMonitor::start(Handler handler) {
    core_->start(std::move(handler));
}

}  // namespace quarn::platform
