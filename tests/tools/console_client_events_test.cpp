#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "console_client_fixture.hpp"
#include "support/test_files.hpp"

namespace quarn::testing {
namespace {

using common::ConsoleConnectionState;
using namespace std::chrono_literals;

class ConsoleClientEventsTest : public ConsoleClientTest {
  protected:
    void SetUp() override {
        ConsoleClientTest::SetUp();
        connect();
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

    client_->removeEventHandler("test");
    sim_->pushEvent("BE_UNREACHABLE", "", nlohmann::json::object());
    sim_->pushEvent("BE_RECOVERED", "", nlohmann::json::object());
    client_->addEventHandler("late", [](auto&&...) {});
    EXPECT_FALSE(waitFor([&] { return events().size() > 2; }, 200ms));
}

TEST_F(ConsoleClientEventsTest, ADropThatIsMendedAtOnceIsOnlyAReconnect) {
    sim_->dropEventChannels();
    ASSERT_TRUE(waitFor([&] { return reconnects().size() == 2; }));
    EXPECT_TRUE(events().empty()) << "no CONSOLE_OFFLINE when the channel came back at once";
    EXPECT_TRUE(waitFor([&] { return sim_->eventChannelCount() == 1; }));
    sim_->pushEvent("BE_RECOVERED", "", nlohmann::json::object());
    EXPECT_TRUE(waitFor([&] { return events().size() == 1; })) << "events flow on the new channel";
}

TEST_F(ConsoleClientEventsTest, AChannelThatCannotBeReestablishedReportsOfflineThenOnline) {
    sim_->state().apply({{"command", "refuseEvents"}, {"enabled", true}});
    sim_->dropEventChannels();
    ASSERT_TRUE(waitFor([&] { return events().size() == 1; }));
    EXPECT_EQ(messageTypes(), std::vector<std::string>{"CONSOLE_OFFLINE"});
    EXPECT_EQ(events()[0].consoleId, kConsoleId);
    EXPECT_EQ(events()[0].thread, client_->eventThreadId());
    EXPECT_EQ(client_->getConnectionState(kConsoleId), ConsoleConnectionState::offline);
    EXPECT_EQ(client_->connectedConsoles().size(), 1u) << "the console stays held while offline";

    EXPECT_TRUE(advanceUntil([&] { return requestsTo("/v1/events").size() >= 4; }, 1s, 10))
        << "it keeps trying";
    EXPECT_EQ(messageTypes().size(), 1u);
    sim_->state().apply({{"command", "refuseEvents"}, {"enabled", false}});
    EXPECT_TRUE(advanceUntil([&] { return events().size() == 2; }, 1s, 40));
    EXPECT_EQ(messageTypes(), (std::vector<std::string>{"CONSOLE_OFFLINE", "CONSOLE_ONLINE"}));
    EXPECT_EQ(client_->getConnectionState(kConsoleId), ConsoleConnectionState::remote);
    EXPECT_TRUE(waitFor([&] { return reconnects().size() == 2; }))
        << "onConsoleReconnected after the channel is back";
}

TEST_F(ConsoleClientEventsTest, ADisconnectedConsoleSendsNoMoreEvents) {
    run(client_->disconnect(kConsoleId));
    ASSERT_TRUE(waitFor([&] { return sim_->eventChannelCount() == 0; }));
    sim_->pushEvent("CLOCK_SKEW", "", nlohmann::json::object());
    EXPECT_FALSE(waitFor([&] { return !events().empty(); }, 200ms));
    EXPECT_EQ(reconnects().size(), 1u) << "a deliberate disconnect is no drop";
}

// With keep-alive pings, after a drop that is not mended at once.
class ConsoleClientDroppedChannelTest : public ConsoleClientTest {
  protected:
    static constexpr auto kKeepAlive = 5s;
    static constexpr auto kRetry = 30s;

    void SetUp() override {
        ConsoleClientTest::SetUp();
        auto options = testOptions();
        options.keepAliveInterval = kKeepAlive;
        options.firstRetryDelay = kRetry;
        options.maxRetryDelay = kRetry;
        makeClient(options);
        connect();
        ASSERT_TRUE(waitFor([&] { return sim_->eventChannelCount() == 1 && reconnects().size() == 1; }));
    }

    // Moves virtual time on by one keep-alive interval, once the channel's timers are set again.
    void nextKeepAlive() {
        const auto pending = clock_.timers().pendingCount();
        clock_.advance(kKeepAlive);
        clock_.runUntil([&] { return clock_.timers().pendingCount() >= pending; }, 1000ms);
    }

    std::size_t linesWith(const std::string& text) {
        common::QuarnLog::flush();
        const auto lines = logLinesWithoutTimestamps(environment_.folders.stateDir() / "orvex-quarn.log");
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
};

TEST_F(ConsoleClientDroppedChannelTest, ADropIsLoggedOnceThenOnlyTheAttemptsToReestablishIt) {
    sim_->state().apply({{"command", "refuseEvents"}, {"enabled", true}});
    sim_->dropEventChannels();
    ASSERT_TRUE(waitFor([&] { return events().size() == 1; })) << "CONSOLE_OFFLINE";
    ASSERT_EQ(requestsTo("/v1/events").size(), 2u) << "the first channel and the attempt at once";

    for (auto waited = 0s; waited < kRetry; waited += kKeepAlive) {
        nextKeepAlive();
    }
    ASSERT_TRUE(waitFor([&] { return requestsTo("/v1/events").size() == 3; })) << "the retry";
    ASSERT_TRUE(waitFor([&] { return linesWith("Console event channel not re-established") == 2; }));

    EXPECT_EQ(linesWith("Console event channel dropped"), 1u);
    EXPECT_EQ(linesWith("Console event channel silent"), 0u) << "nothing was open to fall silent";
}

}  // namespace
}  // namespace quarn::testing
