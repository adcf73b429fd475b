/*
 * Checks two rules of SimConsoleState without a server around it: a file has at most one share
 * link, even when creates race, and a fault command is taken whole or refused whole. Links are
 * made with addLink, which gives an empty result when the file has one already. Faults go in
 * through apply and come out through takeFault.
 */
#include "sim_console_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarn::tools {
namespace {

TEST(SimConsoleStateLinksTest, CreatesAtOnceForOneFileAddOneLink) {
    SimConsoleState state;
    constexpr int kCreates = 8;
    // Holds the threads until all eight have arrived, so that they reach the first file together
    // and the race is likely.
    std::latch start(kCreates);
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreates; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < 50; ++round) {
                // Eight threads try each of 50 files: 400 calls, of which 50 may succeed.
                if (state.addLink("file-" + std::to_string(round), nlohmann::json::object())) {
                    ++added;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(added.load(), 50) << "one link per file, however many creates raced";
    for (int round = 0; round < 50; ++round) {
        EXPECT_EQ(state.linksOf("file-" + std::to_string(round)).size(), 1u);
    }
}

TEST(SimConsoleStateLinksTest, AFileWithALinkGetsNoSecondUntilItIsRemoved) {
    SimConsoleState state;
    const auto first = state.addLink("f", {{"password", "pw"}, {"accessLimit", 3}});
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->hasPassword);
    EXPECT_EQ(first->accessLimit, 3);
    EXPECT_FALSE(state.addLink("f", nlohmann::json::object()));
    EXPECT_TRUE(state.addLink("g", nlohmann::json::object())) << "another file is another link";
    // Removal goes by the link's id, not by the file's, and frees the file for a new link.
    EXPECT_TRUE(state.removeLink(first->id));
    EXPECT_TRUE(state.addLink("f", nlohmann::json::object()));
}

TEST(SimConsoleStateFaultsTest, AFaultTakesTheFramingItNames) {
    struct Case {
        nlohmann::json framing;           // null: not given
        std::optional<SimFraming> taken;  // none: the command is refused
    };
    // Names must match exactly: "Close" and "until-close" are refused, as is a number. A command
    // without a framing gives the normal one.
    const std::vector<Case> cases{
        {nullptr, SimFraming::normal},
        {"normal", SimFraming::normal},
        {"close", SimFraming::close},
        {"http10", SimFraming::http10},
        {"untilClose", SimFraming::untilClose},
        {"drop", SimFraming::drop},
        {"until-close", std::nullopt},
        {"Close", std::nullopt},
        {1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.framing.dump());
        SimConsoleState state;
        nlohmann::json command{{"command", "fault"}, {"route", "root"}, {"status", 200}};
        // Null stands for leaving the key out, so it is not written into the command.
        if (!c.framing.is_null()) {
            command["framing"] = c.framing;
        }
        if (!c.taken) {
            EXPECT_THROW(state.apply(command), std::invalid_argument);
            // A refused command must leave nothing behind that a later request to the route would
            // pick up.
            EXPECT_FALSE(state.takeFault("root"));
            continue;
        }
        state.apply(command);
        const auto fault = state.takeFault("root");
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->framing, *c.taken);
    }
}

}  // namespace
}  // namespace quarn::tools
