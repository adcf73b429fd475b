/*
 * Checks how the client's event channel delivers console events, reports drops and is
 * re-established. The first set of tests talks to the simulator directly; the keep-alive set goes
 * through `FreezableRelay`, which can stop passing bytes without closing a connection. Retry and
 * keep-alive timers follow a virtual clock that the tests move on in steps, while the client's
 * threads need real time to react, so each step is followed by a wait. Both fixtures start with
 * one open channel and one reported reconnect, and later counts build on that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "console_client_fixture.hpp"
#include "support/test_files.hpp"

namespace quarn::testing {
namespace {

using common::ConsoleConnectionState;
using namespace std::chrono_literals;

// Starts each test with a connected console. The reconnect reported by the first connect is
// already counted, so a channel that comes back after a drop is reconnect number two.
class ConsoleClientEventsTest : public ConsoleClientTest {
  protected:
    void SetUp() override {
        ConsoleClientTest::SetUp();
        connect();
        // Waits for both sides: the simulator has to see the channel before a test can push events
        // or drop it, and the first reconnect has to be recorded so that it can't be mistaken for
        // a later one.
        ASSERT_TRUE(waitFor([&] { return sim_->eventChannelCount() == 1 && reconnects().size() == 1; }));
    }

    std::vector<std::string> messageTypes() const {
        std::vector<std::string> types;
        for (const auto& event : events()) {
            types.push_back(event.messageType);
        }
        return types;
    }
};

// Events arrive in sending order on the thread named by `eventThreadId()`, never on the caller's.
// The payload reaches the handler as JSON text, so it is parsed before it is compared.
TEST_F(ConsoleClientEventsTest, ConsoleEventsReachTheHandlersOnTheClientsOwnThread) {
    sim_->pushEvent("STORAGE_POOL_UPDATED", "storage", {{"pool", 1}});
    sim_->pushEvent("CLOCK_SKEW", "time", nlohmann::json::object());
    ASSERT_TRUE(waitFor([&] { return events().size() == 2; }));
    const auto first = events()[0];
    EXPECT_EQ(first.consoleId, kConsoleId);
    EXPECT_EQ(first.messageType, "STORAGE_POOL_UPDATED");
    EXPECT_EQ(first.eventType, "storage");
    EXPECT_EQ(nlohmann::json::parse(first.payload), (nlohmann::json{{"pool", 1}}));
    EXPECT_EQ(first.thread, client_->eventThreadId());
    EXPECT_NE(first.thread, std::this_thread::get_id());
    EXPECT_EQ(events()[1].messageType, "CLOCK_SKEW") << "in the order the console sent them";

    // After the recording handler is removed, nothing may add to the two events. The handler added
    // later records nothing itself. An absence can't be waited for, so the check gives stray
    // events 200 ms to appear.
    client_->removeEventHandler("test");
    sim_->pushEvent("BE_UNREACHABLE", "", nlohmann::json::object());
    sim_->pushEvent("BE_RECOVERED", "", nlohmann::json::object());
    client_->addEventHandler("late", [](auto&&...) {});
    EXPECT_FALSE(waitFor([&] { return events().size() > 2; }, 200ms));
}

// The simulator still accepts channels, so the attempt made right after the drop succeeds.
// Handlers hear of an outage only when that attempt fails, as in the next test.
TEST_F(ConsoleClientEventsTest, ADropThatIsMendedAtOnceIsOnlyAReconnect) {
    sim_->dropEventChannels();
    ASSERT_TRUE(waitFor([&] { return reconnects().size() == 2; }));
    EXPECT_TRUE(events().empty()) << "no CONSOLE_OFFLINE when the channel came back at once";
    EXPECT_TRUE(waitFor([&] { return sim_->eventChannelCount() == 1; }));
    sim_->pushEvent("BE_RECOVERED", "", nlohmann::json::object());
    EXPECT_TRUE(waitFor([&] { return events().size() == 1; })) << "events flow on the new channel";
}

TEST_F(ConsoleClientEventsTest, AChannelThatCannotBeReestablishedReportsOfflineThenOnline) {
    // The refusal has to be in place before the drop. In the other order, the immediate attempt
    // could succeed and no `CONSOLE_OFFLINE` would be sent.
    sim_->state().apply({{"command", "refuseEvents"}, {"enabled", true}});
    sim_->dropEventChannels();
    ASSERT_TRUE(waitFor([&] { return events().size() == 1; }));
    EXPECT_EQ(messageTypes(), std::vector<std::string>{"CONSOLE_OFFLINE"});
    EXPECT_EQ(events()[0].consoleId, kConsoleId);
    EXPECT_EQ(events()[0].thread, client_->eventThreadId());
    EXPECT_EQ(client_->getConnectionState(kConsoleId), ConsoleConnectionState::offline);
    EXPECT_EQ(client_->connectedConsoles().size(), 1u) << "the console stays held while offline";

    // Refused attempts are recorded too. Four requests are the first channel, the attempt at once
    // and two timed retries.
    EXPECT_TRUE(advanceUntil([&] { return requestsTo("/v1/events").size() >= 4; }, 1s, 10))
        << "it keeps trying";
    // Further failed retries don't repeat `CONSOLE_OFFLINE`; it is sent once for the whole outage.
    EXPECT_EQ(messageTypes().size(), 1u);
    sim_->state().apply({{"command", "refuseEvents"}, {"enabled", false}});
    // The next attempt comes only when its retry timer fires, so virtual time is moved on by up to
    // 40 seconds, one second at a time.
    EXPECT_TRUE(advanceUntil([&] { return events().size() == 2; }, 1s, 40));
    EXPECT_EQ(messageTypes(), (std::vector<std::string>{"CONSOLE_OFFLINE", "CONSOLE_ONLINE"}));
    EXPECT_EQ(client_->getConnectionState(kConsoleId), ConsoleConnectionState::remote);
    EXPECT_TRUE(waitFor([&] { return reconnects().size() == 2; }))
        << "onConsoleReconnected after the channel is back";
}

// A disconnect closes the channel for good: no event, no offline report and no reconnect may
// follow. The reconnect count stays at the one from `SetUp`.
TEST_F(ConsoleClientEventsTest, ADisconnectedConsoleSendsNoMoreEvents) {
    run(client_->disconnect(kConsoleId));
    ASSERT_TRUE(waitFor([&] { return sim_->eventChannelCount() == 0; }));
    sim_->pushEvent("CLOCK_SKEW", "", nlohmann::json::object());
    EXPECT_FALSE(waitFor([&] { return !events().empty(); }, 200ms));
    EXPECT_EQ(reconnects().size(), 1u) << "a deliberate disconnect is no drop";
}

// A TCP relay on loopback between the client and the console that can stop passing bytes while holding
// every connection open: a console that falls silent without closing anything.
class FreezableRelay {
  public:
    // The first accept is queued before the thread starts; otherwise `io_.run()` would find no
    // work and return at once. The thread starts in the body, when all members are built.
    explicit FreezableRelay(std::uint16_t target) : target_(target) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // The thread has to be joined before the members go, because its handlers use `links_` and the
    // sockets. `stop()` makes `run()` return even though an accept is still pending.
    ~FreezableRelay() {
        io_.stop();
        thread_.join();
    }
    FreezableRelay(const FreezableRelay&) = delete;
    FreezableRelay& operator=(const FreezableRelay&) = delete;

    std::string url() const {
        return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    // From now on no byte passes, in either direction, on any connection, old or new.
    void freeze() { frozen_ = true; }

  private:
    using Tcp = asio::ip::tcp;
    // The two sockets of one relayed connection: `client` is the accepted side, and `console` is
    // still unconnected until `accept()` dials the target.
    struct Link {
        explicit Link(asio::io_context& io, Tcp::socket client) : client(std::move(client)), console(io) {}
        Tcp::socket client;
        Tcp::socket console;
    };

    // Takes one connection, then calls itself for the next, so connections are also accepted after
    // a freeze. An accept error ends the chain.
    void accept() {
        acceptor_.async_accept([this](const boost::system::error_code& error, Tcp::socket socket) {
            if (error) {
                return;
            }
            auto link = std::make_shared<Link>(io_, std::move(socket));
            // Keeps the sockets open after a freeze. The handlers then return and let go of their
            // `link`; without this copy the sockets would be destroyed and closed, and the client
            // would see a drop instead of silence.
            links_.push_back(link);
            link->console.async_connect({asio::ip::address_v4::loopback(), target_},
                                        [this, link](const boost::system::error_code& failed) {
                                            if (!failed) {
                                                pass(link, link->client, link->console);
                                                pass(link, link->console, link->client);
                                            }
                                        });
            accept();
        });
    }

    // Copies one direction: read up to 16384 bytes, write them all, then start over. The next read
    // starts only after the write is done, so a buffer is never overwritten while in use; 20000
    // bytes take at least two rounds. `from` and `to` are references into the link, which the
    // captured `link` keeps alive.
    void pass(const std::shared_ptr<Link>& link, Tcp::socket& from, Tcp::socket& to) {
        auto buffer = std::make_shared<std::array<char, 16384>>();
        from.async_read_some(
            asio::buffer(*buffer),
            [this, link, buffer, &from, &to](const boost::system::error_code& error, std::size_t size) {
                // Tested before the error, so after a freeze not even a close is passed on. Bytes
                // already read are discarded, and no new read is started.
                if (frozen_) {
                    return;
                }
                // An end of stream or a failure on one side closes the other. That also ends the
                // pending read of the opposite direction, which then closes this side in turn.
                if (error) {
                    boost::system::error_code ignored;
                    to.close(ignored);
                    return;
                }
                asio::async_write(
                    to, asio::buffer(*buffer, size),
                    [this, link, buffer, &from, &to](const boost::system::error_code& failed, std::size_t) {
                        if (!failed) {
                            pass(link, from, to);
                        }
                    });
            });
    }

    const std::uint16_t target_;
    // Declared before the acceptor and the links, so it is destroyed after them: sockets mustn't
    // outlive their `io_context`.
    asio::io_context io_;
    // Port 0 lets the system pick a free port, which `url()` reads back.
    Tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
    std::vector<std::shared_ptr<Link>> links_;  // on the relay's thread
    // Set on the test's thread and read on the relay's, hence atomic.
    std::atomic<bool> frozen_{false};
    std::thread thread_;
};

// With keep-alive pings, the console reached through a relay that can fall silent.
class ConsoleClientKeepAliveTest : public ConsoleClientTest {
  protected:
    static constexpr auto kKeepAlive = 5s;
    // Used as both the first and the longest retry delay, so the delay stays at 30 s, which is six
    // keep-alive intervals.
    static constexpr auto kRetry = 30s;

    void SetUp() override {
        ConsoleClientTest::SetUp();
        // The base class has already made a client that dials the simulator directly. The URL is
        // changed first and the client made again, so that its connections run through the relay.
        environment_.settings.remoteRelayUrl = relay_.url();
        auto options = testOptions();
        options.keepAliveInterval = kKeepAlive;
        options.firstRetryDelay = kRetry;
        options.maxRetryDelay = kRetry;
        makeClient(options);
        connect();
        ASSERT_TRUE(waitFor([&] { return sim_->eventChannelCount() == 1 && reconnects().size() == 1; }));
    }

    // Moves virtual time on by `intervals` keep-alive intervals, one at a time, each once the channel's
    // timers are set again.
    void advanceKeepAlives(int intervals) {
        for (int i = 0; i < intervals; ++i) {
            // One jump over several intervals could skip past timers that are only set once the
            // previous one has fired. So the number of pending timers is noted, time moves one
            // interval, and the loop waits up to 200 ms for that number to be reached again.
            const auto pending = clock_.timers().pendingCount();
            clock_.advance(kKeepAlive);
            clock_.runUntil([&] { return clock_.timers().pendingCount() >= pending; }, 200ms);
        }
    }

    std::size_t linesWith(const std::string& text) {
        // Flushed first, so that lines still held by the logger are counted as well.
        common::QuarnLog::flush();
        const auto lines = logLinesWithoutTimestamps(environment_.folders.stateDir() / "orvex-quarn.log");
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    // Can use `sim_` because the base class constructor has already started it. The relay is also
    // destroyed before the base class, while the client and simulator still exist.
    FreezableRelay relay_{sim_->relayPort()};
};

TEST_F(ConsoleClientKeepAliveTest, ADropIsLoggedOnceThenOnlyTheAttemptsToReestablishIt) {
    sim_->state().apply({{"command", "refuseEvents"}, {"enabled", true}});
    sim_->dropEventChannels();
    ASSERT_TRUE(waitFor([&] { return events().size() == 1; })) << "CONSOLE_OFFLINE";
    ASSERT_EQ(requestsTo("/v1/events").size(), 2u) << "the first channel and the attempt at once";

    // Eight steps of 5 s cover up to 40 s, enough to pass the 30 s retry delay.
    ASSERT_TRUE(advanceUntil([&] { return requestsTo("/v1/events").size() == 3; }, kKeepAlive, 8))
        << "the retry";
    // One line for the attempt made at once and one for the retry. The drop itself is logged
    // separately and only once.
    ASSERT_TRUE(waitFor([&] { return linesWith("Console event channel not re-established") == 2; }));

    EXPECT_EQ(linesWith("Console event channel dropped"), 1u);
    EXPECT_EQ(linesWith("Console event channel silent"), 0u) << "nothing was open to fall silent";
}

TEST_F(ConsoleClientKeepAliveTest, ASilentChannelIsClosedWithOneLineThenOnlyTheAttemptsToReestablishIt) {
    relay_.freeze();
    // Two unanswered pings, the close, then an attempt that the frozen relay holds until its time limit.
    ASSERT_TRUE(advanceUntil([&] { return linesWith("Console event channel not re-established") == 1; },
                             kKeepAlive, 12));
    ASSERT_TRUE(waitFor([&] { return events().size() == 1; })) << "CONSOLE_OFFLINE";
    // Six intervals of 5 s make up the 30 s retry delay. The counts below then show that a held
    // attempt doesn't log a second silence.
    advanceKeepAlives(6);  // on to the retry, which the relay holds too

    EXPECT_EQ(linesWith("Console event channel silent — closing it"), 1u);
    EXPECT_EQ(linesWith("Console event channel dropped"), 0u) << "the close is the silence's, logged as such";
}

}  // namespace
}  // namespace quarn::testing
