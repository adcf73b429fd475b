// The stand-in console's connections as a client that keeps them sees them: kept open between requests,
// counted, closed while idle on command, and answers framed as consoles that do not keep connections frame
// them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/base64.hpp"
#include "console_sim_server.hpp"
#include "sim_control.hpp"
#include "sim_raw_client.hpp"
#include "support/temp_xdg_environment.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
using KeptHeaders = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kKeptToken = "connections-test-token";

// Whether the console's end of the TCP connection between `serverPort` and the client's `clientPort` has
// TCP_NODELAY set. The console runs in this process, so its end is one of this process's descriptors; none
// when no descriptor is that end.
std::optional<bool> consoleEndHasNoDelay(std::uint16_t serverPort, std::uint16_t clientPort) {
    // With an error code passed, a folder that cannot be opened gives an empty loop instead of an
    // exception, and the result is none.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        // Entries of `/proc/self/fd` are named by their descriptor number, so the conversion holds
        // for each of them.
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        // Passes over descriptors that are not IPv4 sockets, and listening sockets, which have no
        // peer.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            local.sin_family != AF_INET ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
            continue;
        }
        // The client's own socket is in this process too, with the two ports swapped. Requiring
        // the server port on the local side picks the console's end. Ports are stored in network
        // byte order, hence `ntohs`.
        if (ntohs(local.sin_port) == serverPort && ntohs(peer.sin_port) == clientPort) {
            int on = 0;
            socklen_t size = sizeof on;
            // A failed query gives none rather than false, so it is not mistaken for an option
            // that is switched off.
            if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0) {
                return std::nullopt;
            }
            return on != 0;
        }
    }
    return std::nullopt;
}

// A stand-in console serving Docs/hello.txt, and raw clients of its two listeners.
class ConsoleSimConnectionsTest : public XdgTest {
  protected:
    // The tree is written before the server is built over it, and the certificates are made from
    // `config.consoleId` before the configuration is moved away.
    ConsoleSimConnectionsTest() {
        const auto root = xdg_.root() / "tree";
        std::filesystem::create_directories(root / "Docs");
        std::ofstream(root / "Docs" / "hello.txt") << "hello world";
        tools::ConsoleSimConfig config;
        config.root = root;
        config.token = kKeptToken;
        config.certificates = tools::SimCertificates::generate(config.consoleId);
        sim_ = std::make_unique<tools::ConsoleSimServer>(std::move(config));
    }

    // A request to the LAN port (or, with `relay`, the same request through the relay port) with the
    // credentials and these headers.
    std::string request(const std::string& method, const std::string& target, KeptHeaders headers = {},
                        const std::string& body = {}, bool relay = false) const {
        // `headers` is a copy, so the credentials are appended without touching the caller's list.
        // A LAN request carries the bearer token and the LAN credential. A relay request carries
        // only the token and names the console in its path: `/v1/quota` becomes
        // `/consoles/<consoleId>/v1/quota`.
        const auto& config = sim_->config();
        headers.emplace_back("Authorization", std::string("Bearer ") + kKeptToken);
        if (!relay) {
            headers.emplace_back("X-Quarn-Lan-Credential",
                                 common::Base64::encode(config.lanUser + ":" + config.lanToken));
        }
        const auto path = relay ? "/consoles/" + config.consoleId + target : target;
        return simRequestText(method, path, headers, body);
    }

    // A client of the port through its handshake.
    std::unique_ptr<SimRawClient> connected(std::uint16_t port) const {
        // The helpers use EXPECT because ASSERT returns without a value and cannot be used in a
        // function that returns one. After a failed handshake the test goes on with this client
        // and fails at its next step.
        auto client = std::make_unique<SimRawClient>(port);
        EXPECT_TRUE(client->handshake());
        return client;
    }

    // A client of the port that sent the request and read its answer (200), its connection kept.
    std::unique_ptr<SimRawClient> kept(std::uint16_t port, bool relay = false) const {
        // `relay` has to agree with the port, since it decides the path and credentials of the
        // request. The answer is read to its end, so the next one on this connection starts
        // cleanly.
        auto client = connected(port);
        EXPECT_TRUE(client->send(request("GET", "/v1/quota", {}, {}, relay)));
        const auto answer = client->read();
        EXPECT_TRUE(answer && answer->status == 200);
        return client;
    }

