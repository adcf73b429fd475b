/*
 * Tests a simulated console's SNTP responder from two sides. The fixture runs the application's
 * clock-skew measurement against a complete simulated console, whose clock offset is set at start
 * and then changed over a control socket. The other tests address a responder alone, partly
 * through a small UDP client that builds requests byte by byte and reads raw timestamps from the
 * answers. A wall clock that can be blocked makes the responder late on purpose, which separates
 * the time a request arrived from the time its answer was made.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/network/clock_skew_detector.hpp"
#include "console_sim_server.hpp"
#include "runtime/task.hpp"
#include "sim_control.hpp"
#include "sim_sntp_server.hpp"
#include "support/environment_fixture.hpp"

namespace quarn::tools {
namespace {

using namespace std::chrono_literals;

// The responder stamps a request's arrival by carrying the kernel's real-time receive stamp onto the test's
// frozen clock, which moves a measure by half the real time the responder took to wake.
constexpr double kPrecision = 0.05;
// The application takes a larger skew than this for a wrong clock.
constexpr double kSkewTolerance = 300.0;

// The application's clock-skew check pointed at a running stand-in console, both on the test's wall clock.
class ConsoleSimSntpTest : public testing::EnvironmentTest {
  protected:
    ConsoleSimSntpTest() {
        std::filesystem::create_directories(xdg_.root() / "tree");
        ConsoleSimConfig config;
        config.root = xdg_.root() / "tree";
        config.certificates = SimCertificates::generate(config.consoleId);
        config.clock = clock_.wallClock();
        config.clockOffset = 400s;
        console_ = std::make_unique<ConsoleSimServer>(std::move(config));
        // The address carries the port the console bound, so it is known only once the server
        // exists. The detector, a member with its own initializer, is already built by then; the
        // tests depend on it reading this setting when it measures.
        environment_.settings.timeServers = {console_->sntpAddress()};
    }

    // Drives the test clock until the spawned measurement ends. A task that does not end, or ends
    // in an error, becomes a recorded failure and an empty result; a fatal assertion would not
    // compile here, because it returns without a value.
    std::optional<double> measure() {
        const auto task = runtime::spawn(clock_.mainExecutor(), detector_.measureClockSkew());
        EXPECT_TRUE(clock_.runUntil([&] { return task.isFinished(); }));
        if (!task.isFinished() || task.error()) {
            ADD_FAILURE() << "the measurement did not answer";
            return std::nullopt;
        }
        return task.takeValue();
    }

    std::unique_ptr<ConsoleSimServer> console_;
    common::SntpClockSkewDetector detector_{environment_};
};

TEST_F(ConsoleSimSntpTest, TheClockSkewCheckMeasuresTheOffsetSetAtStartAndByControlCommand) {
    EXPECT_EQ(console_->sntpAddress(), "127.0.0.1:" + std::to_string(console_->sntpPort()));
    EXPECT_NE(console_->sntpPort(), 0);

    // The console's clock is 400 s ahead: this computer is 400 s behind, beyond the tolerance.
    const auto ahead = measure();
    ASSERT_TRUE(ahead.has_value());
    // The skew is this computer's time minus the server's, so a console 400 s ahead gives -400.
    // The margin of 0.05 s leaves the responder 0.1 s to wake, since half of that delay enters the
    // measure.
    EXPECT_NEAR(*ahead, -400.0, kPrecision);
    EXPECT_GT(std::fabs(*ahead), kSkewTolerance);

    const auto socket = xdg_.root() / "control.sock";
    SimControlServer control(*console_, socket);
    EXPECT_EQ(sendSimCommand(socket, simCommandFromWords({"clock-offset", "0"}))["ok"], true);
    const auto fixed = measure();
    ASSERT_TRUE(fixed.has_value());
    EXPECT_NEAR(*fixed, 0.0, kPrecision);

    EXPECT_EQ(sendSimCommand(socket, simCommandFromWords({"clock-offset", "-12.5"}))["ok"], true);
    const auto status = sendSimCommand(socket, simCommandFromWords({"status"}));
    EXPECT_EQ(status["sntpPort"], console_->sntpPort());
    EXPECT_EQ(status["clockOffset"], -12.5);
    const auto behind = measure();
    ASSERT_TRUE(behind.has_value());
    EXPECT_NEAR(*behind, 12.5, kPrecision);

    for (const auto& bad : {nlohmann::json{{"command", "clockOffset"}},
                            nlohmann::json{{"command", "clockOffset"}, {"seconds", "soon"}}}) {
        const auto refused = sendSimCommand(socket, bad);
        EXPECT_EQ(refused["ok"], false) << bad.dump();
    }
    EXPECT_EQ(console_->sntp().clockOffset().count(), -12.5) << "a refused command changes nothing";
}

TEST(SimSntpServerTest, BindsTheGivenLoopbackPortOrRefusesATakenOne) {
    const SimSntpServer first(runtime::SystemWallClock::instance());
    EXPECT_THROW(SimSntpServer(runtime::SystemWallClock::instance(), first.port()), std::runtime_error);

    // The probe finds a free port number, and the inner scope destroys it before `given` binds
    // that port; with both alive, the second bind would be refused as above.
    std::uint16_t freed = 0;
    {
        const SimSntpServer probe(runtime::SystemWallClock::instance());
        freed = probe.port();
    }
    const SimSntpServer given(runtime::SystemWallClock::instance(), freed);
    EXPECT_EQ(given.port(), freed);
    EXPECT_EQ(given.address(), "127.0.0.1:" + std::to_string(freed));
}

// A client of the SNTP responder speaking raw datagrams, so that a test sets every bit of its requests.
class RawSntpClient {
  public:
    // Connecting a datagram socket fixes its peer, so send and recv need no address and datagrams
    // from other senders are not delivered. A failing step leaves ready_ false instead of
    // throwing, so a test checks ready() first.
    explicit RawSntpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(port);
        const timeval limit{2, 0};
        ready_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    }
    ~RawSntpClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawSntpClient(const RawSntpClient&) = delete;
    RawSntpClient& operator=(const RawSntpClient&) = delete;

    bool ready() const { return ready_; }

    // A client request (mode 3) of `version` whose transmit timestamp is `transmit`.
    bool send(int version, std::uint64_t transmit) {
        std::array<std::uint8_t, 48> request{};
        // The first byte packs leap indicator (2 bits), version (3) and mode (3): version 4 gives
        // 4 << 3 | 3 = 0x23, with the leap bits zero.
        request[0] = static_cast<std::uint8_t>((version << 3) | 3);
        for (int i = 0; i < 8; ++i) {
            request[static_cast<std::size_t>(40 + i)] = static_cast<std::uint8_t>(transmit >> (56 - 8 * i));
        }
        return ::send(fd_, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
    }

    // The next answer; empty when none came within 2 s.
    std::vector<std::uint8_t> receive() {
        std::vector<std::uint8_t> answer(512);
        const auto size = ::recv(fd_, answer.data(), answer.size(), 0);
        // recv returns -1 on a timeout, which must not reach resize as a huge unsigned size.
        answer.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        return answer;
    }

  private:
    int fd_;
    bool ready_ = false;
};

// Reads eight bytes, most significant first. On a short or empty packet at() throws
// std::out_of_range, so a missing answer fails the test instead of reading past the end.
std::uint64_t timestampAt(const std::vector<std::uint8_t>& packet, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value = (value << 8) | packet.at(offset + i);
    }
    return value;
}

// An NTP timestamp (seconds since 1900 and 2^-32 fractions, this era) as a date.
std::chrono::system_clock::time_point dateOf(std::uint64_t timestamp) {
    // 1970 lies 2,208,988,800 s after 1900. For example, a high half of 2,208,988,801 with a low
    // half of 0x80000000 gives 1.5 s after the Unix epoch.
    const double seconds = static_cast<double>(timestamp >> 32) - 2'208'988'800.0 +
                           std::ldexp(static_cast<double>(timestamp & 0xffffffffULL), -32);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds)));
}

TEST(SimSntpServerTest, AnswersEachRequestInTheRequestsVersion) {
    SimSntpServer server(runtime::SystemWallClock::instance());
    server.setReplies(
        {SimSntpServer::Reply::correct, SimSntpServer::Reply::leapAlarm, SimSntpServer::Reply::wrongMode});
    RawSntpClient client(server.port());
    ASSERT_TRUE(client.ready());
    for (const int version : {1, 2, 3, 4}) {
        SCOPED_TRACE("version " + std::to_string(version));
        const auto transmit = 0x1234'0000'0000'0000ULL + static_cast<std::uint64_t>(version);
        ASSERT_TRUE(client.send(version, transmit));
        // One request draws a datagram per configured reply, in that order; the leap alarm keeps
        // mode 4. Reading three answers a round also leaves none queued for the next version.
        for (const int mode : {4, 4, 3}) {
            const auto answer = client.receive();
            ASSERT_EQ(answer.size(), 48u);
            EXPECT_EQ((answer[0] >> 3) & 0x07, version);
            EXPECT_EQ(answer[0] & 0x07, mode);
            EXPECT_EQ(timestampAt(answer, 24), transmit) << "the originate timestamp is the request's";
        }
    }
}

// The real clock, whose readings a test can hold back: while held, a reading waits until released.
class HeldClock final : public runtime::WallClock {
  public:
    runtime::WallTime now() const override {
        // The mutex is given up only inside the wait, so while the clock is not held another
        // thread cannot see readers_ above zero. The time is read after the wait: a held reading
        // returns the moment of its release, not of the call.
        std::unique_lock lock(mutex_);
        ++readers_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        --readers_;
        return std::chrono::system_clock::now();
    }
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        const std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Waits (real time, at most `limit`) until a reading is held back.
    bool awaitReader(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return readers_ > 0; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int readers_ = 0;
    bool held_ = false;
};

TEST(SimSntpServerTest, StampsTheReceiveTimeWhenTheRequestArrivedNotWhenTheServerGotToIt) {
    constexpr auto kLate = 200ms;
    HeldClock clock;
    SimSntpServer server(clock);
    // Owns nothing: its deleter only releases the clock. Being declared after the server, it runs
    // before the server's destructor, so an assertion that ends the test early does not tear down
    // a server still blocked in now().
    const std::unique_ptr<HeldClock, void (*)(HeldClock*)> releaseAtEnd(
        &clock, [](HeldClock* held) { held->release(); });
    RawSntpClient client(server.port());
    ASSERT_TRUE(client.ready());

    // The server is busy with a first request (its clock held) when the second one arrives.
    clock.hold();
    ASSERT_TRUE(client.send(4, 1));
    // Only a blocked reading proves the server is occupied; a second request sent sooner might be
    // handled promptly.
    ASSERT_TRUE(clock.awaitReader(2000ms));
    const auto sent = std::chrono::system_clock::now();
    ASSERT_TRUE(client.send(4, 2));
    std::this_thread::sleep_for(kLate);
    clock.release();

    ASSERT_EQ(timestampAt(client.receive(), 24), 1u);
    const auto answer = client.receive();
    ASSERT_EQ(answer.size(), 48u);
    ASSERT_EQ(timestampAt(answer, 24), 2u);
    const auto received = dateOf(timestampAt(answer, 32));
    const auto transmitted = dateOf(timestampAt(answer, 40));
    EXPECT_GE(received, sent - 1ms);
    // A stamp taken when the server got to the request would lie at least 200 ms after `sent`, so
    // the 50 ms limit tells the two apart.
    EXPECT_LT(received, sent + 50ms) << "stamped " << (received - sent) / 1ms << " ms after it was sent";
    EXPECT_GE(transmitted, sent + kLate - 1ms) << "the transmit time is when the answer was made";
}

}  // namespace
}  // namespace quarn::tools
