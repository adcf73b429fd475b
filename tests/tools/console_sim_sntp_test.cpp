#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/network/clock_skew_detector.hpp"
#include "console_sim_server.hpp"
#include "runtime/task.hpp"
#include "sim_control.hpp"
#include "sim_sntp_server.hpp"
#include "support/environment_fixture.hpp"

namespace quarn::tools {
namespace {

using namespace std::chrono_literals;

constexpr double kPrecision = 1e-3;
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
        environment_.settings.timeServers = {console_->sntpAddress()};
    }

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

    std::uint16_t freed = 0;
    {
        const SimSntpServer probe(runtime::SystemWallClock::instance());
        freed = probe.port();
    }
    const SimSntpServer given(runtime::SystemWallClock::instance(), freed);
    EXPECT_EQ(given.port(), freed);
    EXPECT_EQ(given.address(), "127.0.0.1:" + std::to_string(freed));
}

}  // namespace
}  // namespace quarn::tools