    // An event channel on the LAN port, upgraded.
    std::unique_ptr<SimRawClient> eventChannel() const {
        auto client = connected(sim_->lanPort());
        EXPECT_TRUE(client->send(request("GET", "/v1/events",
                                         {{"Upgrade", "websocket"},
                                          {"Connection", "Upgrade"},
                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                          {"Sec-WebSocket-Version", "13"}})));
        // 101 switches the connection from HTTP to the event channel, so no further requests can
        // be sent on it. The tests only hold it open.
        const auto answer = client->read(3s, true);
        EXPECT_TRUE(answer && answer->status == 101);
        return client;
    }

    // Runs the command afresh on each call, so two calls can differ while connections come and go.
    nlohmann::json status() const { return tools::runSimCommand(*sim_, {{"command", "status"}}); }

    // Destroyed before the inherited environment that holds its tree, so the server never outlives
    // the files it serves.
    std::unique_ptr<tools::ConsoleSimServer> sim_;
};

TEST_F(ConsoleSimConnectionsTest, EveryAcceptedConnectionSendsItsSegmentsWithoutWaiting) {
    const std::vector<std::pair<const char*, std::uint16_t>> listeners{{"lan", sim_->lanPort()},
                                                                       {"relay", sim_->relayPort()}};
    for (const auto& [name, port] : listeners) {
        SCOPED_TRACE(name);
        const auto client = connected(port);
        // The completed handshake means the console has accepted the connection, so its descriptor
        // exists by now. Comparing with an engaged `true` also fails when the console's end is not
        // found.
        EXPECT_EQ(consoleEndHasNoDelay(port, client->localPort()), std::optional<bool>(true))
            << "an answer's last segment would wait for the client's delayed acknowledgement";
    }
}

TEST_F(ConsoleSimConnectionsTest, AKeptConnectionServesRequestAfterRequestUntilOneAsksToClose) {
    const auto hello = tools::SimFileTree::idFor("Docs/hello.txt");
    struct Step {
        std::string request;
        std::string body = {};  // of the answer, when it is known
    };
    // A listing, a file's content (an answer streamed from its file) and a request with a body.
    const std::vector<Step> steps{
        {request("GET", "/v1/root/children")},
        {request("GET", "/v1/items/" + hello + "/content"), "hello world"},
        {request("POST", "/v1/session", {{"Content-Type", "application/json"}}, "{}")},
    };
    const auto client = connected(sim_->lanPort());
    // Twenty turns over three requests: `i % 3` runs 0, 1, 2, 0 and so on, ending at 19 % 3 = 1.
    // Each kind of answer is thus followed by each next kind several times, and one that left
    // stray bytes behind would spoil the answer after it.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const auto& step = steps[static_cast<std::size_t>(i) % steps.size()];
        ASSERT_TRUE(client->send(step.request));
        const auto answer = client->read();
        ASSERT_TRUE(answer) << "no answer on the kept connection";
        EXPECT_EQ(answer->status, 200) << answer->body;
        // The message is evaluated only when the check fails, that is when the field exists, so
        // `at` cannot throw here.
        EXPECT_FALSE(answer->headers.contains("connection")) << answer->headers.at("connection");
        if (!step.body.empty()) {
            EXPECT_EQ(answer->body, step.body);
        }
    }
    // One accepted connection after twenty requests proves that none of them was served over a new
    // one.
    EXPECT_EQ(sim_->acceptedConnections(), 1u);
    EXPECT_EQ(sim_->openConnections(), 1u);

    ASSERT_TRUE(client->send(request("GET", "/v1/quota", {{"Connection", "close"}})));
    const auto last = client->read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
    // `at` throws for a missing field, so absence is turned into an empty string and fails as a
    // plain mismatch.
    EXPECT_EQ(last->headers.contains("connection") ? last->headers.at("connection") : "", "close");
    EXPECT_TRUE(client->closedWithin(3s)) << "the console closes the connection after its answer";
    // The client can see the close before the console has updated its count, so the count is
    // waited for.
    EXPECT_TRUE(waitUntil([&] { return sim_->openConnections() == 0; }));
}

