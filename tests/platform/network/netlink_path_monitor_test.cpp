/*
 * Tests what makes a network path monitor report: the filter on raw netlink datagrams, the text
 * lines describing the current path, and the monitor itself against a real kernel. The last part
 * needs an interface it can switch at will, so the test forks; the child moves into fresh user and
 * network namespaces, toggles lo there and sends running update counts through a pipe. The parent
 * reads the pipe to its end and then the exit status: 77 becomes a skip, 0 leads to comparing the
 * report.
 */
#include "platform/network/netlink_path_monitor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/errno_text.hpp"
#include "platform/network/netlink_datagram.hpp"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

// A datagram of netlink messages: each a header of `type` with a body of `body` bytes, `claimed` the length
// the header states (0: the true one).
std::vector<unsigned char> datagram(
    const std::vector<std::tuple<std::uint16_t, std::size_t, std::uint32_t>>& messages) {
    std::vector<unsigned char> bytes;
    for (const auto& [type, body, claimed] : messages) {
        // The length with header but without padding, while the buffer grows by the padded size. A
        // seven-byte body gives 16 + 7 = 23 in the header and 24 bytes in the datagram, so only
        // the stated length shows that the body is short.
        const std::size_t length = NLMSG_LENGTH(body);
        nlmsghdr header{};
        header.nlmsg_type = type;
        // A claimed length changes only the header; the bytes present stay those of the real body,
        // left zero by resize.
        header.nlmsg_len = claimed != 0 ? claimed : static_cast<std::uint32_t>(length);
        const std::size_t at = bytes.size();
        bytes.resize(at + NLMSG_ALIGN(length));
        std::memcpy(bytes.data() + at, &header, sizeof(header));
    }
    return bytes;
}

