#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "core/quarn_app_controller.hpp"
#include "lan/lan_transport_manager.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

const std::string kLanConsole = "console-1";
const std::string kLanCandidate = "https://127.0.0.1:5001";

// The controller's LAN wiring: the manager it makes, the hooks it installs on the console client.
class ControllerLanTest : public testing::AppHarness {
  protected:
    ControllerLanTest() {
        common::OrvexConsoleCredential credential;
        credential.consoleID = kLanConsole;
        credential.token = "t";
        credential.quarnFeature = true;
        credential.sourceURL = kLanCandidate;
        credential.lanToken = common::LANUserToken{"lan-user", "lan-secret"};
        common::OVXKeychainRepository(environment_).write({credential}, std::nullopt);
        // The first pass stays in its dial: only the calls below move the LAN transport.
        service_->script("connect",
                         testing::ScriptedOutcome::answering(testing::jsonResponse(200)).after(24h));
        clock_.loop().post([this] { controller_->start(); });
        clock_.runUntilIdle();
    }

    void setTargets(std::vector<LanTransportManager::Target> targets) {
        runOnMain(controller_->lanTransportManager->setTargets(std::move(targets)));
    }

    // Waits, without running the main loop, for `condition` to hold; at most `limit` of real time.
    static bool holdsWithoutMainLoop(const std::function<bool()>& condition,
                                     std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
};

// The console client reports a reconnect or a 401 from its own threads. The report waits for a turn of the
// main loop, and from there the manager handles it on its strand, without needing the main loop again.
TEST_F(ControllerLanTest, TheClientsReconnectAnd401ReportsReachTheManagerThroughTheMainLoopThenItsStrand) {
    setTargets({{kLanConsole, {kLanCandidate}}});
    ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("enableLan") == 1; }));
    ASSERT_TRUE(clock_.runUntil([&] { return logCount("[LAN] State: ") == 1; }));

    struct Case {
        const char* report;
        std::function<void(const std::string&)> hook;
        std::string managerLine;  // written on the manager's strand as it handles the report
    };
    // The reconnect first: it keeps the console on LAN, where the 401 finds it.
    const std::vector<Case> cases{
        {"a reconnect", service_->onConsoleReconnected,
         "[LAN] State: LAN · HTTP (https://127.0.0.1:5001) — dialed with LAN HTTP"},
        {"a 401 on LAN", service_->onLanUnauthorized,
         "[LAN] HTTP 401 on LAN — the console rejected the LAN credential"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.hook) << c.report;
        std::thread([&] { c.hook(kLanConsole); }).join();
        EXPECT_FALSE(holdsWithoutMainLoop([&] { return logCount(c.managerLine) > 0; }, 150ms))
            << c.report << " reached the manager while the main loop was held";
        // One turn of the main loop hands the report on; the manager then runs with the main loop held.
        clock_.runUntilIdle();
        EXPECT_TRUE(holdsWithoutMainLoop([&] { return logCount(c.managerLine) == 1; }, 2000ms))
            << c.report << " did not reach the manager on its strand";
    }
    EXPECT_TRUE(clock_.runUntil([&] { return service_->callCount("disableLan") == 1; }));
}

TEST_F(ControllerLanTest, ARejectedLanCredentialIsRetriedAfterFifteenMinutesEvenWithTheWallClockSetBack) {
    setTargets({{kLanConsole, {kLanCandidate}}});
    ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("enableLan") == 1; }));
    ASSERT_TRUE(clock_.runUntil([&] { return logCount("[LAN] State: ") == 1; }));

    // A 401 over LAN, reported from the client's own thread: it reaches the manager through the main loop.
    service_->onLanUnauthorized(kLanConsole);
    ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("disableLan") == 1; }));
    EXPECT_EQ(logCount("[LAN] HTTP 401 on LAN — the console rejected the LAN credential"), 1);

    // The user sets the clock back an hour (as after a clock-skew alert); fifteen minutes pass.
    clock_.wallClock().advance(-1h);
    clock_.advance(14min);
    pathMonitor_->deliver();
    EXPECT_FALSE(clock_.runUntil([&] { return service_->callCount("enableLan") == 2; }, 100ms))
        << "blocked before the cooldown is over";
    clock_.advance(1min);
    pathMonitor_->deliver();
    EXPECT_TRUE(clock_.runUntil([&] { return service_->callCount("enableLan") == 2; }));
    EXPECT_EQ(logCount("[LAN] Retrying the LAN credential the console rejected 15 min ago"), 1);
}

}  // namespace
}  // namespace quarn
