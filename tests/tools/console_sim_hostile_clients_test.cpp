/*
 * Runs a console server inside the test process with 300 ms time limits and room for 16
 * connections, then sets misbehaving clients on it over loopback. Each row of an attack table
 * opens its connections into a Held; the test then wants a health check answered, the clients cut
 * off, and the connection and descriptor counts back where they began. The other tests keep one
 * request open through a flood, walk a client through Expect: 100-continue, and sample the
 * process's memory while large bodies are sent.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/base64.hpp"
#include "console_sim_server.hpp"
#include "sim_raw_client.hpp"
#include "support/temp_xdg_environment.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand under the same condition as its use in PeakMemory::now(), since the address
// sanitizer's runtime supplies the symbol and an ordinary build has nothing to link it to.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quarn::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Becomes the server's maxConnections. The floods must stay well above it to mean anything: they
// open 200 and 3 * 16 = 48 connections.
constexpr std::size_t kCapacity = 16;
constexpr auto kWaitLimit = 300ms;  // the console's handshake, header and idle limits here
// 64 MiB, or 67108864 bytes. One test announces a single byte more and must be refused; the 48 MiB
// upload of the memory test must fit below it.
constexpr std::uint64_t kMaxUpload = 64ull << 20;
constexpr const char* kToken = "hostile-test-token";

// Polls every 5 ms and tests the condition before the clock, so a condition that already holds
// returns true without sleeping. The condition runs on the calling thread, and may run many times.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Whether the peer of a plain socket has closed it (end of stream or reset), without waiting.
bool closedByPeer(tcp::socket& socket) {
    char byte = 0;
    // Takes a byte off the stream if one is waiting, so it suits sockets whose data nobody reads
    // afterwards. A waiting byte (1) or EAGAIN counts as still open; 0 is an orderly end, and
    // another error such as a reset counts as closed.
    const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The most memory the process held at once while this lived, above what it held at the start: live heap
// bytes as the address sanitizer counts them (its resident size would also count the freed memory it keeps
// aside), else the resident size; sampled every millisecond.
class PeakMemory {
  public:
    // Members are initialised in the order they are declared, not as listed here, so sampler_ has
    // to stay the last one: its thread reads stopped_ and writes peak_ as soon as it starts.
    PeakMemory() : start_(now()), peak_(start_), sampler_([this] { sample(); }) {}
    ~PeakMemory() { stop(); }
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;

    std::uint64_t growth() {
        // Joining the sampler first is what makes reading peak_ free of a data race. Sampling is
        // over after this call, so memory taken later is not counted.
        stop();
        return peak_ - std::min(peak_, start_);
    }

  private:
    static std::uint64_t now() {
#if defined(__SANITIZE_ADDRESS__)
        return __sanitizer_get_current_allocated_bytes();
#else
        std::ifstream status("/proc/self/status");
        std::string key;
        while (status >> key) {
            if (key == "VmRSS:") {
                std::uint64_t kib = 0;
                status >> kib;
                // The kernel gives VmRSS in units of 1024 bytes, so a line with 2048 yields
                // 2097152.
                return kib * 1024;
            }
            // Drops the rest of a line that is not wanted, so that the next word read is again the
            // key at the start of a line.
            status.ignore(1024, '\n');
        }
        return 0;
#endif
    }
    void sample() {
        while (!stopped_) {
            peak_ = std::max(peak_, now());
            std::this_thread::sleep_for(1ms);
        }
    }
    // Runs from growth() and again from the destructor; the joinable() test turns the second call
    // into a no-op, where a second join would throw.
    void stop() {
        stopped_ = true;
        if (sampler_.joinable()) {
            sampler_.join();
        }
    }

    const std::uint64_t start_;
    std::uint64_t peak_;  // the sampler's until it stops
    std::atomic<bool> stopped_{false};
    std::thread sampler_;
};

// A stand-in console with short limits, and clients that misbehave against it.
class ConsoleSimHostileClientsTest : public XdgTest {
  protected:
    // What an attack holds open: clients that the console must cut off, and plain connections of a flood.
    struct Held {
        std::vector<std::unique_ptr<SimRawClient>> clients;
        // Declared before the sockets because members are destroyed in reverse order: the sockets
        // use this context and must go first.
        asio::io_context context;
        std::vector<tcp::socket> sockets;
    };

    ConsoleSimHostileClientsTest() {
        const auto root = xdg_.root() / "tree";
        // The tree is made before the server that serves it, and the certificates are generated
        // for the consoleId the config already carries. The config is then moved away, so later
        // code reads it back through sim_->config().
        std::filesystem::create_directories(root / "Docs");
        tools::ConsoleSimConfig config;
        config.root = root;
        config.token = kToken;
        config.certificates = tools::SimCertificates::generate(config.consoleId);
        config.limits.handshakeTimeout = kWaitLimit;
        config.limits.headerTimeout = kWaitLimit;
        config.limits.idleTimeout = kWaitLimit;
        config.limits.maxConnections = kCapacity;
        config.limits.maxUploadBytes = kMaxUpload;
        sim_ = std::make_unique<tools::ConsoleSimServer>(std::move(config));
    }

    std::uint16_t port() const { return sim_->lanPort(); }

    std::vector<std::pair<std::string, std::string>> credentials() const {
        const auto& config = sim_->config();
        // The LAN credential is the Base64 form of "user:token", built from the server's own
        // config so that the two sides agree.
        return {{"Authorization", std::string("Bearer ") + kToken},
                {"X-Quarn-Lan-Credential", common::Base64::encode(config.lanUser + ":" + config.lanToken)}};
    }

    // A header of a request with these headers besides the credentials (when `authenticated`).
    std::string header(const std::string& method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers, bool authenticated) const {
        // `headers` is a by-value copy, so adding the credentials leaves the caller's list alone.
        if (authenticated) {
            const auto more = credentials();
            headers.insert(headers.end(), more.begin(), more.end());
        }
        return simRequestText(method, target, headers);
    }

    // A client through its handshake that sent `bytes`.
    std::unique_ptr<SimRawClient> sent(const std::string& bytes) const {
        auto client = std::make_unique<SimRawClient>(port());
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        // After a failure the caller still gets a client, never null.
        EXPECT_TRUE(client->handshake());
        EXPECT_TRUE(client->send(bytes));
        return client;
    }

    // Destroyed before the inherited xdg_, so the server is gone before the directory it serves.
    std::unique_ptr<tools::ConsoleSimServer> sim_;
};

TEST_F(ConsoleSimHostileClientsTest, EachHostileClientIsCutOffAndAHealthCheckAnsweredMeanwhile) {
    const std::string docs = tools::SimFileTree::idFor("Docs");
    struct Attack {
        const char* name;
        std::function<void(Held&)> open;  // opens the connections, checks what they are answered at once
        std::string trickle = {};         // what each client keeps sending while it waits to be cut off
    };
    const std::vector<Attack> attacks{
        {"TCP connections that never start TLS",
         [&](Held& held) {
             for (int i = 0; i < 3; ++i) {
                 held.clients.push_back(std::make_unique<SimRawClient>(port()));
             }
         }},
        {"a TLS handshake that stops after its first bytes",
         [&](Held& held) {
             held.clients.push_back(std::make_unique<SimRawClient>(port()));
             // The length is given because the last byte is zero, which a plain C string would
             // drop. A TLS record header takes five bytes, so four leave the server waiting for
             // more.
             EXPECT_TRUE(held.clients.back()->send(std::string("\x16\x03\x01\x00", 4)));
         }},
        {"TLS and then no request",
         [&](Held& held) {
             held.clients.push_back(std::make_unique<SimRawClient>(port()));
             EXPECT_TRUE(held.clients.back()->handshake());
         }},
        {"a header that arrives one line at a time",
         [&](Held& held) { held.clients.push_back(sent("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")); },
         "X-Slow: 1\r\n"},
        {"a keep-alive connection left idle after its answer",
         [&](Held& held) {
             held.clients.push_back(sent(simRequestText("GET", "/v1/health", {})));
             const auto answer = held.clients.back()->read();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->status, 200);
         }},
        {"an unauthenticated POST of 400 MiB, answered before its body",
         [&](Held& held) {
             held.clients.push_back(
                 sent(header("POST", "/v1/session", {{"Content-Length", "419430400"}}, false)));
             const auto answer = held.clients.back()->read();
             ASSERT_TRUE(answer) << "no answer without the body";
             EXPECT_EQ(answer->status, 401);
             // The announced body was never read, so the connection cannot be reused: bytes
             // arriving later would be taken for another request.
             EXPECT_EQ(answer->headers.at("connection"), "close");
         }},
        {"a JSON body over its limit",
         [&](Held& held) {
             // Carries the credentials, so that the refusal is about the announced 1 MiB and not a
             // 401. No body byte is sent.
             held.clients.push_back(
                 sent(header("POST", "/v1/session", {{"Content-Length", "1048576"}}, true)));
             const auto answer = held.clients.back()->read();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->status, 413);
         }},
        {"an upload over its limit",
         [&](Held& held) {
             held.clients.push_back(sent(header("PUT", "/v1/items/" + docs + "/content?name=big.bin",
                                                {{"Content-Length", std::to_string(kMaxUpload + 1)}}, true)));
             const auto answer = held.clients.back()->read();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->status, 413);
         }},
        {"a chunked JSON body that grows over its limit",
         [&](Held& held) {
             // Chunk sizes are hexadecimal: 0x19000 is 102400 bytes. No length is announced and no
             // closing zero chunk follows, so the server has to count what arrives and answer
             // before the body ends.
             const std::string chunk = "19000\r\n" + std::string(0x19000, 'a') + "\r\n";
             held.clients.push_back(
                 sent(header("POST", "/v1/session", {{"Transfer-Encoding", "chunked"}}, true) + chunk));
             const auto answer = held.clients.back()->read();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->status, 413);
         }},
        {"a header over 64 KiB",
         [&](Held& held) {
             // The value alone is 70 * 1024 = 71680 bytes, past 65536 whatever the other lines
             // add.
             held.clients.push_back(
                 sent("GET /v1/health HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n"));
             const auto answer = held.clients.back()->read();
             ASSERT_TRUE(answer) << "an answer, not a dropped connection";
             EXPECT_EQ(answer->status, 431);
         }},
        {"a request that is not HTTP",
         [&](Held& held) {
             held.clients.push_back(sent("HELLO THERE\r\n\r\n"));
             const auto answer = held.clients.back()->read();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->status, 400);
         }},
        {"a flood of connections that send nothing",
         [&](Held& held) {
             for (std::size_t i = 0; i < 200; ++i) {
                 held.sockets.emplace_back(held.context);
                 held.sockets.back().connect({asio::ip::make_address("127.0.0.1"), port()});
             }
         }},
    };

    // A first request before the baseline, so that descriptors opened once and kept are not blamed
    // on the first attack.
    ASSERT_TRUE(simAnswersHealth(port()));
    ASSERT_TRUE(waitUntil([&] { return sim_->openConnections() == 0; }));
    const auto descriptors = openDescriptors();
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        {
            // The inner block ends Held's life before the descriptors are compared; otherwise the
            // test's own sockets would still be counted.
            Held held;
            attack.open(held);
            // Allows 32, twice the limit of 16, which still tells a bounded server from one that
            // holds all 200 flood connections.
            EXPECT_LE(sim_->openConnections(), 2 * kCapacity);
            EXPECT_TRUE(simAnswersHealth(port())) << "a health check while the attack holds its connections";
            for (auto& client : held.clients) {
                EXPECT_TRUE(client->closedWithin(3s, attack.trickle)) << "the console cut the client off";
            }
            // Polled, because a client can see its connection close before the server has lowered
            // its count.
            EXPECT_TRUE(waitUntil([&] { return sim_->openConnections() == 0; }))
                << sim_->openConnections() << " connections still held";
            for (auto& socket : held.sockets) {
                EXPECT_TRUE(closedByPeer(socket));
            }
        }
        EXPECT_EQ(openDescriptors(), descriptors) << "every descriptor of the attack given back";
    }
}

TEST_F(ConsoleSimHostileClientsTest, AFloodNeverCutsARequestBeingServed) {
    // Keeps the root listing unanswered, so that its connection is busy for the rest of the test.
    sim_->state().apply({{"command", "delay"}, {"route", "root"}, {"milliseconds", -1}});
    SimRawClient waiting(port());
    ASSERT_TRUE(waiting.handshake());
    ASSERT_TRUE(waiting.send(header("GET", "/v1/root/children", {}, true)));
    // The flood may start only once the server has recorded the request; before that, this
    // connection would be one more that has not asked for anything.
    ASSERT_TRUE(waitUntil([&] { return sim_->requests().size() == 1; }));

    Held flood;
    for (std::size_t i = 0; i < 3 * kCapacity; ++i) {
        flood.sockets.emplace_back(flood.context);
        flood.sockets.back().connect({asio::ip::make_address("127.0.0.1"), port()});
    }
    EXPECT_TRUE(simAnswersHealth(port()));
    // 400 ms outlasts each of the 300 ms limits, so neither they nor the flood may end a
    // connection whose answer is pending.
    EXPECT_FALSE(waiting.closedWithin(kWaitLimit + 100ms)) << "the request being served keeps its connection";
}

// Not hostile, but held to the same short limits: a client that announces its body and waits to be asked
// for it gets one interim answer, then the answer to the whole request.
TEST_F(ConsoleSimHostileClientsTest, AClientWaitingToSendItsBodyIsAskedForItThenAnswered) {
    const std::string docs = tools::SimFileTree::idFor("Docs");
    const std::string body = R"({"name":"Asked","type":"folder"})";
    SimRawClient client(port());
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.send(header("POST", "/v1/items/" + docs + "/children",
                                   {{"Content-Type", "application/json"},
                                    {"Content-Length", std::to_string(body.size())},
                                    {"Expect", "100-continue"}},
                                   true)));
    // The body is held back until this answer arrives, so a server that waited for the body first
    // would fail here after 3 s.
    const auto interim = client.read(3s, true);
    ASSERT_TRUE(interim) << "no interim answer before the body";
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(client.send(body));
    const auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status / 100, 2) << answer->body;
    EXPECT_NE(answer->body.find("Asked"), std::string::npos) << answer->body;
    EXPECT_TRUE(std::filesystem::is_directory(xdg_.root() / "tree" / "Docs" / "Asked"));
}

TEST_F(ConsoleSimHostileClientsTest, BodiesNeverPileUpInMemory) {
    // Allocated before PeakMemory starts, so this buffer belongs to the starting level and not to
    // the growth.
    const std::string megabyte(1 << 20, 'x');
    PeakMemory memory;

    // Four unauthenticated POSTs announce 400 MiB each and send 16 MiB: none of it is kept.
    for (int i = 0; i < 4; ++i) {
        auto client = sent(header("POST", "/v1/session", {{"Content-Length", "419430400"}}, false));
        const auto answer = client->read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 401);
        // A failed send ends the loop without failing the test, since the server may close once it
        // has answered. Keeping all that is sent could take 4 * 16 = 64 MiB, four times what the
        // test allows.
        for (int sentMegabytes = 0; sentMegabytes < 16 && client->send(megabyte, 500ms); ++sentMegabytes) {
        }
    }
    // An upload of 48 MiB goes to its file as it arrives.
    constexpr int kUploadMegabytes = 48;
    const std::string docs = tools::SimFileTree::idFor("Docs");
    // 48 MiB passes the upload limit of 64 MiB, yet is three times the growth allowed below, so
    // holding the whole body in memory would show.
    auto upload = sent(header("PUT", "/v1/items/" + docs + "/content?name=large.bin",
                              {{"Content-Length", std::to_string(kUploadMegabytes << 20)}}, true));
    for (int i = 0; i < kUploadMegabytes; ++i) {
        ASSERT_TRUE(upload->send(megabyte));
    }
    const auto stored = upload->read();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 201) << stored->body;
    EXPECT_EQ(std::filesystem::file_size(sim_->config().root / "Docs" / "large.bin"),
              std::uint64_t{kUploadMegabytes} << 20);

    const auto growth = memory.growth();
    EXPECT_LT(growth, 16u << 20) << "memory grew by " << (growth >> 20) << " MiB";
}

}  // namespace
}  // namespace quarn::testing
