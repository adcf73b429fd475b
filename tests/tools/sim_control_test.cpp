#include "sim_control.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "console_sim_server.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::tools {
namespace {

TEST(SimControlWordsTest, CommandLineWordsBecomeCommands) {
    struct Case {
        std::vector<std::string> words;
        nlohmann::json command;
    };
    const std::vector<Case> cases{
        {{"event", "CLOCK_SKEW"}, {{"command", "event"}, {"messageType", "CLOCK_SKEW"}, {"eventType", ""}}},
        {{"event", "STORAGE_POOL_UPDATED", "storage", R"({"pool":2})"},
         {{"command", "event"},
          {"messageType", "STORAGE_POOL_UPDATED"},
          {"eventType", "storage"},
          {"payload", {{"pool", 2}}}}},
        {{"admin", "off"}, {{"command", "admin"}, {"enabled", false}}},
        {{"settings", "absent"}, {{"command", "settings"}, {"mode", "absent"}}},
        {{"file-api", "disabled"}, {{"command", "fileApi"}, {"mode", "disabled"}}},
        {{"not-ready", "2"}, {{"command", "notReady"}, {"count", 2}}},
        {{"fault", "root", "404", "1", "{}"},
         {{"command", "fault"}, {"route", "root"}, {"status", 404}, {"count", 1}, {"body", "{}"}}},
        {{"delay", "changes", "-1"}, {{"command", "delay"}, {"route", "changes"}, {"milliseconds", -1}}},
        {{"stall-content", "4096"}, {{"command", "stallContent"}, {"afterBytes", 4096}}},
        {{"drop-events"}, {{"command", "dropEvents"}}},
        {{"refuse-events", "on"}, {{"command", "refuseEvents"}, {"enabled", true}}},
        {{"relay", "down"}, {{"command", "relay"}, {"down", true}}},
        {{"share-links", "off"}, {{"command", "shareLinks"}, {"enabled", false}}},
        {{"storage", "missing"}, {{"command", "storage"}, {"missing", true}}},
        {{"quota", "Photos", "100"}, {{"command", "quota"}, {"quarn", "Photos"}, {"limit", 100}}},
        {{"json", R"({"command":"clearFaults"})"}, {{"command", "clearFaults"}}},
        {{"clock-offset", "-12.5"}, {{"command", "clockOffset"}, {"seconds", -12.5}}},
        {{"clock-offset", "400"}, {{"command", "clockOffset"}, {"seconds", 400.0}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(simCommandFromWords(c.words), c.command) << c.words[0];
    }
    for (const auto& bad : std::vector<std::vector<std::string>>{{},
                                                                 {"admin"},
                                                                 {"admin", "maybe"},
                                                                 {"not-ready", "x"},
                                                                 {"reboot"},
                                                                 {"relay", "sideways"},
                                                                 {"clock-offset"},
                                                                 {"clock-offset", "12s"},
                                                                 {"clock-offset", "nan"},
                                                                 {"clock-offset", "inf"}}) {
        EXPECT_THROW(simCommandFromWords(bad), std::invalid_argument) << (bad.empty() ? "" : bad[0]);
    }
}

class SimControlTest : public ::testing::Test {
  protected:
    SimControlTest() {
        std::filesystem::create_directories(folder_.root() / "tree" / "Docs");
        ConsoleSimConfig config;
        config.root = folder_.root() / "tree";
        config.certificates = SimCertificates::generate(config.consoleId);
        console_ = std::make_unique<ConsoleSimServer>(std::move(config));
    }

    testing::TempXdgEnvironment folder_;
    std::unique_ptr<ConsoleSimServer> console_;
};

TEST_F(SimControlTest, TheControlSocketCarriesCommandsToTheRunningConsole) {
    const auto socket = folder_.root() / "control.sock";
    SimControlServer control(*console_, socket);

    const auto status = sendSimCommand(socket, simCommandFromWords({"status"}));
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["lanPort"], console_->lanPort());
    EXPECT_EQ(status["eventChannels"], 0);

    EXPECT_EQ(sendSimCommand(socket, simCommandFromWords({"admin", "off"}))["ok"], true);
    EXPECT_FALSE(console_->state().adminEnabled());
    EXPECT_EQ(sendSimCommand(socket, simCommandFromWords({"event", "CLOCK_SKEW"}))["delivered"], 0);

    const auto refused = sendSimCommand(socket, {{"command", "fault"}, {"route", "root"}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("status"), std::string::npos);
}

TEST_F(SimControlTest, AnUnreachableConsoleIsAnErrorOfTheCommand) {
    EXPECT_THROW(sendSimCommand(folder_.root() / "nobody.sock", {{"command", "status"}}), std::runtime_error);
}

}  // namespace
}  // namespace quarn::tools