TEST_F(ConsoleSimConnectionsTest, CountsTellAcceptedHeldAndPeakRequestConnectionsApartFromEventChannels) {
    const auto counts = [&] {
        const auto answer = status();
        EXPECT_EQ(answer["ok"], true);
        return std::vector<std::size_t>{answer["acceptedConnections"], answer["openConnections"],
                                        answer["peakRequestConnections"], answer["eventChannels"]};
    };
    using Counts = std::vector<std::size_t>;  // accepted, open, peak, event channels
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));

    const auto channel = eventChannel();
    // The client may read the 101 before the console has counted the channel; without the wait the
    // counts below could come too early.
    ASSERT_TRUE(waitUntil([&] { return sim_->eventChannelCount() == 1; }));
    EXPECT_EQ(counts(), (Counts{1, 1, 1, 1})) << "a request connection until its upgrade";
    // The peak restarts from the request connections held at this moment. The channel has left
    // that group, so it restarts at 0.
    sim_->resetPeakRequestConnections();
    EXPECT_EQ(sim_->peakRequestConnections(), 0u) << "an event channel is not a request connection";

    auto lan = kept(sim_->lanPort());
    const auto relay = kept(sim_->relayPort(), true);
    // Three accepted and three open include the channel; the peak of 2 is the LAN and relay
    // connections held together.
    EXPECT_EQ(counts(), (Counts{3, 3, 2, 1})) << "both listeners count";

    // Destroying the client closes its end, and the console notices a little later, hence the
    // wait. Accepted stays at 3 because it never counts down.
    lan.reset();
    ASSERT_TRUE(waitUntil([&] { return sim_->openConnections() == 2; }));
    EXPECT_EQ(counts(), (Counts{3, 2, 2, 1})) << "the peak stays when a connection goes";
    // The relay connection is still held, so the peak falls to 1 and not to 0. This goes through
    // the worded command, where the earlier reset called the server directly.
    const auto reset = tools::runSimCommand(*sim_, tools::simCommandFromWords({"reset-peak"}));
    EXPECT_EQ(reset["ok"], true);
    EXPECT_EQ(reset["peakRequestConnections"], 1);
    EXPECT_EQ(counts(), (Counts{3, 2, 1, 1}));
}

TEST_F(ConsoleSimConnectionsTest, ClosingIdleConnectionsClosesOnlyThoseKeptWaitingForARequest) {
    const auto waiting = kept(sim_->lanPort());
    const auto relayWaiting = kept(sim_->relayPort(), true);
    const auto channel = eventChannel();
    const auto fresh = connected(sim_->lanPort());  // yet to send its first request
    // Holds back the answer to the storage request, so that one connection is busy for the rest of
    // the test.
    sim_->state().apply({{"command", "delay"}, {"route", "storage"}, {"milliseconds", -1}});
    const auto serving = connected(sim_->lanPort());
    // The kept connections have already sent requests of their own. With those cleared, a size of
    // 1 can only mean the storage request has arrived.
    sim_->clearRequests();
    ASSERT_TRUE(serving->send(request("GET", "/v1/storage")));
    ASSERT_TRUE(waitUntil([&] { return sim_->requests().size() == 1; })) << "the request is being served";
    // Two kept, one event channel, one yet to send anything and one being served.
    ASSERT_EQ(sim_->openConnections(), 5u);

    // A kept connection waits for its next request once its answer has gone out, which the client may read
    // a moment before: ask until both were closed.
    std::size_t closed = 0;
    // Each round closes what is idle by then, so the two may fall in different rounds, 1 + 1, and
    // the numbers are summed. The loop ends at 2 or more, and the exact check after it catches a
    // connection closed by mistake.
    EXPECT_TRUE(waitUntil([&] {
        const auto answer = tools::runSimCommand(*sim_, tools::simCommandFromWords({"close-idle"}));
        EXPECT_EQ(answer["ok"], true);
        closed += answer["closed"].get<std::size_t>();
        return closed >= 2;
    }));
    EXPECT_EQ(closed, 2u);
    EXPECT_TRUE(waiting->closedWithin(3s));
    EXPECT_TRUE(relayWaiting->closedWithin(3s));
    EXPECT_TRUE(waitUntil([&] { return sim_->openConnections() == 3; }));
    // The three that remain are the channel, the unused connection and the busy one; none counts
    // as idle, so another pass closes nothing.
    EXPECT_EQ(sim_->closeIdleConnections(), 0u);
    EXPECT_EQ(sim_->eventChannelCount(), 1u);

    // An answer here proves that the connection is still usable, which the count of open
    // connections alone would not show.
    ASSERT_TRUE(fresh->send(request("GET", "/v1/quota")));
    const auto answer = fresh->read();
    ASSERT_TRUE(answer) << "a connection yet to send its first request stays open";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(sim_->openConnections(), 3u) << "the request being served keeps its connection";
}