TEST(NetlinkDatagramTest, OnlyWholeKernelDatagramsWithAWellFormedPathMessageCount) {
    struct Case {
        const char* name;
        std::uint32_t sender;
        std::vector<unsigned char> bytes;
        bool truncated;
        bool counts;
    };
    // A link message here is 16 + 16 = 32 bytes, so a claim of 4096 runs past its end and a claim
    // of 4 cannot even cover the header.
    const std::vector<Case> cases{
        {"a link change", 0, datagram({{RTM_NEWLINK, sizeof(ifinfomsg), 0}}), false, true},
        {"an address removed", 0, datagram({{RTM_DELADDR, sizeof(ifaddrmsg), 0}}), false, true},
        {"a route added after noise", 0, datagram({{NLMSG_NOOP, 0, 0}, {RTM_NEWROUTE, sizeof(rtmsg), 0}}),
         false, true},
        {"from a process", 4242, datagram({{RTM_NEWLINK, sizeof(ifinfomsg), 0}}), false, false},
        {"truncated", 0, datagram({{RTM_NEWLINK, sizeof(ifinfomsg), 0}}), true, false},
        {"a body too short for its type", 0, datagram({{RTM_NEWADDR, sizeof(ifaddrmsg) - 1, 0}}), false,
         false},
        {"a length beyond the datagram", 0, datagram({{RTM_NEWLINK, sizeof(ifinfomsg), 4096}}), false, false},
        {"a length below a header", 0, datagram({{RTM_NEWLINK, sizeof(ifinfomsg), 4}}), false, false},
        {"other messages only", 0, datagram({{NLMSG_NOOP, 0, 0}, {RTM_NEWNEIGH, 16, 0}}), false, false},
        {"empty", 0, {}, false, false},
        {"garbage", 0, std::vector<unsigned char>(3, 0xff), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(netlinkDatagramCounts(c.sender, c.bytes.data(), c.bytes.size(), c.truncated), c.counts)
            << c.name;
    }
}

TEST(NetworkPathTest, ThePathNamesTheLoopbackInterface) {
    const auto path = readNetworkPath();
    EXPECT_TRUE(std::any_of(path.lines.begin(), path.lines.end(),
                            [](const std::string& line) { return line.rfind("link lo ", 0) == 0; }));
    EXPECT_TRUE(std::is_sorted(path.lines.begin(), path.lines.end()));
}

// The child's part: in a user and network namespace of its own (only `lo`, down), runs a monitor, brings `lo`
// up (one burst), then down and up again at once (a burst that ends where it began), and writes to `out`
// the number of updates seen after each step, or "refused: <why>" and exits 77 when the system refuses the
// namespace.
[[noreturn]] void runMonitorInNamespace(int out) {
    const auto say = [out](const std::string& text) {
        const auto written = ::write(out, text.data(), text.size());
        static_cast<void>(written);
    };
    // Read before unshare: until the maps below are written, the new user namespace reports the
    // overflow ids instead.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        say("refused: " + errnoText("unshare", errno));
        _exit(77);
    }
    // An unprivileged process must give up setgroups before the kernel accepts its gid_map. Each
    // stream is a temporary, flushed and closed at the end of its statement, which keeps the
    // writes in this order. The maps make the caller's own ids 0 inside the namespace.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    // Opened after unshare, so its ioctls act on the private lo and not on the host's.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto setLoopback = [control](bool up) {
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(control, SIOCGIFFLAGS, &request) != 0) {
            return false;
        }
        request.ifr_flags =
            static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
        return ioctl(control, SIOCSIFFLAGS, &request) == 0;
    };

    std::mutex mutex;
    std::condition_variable changed;
    int updates = 0;
    {
        // The mutex, condition and count are declared outside this block so that they outlive the
        // monitor and pool whose callback uses them.
        runtime::RealTimerService timers;
        runtime::Pool pool(1, timers);
        std::string warning;
        NetlinkPathMonitor monitor(
            pool, timers, "test.path-monitor", [&](const std::string& line) { warning = line; }, 100ms);
        monitor.start([&](const NetworkPath&) {
            std::lock_guard lock(mutex);
            ++updates;
            changed.notify_all();
        });
        // Gives the count reached even on a timeout; with a limit of 0ms it is just a read under
        // the lock.
        const auto waitFor = [&](int count, std::chrono::milliseconds limit) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, limit, [&] { return updates >= count; });
            return updates;
        };
        std::string report = "start " + std::to_string(waitFor(1, 2000ms));
        if (!warning.empty()) {
            say("refused: " + warning);
            _exit(77);
        }
        if (!setLoopback(true)) {
            say("refused: " + errnoText("bringing lo up", errno));
            _exit(77);
        }
        waitFor(2, 2000ms);
        std::this_thread::sleep_for(300ms);  // a burst gives one update, not one per message
        report += " burst " + std::to_string(waitFor(2, 0ms));
        const bool down = setLoopback(false);
        const bool up = setLoopback(true);
        std::this_thread::sleep_for(400ms);
        // The -1 stands for a failed switch, so a broken step cannot pass for a quiet one.
        report += " unchanged " + std::to_string(down && up ? waitFor(3, 0ms) : -1);
        say(report);
        pool.shutdown();
    }
    // Ends the forked copy without running the test program's exit handlers or flushing stdio
    // buffers inherited from the parent.
    _exit(0);
}

TEST(NetlinkPathMonitorTest, InAPrivateNetworkOneUpdateAtStartOnePerBurstNoneWhenUnchanged) {
    std::array<int, 2> pipe{};
    ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
    // The child has only the thread that called fork, and unshare accepts CLONE_NEWUSER only from
    // a single-threaded process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        runMonitorInNamespace(pipe[1]);
    }
    ::close(pipe[1]);
    std::string report;
    std::array<char, 256> buffer{};
    // Ends when the last write end is closed, which the child's exit does; the parent has already
    // closed its own.
    for (ssize_t got; (got = ::read(pipe[0], buffer.data(), buffer.size())) > 0;) {
        report.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << report;
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private network namespace here: " << report;
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_EQ(report, "start 1 burst 2 unchanged 2");
}

}  // namespace
}  // namespace quarn::platform