TEST_F(ConsoleSimConnectionsTest, AScriptedFaultFramesItsAnswerAsConsolesThatDoNotKeepConnections) {
    const std::string body = R"({"framed":true})";
    struct Case {
        const char* framing;
        unsigned version;        // of the answer
        std::string connection;  // its Connection field, "" for none
        bool length;             // whether it has a Content-Length
        bool closes;             // whether the console closes the connection after it
    };
    // Versions are written as major and minor digits, 11 for HTTP/1.1. HTTP/1.0 closes by default,
    // so `http10` closes without a Connection field. `untilClose` has no length, so only the end
    // of the connection marks the end of its body.
    const std::vector<Case> cases{
        {"normal", 11, "", true, false},
        {"close", 11, "close", true, true},
        {"http10", 10, "", true, true},
        {"untilClose", 11, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.framing);
        // The count of 1 uses the fault up within its own case, so the next case starts from an
        // unscripted route and a new connection.
        sim_->state().apply({{"command", "fault"},
                             {"route", "quota"},
                             {"status", 200},
                             {"body", body},
                             {"count", 1},
                             {"framing", c.framing}});
        const auto client = connected(sim_->lanPort());
        ASSERT_TRUE(client->send(request("GET", "/v1/quota")));
        const auto answer = client->read();
        ASSERT_TRUE(answer) << "no answer read whole";
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->version, c.version);
        EXPECT_EQ(answer->headers.contains("connection") ? answer->headers.at("connection") : "",
                  c.connection);
        EXPECT_EQ(answer->headers.contains("content-length"), c.length);
        // Chunked framing would also explain a missing length, so it is ruled out for all four
        // cases.
        EXPECT_FALSE(answer->headers.contains("transfer-encoding"));
        EXPECT_EQ(answer->body, body);
        if (c.closes) {
            EXPECT_TRUE(client->closedWithin(3s));
        } else {
            // A second answer on the same connection proves it was kept, and its different body
            // shows that the console is back to its real quota answer.
            ASSERT_TRUE(client->send(request("GET", "/v1/quota")));
            const auto next = client->read();
            ASSERT_TRUE(next) << "the connection is kept";
            EXPECT_EQ(next->status, 200);
            EXPECT_NE(next->body, body) << "the fault was for one request";
        }
    }
}

TEST_F(ConsoleSimConnectionsTest, ADroppingFaultRecordsTheRequestAndClosesWithoutAnyByteOfAnswer) {
    const auto scripted =
        tools::runSimCommand(*sim_, tools::simCommandFromWords({"fault", "item", "200", "1", "{}", "drop"}));
    // A command that was not accepted would leave no fault in place, and the checks below would
    // then fail for a misleading reason.
    ASSERT_EQ(scripted["ok"], true) << scripted.dump();
    const auto hello = tools::SimFileTree::idFor("Docs/hello.txt");
    // The request made by `kept` goes to the quota route, so it does not use up the fault scripted
    // for `item`. The drop therefore hits a connection that has already served an answer.
    const auto client = kept(sim_->lanPort());
    // Leaves the dropped request as the only one recorded, so it can be checked at index 0.
    sim_->clearRequests();
    ASSERT_TRUE(client->send(request("GET", "/v1/items/" + hello)));
    // The expected value is an engaged but empty string, so a result of none fails the check just
    // as any received byte would.
    EXPECT_EQ(client->receivedUntilClosed(), std::optional<std::string>("")) << "closed without an answer";
    const auto recorded = sim_->requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].target, "/v1/items/" + hello);

    // The first connection is gone, so the request is repeated on a new one, where the route
    // answers normally.
    const auto again = kept(sim_->lanPort());
    ASSERT_TRUE(again->send(request("GET", "/v1/items/" + hello)));
    const auto answer = again->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << "the fault was for one request";
}

}  // namespace
}  // namespace quarn::testing
