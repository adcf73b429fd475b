/*
 * Tests the way a command takes from the words of a command line to the running console and back.
 * simCommandFromWords turns words into a JSON object, sendSimCommand carries it over a Unix
 * socket, and SimControlServer applies it to the ConsoleSimServer and sends a JSON answer with
 * "ok". RawControlClient speaks to the same socket by hand, so that a test can leave a command
 * unfinished. The server holds a reference to the console and is therefore a local of each test,
 * gone before the fixture's console is.
 */
#include "sim_control.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console_sim_server.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::tools {
namespace {

TEST(SimControlWordsTest, CommandLineWordsBecomeCommands) {
    struct Case {
        std::vector<std::string> words;
        nlohmann::json command;
    };
    // Words that are left out differ by command: an event without a type gets an empty eventType
    // and no payload, while a fault without a framing has no such key. An event's payload is
    // parsed into JSON, but a fault's body stays a string, because it is sent as it stands. The
    // json command passes its object through unchanged.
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
        {{"fault", "item", "200", "1", "{}", "untilClose"},
         {{"command", "fault"},
          {"route", "item"},
          {"status", 200},
          {"count", 1},
          {"body", "{}"},
          {"framing", "untilClose"}}},
        {{"close-idle"}, {{"command", "closeIdle"}}},
        {{"reset-peak"}, {{"command", "resetPeak"}}},
        {{"requests", "/v1/quota"}, {{"command", "requests"}, {"prefix", "/v1/quota"}}},
        {{"delay", "changes", "-1"}, {{"command", "delay"}, {"route", "changes"}, {"milliseconds", -1}}},
        {{"stall-content", "4096"}, {{"command", "stallContent"}, {"afterBytes", 4096}}},
        {{"drop-events"}, {{"command", "dropEvents"}}},
        {{"refuse-events", "on"}, {{"command", "refuseEvents"}, {"enabled", true}}},
        {{"relay", "down"}, {{"command", "relay"}, {"down", true}}},
        {{"share-links", "off"}, {{"command", "shareLinks"}, {"enabled", false}}},
        {{"storage", "missing"}, {{"command", "storage"}, {"missing", true}}},
        {{"quota", "Photos", "100"}, {{"command", "quota"}, {"quarn", "Photos"}, {"limit", 100}}},
        {{"refuse-uploads", "on"}, {{"command", "refuseUploads"}, {"enabled", true}}},
        {{"refuse-uploads", "off"}, {{"command", "refuseUploads"}, {"enabled", false}}},
        {{"json", R"({"command":"clearFaults"})"}, {{"command", "clearFaults"}}},
        {{"clock-offset", "-12.5"}, {{"command", "clockOffset"}, {"seconds", -12.5}}},
        {{"clock-offset", "400"}, {{"command", "clockOffset"}, {"seconds", 400.0}}},
        {{"lan-credential", "lan-user", "lan-secret"},
         {{"command", "lanCredential"}, {"user", "lan-user"}, {"token", "lan-secret"}}},
    };
    for (const auto& c : cases) {
        // The comparison is by numeric value, so 400 and 400.0 count as equal here whichever
        // number type the parser chose.
        EXPECT_EQ(simCommandFromWords(c.words), c.command) << c.words[0];
    }
    // Covers missing words, unknown words and numbers that do not parse. "12s" must fail although
    // it starts with a number, and "nan" and "inf" must fail although common number parsers accept
    // them.
    for (const auto& bad : std::vector<std::vector<std::string>>{{},
                                                                 {"admin"},
                                                                 {"admin", "maybe"},
                                                                 {"not-ready", "x"},
                                                                 {"reboot"},
                                                                 {"relay", "sideways"},
                                                                 {"clock-offset"},
                                                                 {"clock-offset", "12s"},
                                                                 {"clock-offset", "nan"},
                                                                 {"clock-offset", "inf"},
                                                                 {"lan-credential", "lan-user"},
                                                                 {"requests"}}) {
        // The first entry has no words at all, so its name cannot be taken from bad[0].
        EXPECT_THROW(simCommandFromWords(bad), std::invalid_argument) << (bad.empty() ? "" : bad[0]);
    }
}

// A console over a small folder tree, without a control server: each test starts its own, since
// they differ in the time a connection may take.
class SimControlTest : public ::testing::Test {
  protected:
    SimControlTest() {
        std::filesystem::create_directories(folder_.root() / "tree" / "Docs");
        ConsoleSimConfig config;
        config.root = folder_.root() / "tree";
        // Made before the config is moved into the server, and for the config's own console id, so
        // that the two agree.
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
    // Nothing has called the console's API yet, and the control commands themselves must not be
    // counted as requests.
    EXPECT_EQ(sendSimCommand(socket, simCommandFromWords({"requests", "/v1/"}))["count"], 0);

    EXPECT_EQ(sendSimCommand(socket, simCommandFromWords({"admin", "off"}))["ok"], true);
    // Read from the console itself, which shows that the command took effect there and was not
    // merely acknowledged.
    EXPECT_FALSE(console_->state().adminEnabled());
    // Without an open event channel the event has no receiver; that is a count of 0, not an error.
    EXPECT_EQ(sendSimCommand(socket, simCommandFromWords({"event", "CLOCK_SKEW"}))["delivered"], 0);

    // This fault lacks its status. The refusal has to come back as an ordinary answer whose error
    // names the field, so the caller can tell what was wrong.
    const auto refused = sendSimCommand(socket, {{"command", "fault"}, {"route", "root"}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("status"), std::string::npos);
}

// A raw client of the control socket, to hold a connection open without finishing its command.
class RawControlClient {
  public:
    explicit RawControlClient(const std::filesystem::path& socketPath)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies one byte less than the array holds. The structure was zeroed above, so the path
        // stays terminated; a longer one is cut instead of running over the end.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        // Failure is kept for connected() rather than thrown, so that the test can assert on it.
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawControlClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
    // the number had been given to another file.
    RawControlClient(const RawControlClient&) = delete;
    RawControlClient& operator=(const RawControlClient&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& text) {
        // A partial write counts as a failure, because the tests depend on exactly which bytes
        // have been sent.
        return ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // What the server sent until it closed the connection; none when it neither answered nor closed within
    // `limit`.
    std::optional<std::string> receiveUntilClosed(std::chrono::milliseconds limit) {
        std::string received;
        // A fixed deadline for the whole exchange: a server that sends a little at a time cannot
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd watched{fd_, POLLIN, 0};
            // The remaining time is checked before the poll because a negative timeout would make
            // poll wait without end. Less than a millisecond left is cut to 0 and counts as over.
            if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buffer[4096];
            const auto size = ::read(fd_, buffer, sizeof buffer);
            // An error from read ends the exchange like an orderly close, so a connection that was
            // reset is also reported as closed.
            if (size <= 0) {
                return received;
            }
            received.append(buffer, static_cast<std::size_t>(size));
        }
    }

  private:
    int fd_;
    bool connected_ = false;
};

TEST_F(SimControlTest, IdleAndHalfSentConnectionsNeitherHoldUpOtherCommandsNorStayOpen) {
    using namespace std::chrono_literals;
    const auto socket = folder_.root() / "control.sock";
    // Gives each connection 300 ms, short enough for the test to see the stalled ones being
    // dropped.
    const SimControlServer control(*console_, socket, 300ms);

    std::vector<std::unique_ptr<RawControlClient>> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<RawControlClient>(socket));
        ASSERT_TRUE(stalled.back()->connected());
        // Every other client sends half a command, so four are silent and four are caught in the
        // middle of a line.
        if (i % 2 == 1) {
            ASSERT_TRUE(stalled.back()->send(R"({"command": "sta)"));  // part of a command, no line end
        }
    }

    RawControlClient prompt(socket);
    ASSERT_TRUE(prompt.connected());
    // The line end completes the command. It stands in a literal of its own because a raw string
    // would hold a backslash and an n instead.
    ASSERT_TRUE(prompt.send(R"({"command": "status"})"
                            "\n"));
    const auto answer = prompt.receiveUntilClosed(1s);  // in turn, it would wait 8 × 300 ms
    // Eight stalled connections served in turn would take 2.4 s, well past the 1 s limit, so an
    // answer here means they do not block others.
    ASSERT_TRUE(answer) << "a command waited behind connections that send nothing";
    EXPECT_EQ(nlohmann::json::parse(*answer)["ok"], true);
    EXPECT_EQ(sendSimCommand(socket, simCommandFromWords({"admin", "off"}))["ok"], true)
        << "console-sim ctl is served too";

    for (const auto& client : stalled) {
        // The limit is far above the 300 ms each connection gets, to leave room for a slow
        // machine.
        const auto closed = client->receiveUntilClosed(2s);
        ASSERT_TRUE(closed) << "a stalled connection stayed open past its time";
        // An empty string means closed without a byte sent; no value would mean still open. The
        // two must stay distinct for this check to say anything.
        EXPECT_EQ(*closed, "") << "closed without an answer";
    }
    // Dropping the stalled connections must not have stopped the server.
    EXPECT_EQ(sendSimCommand(socket, simCommandFromWords({"status"}))["ok"], true);
}

TEST_F(SimControlTest, AnUnreachableConsoleIsAnErrorOfTheCommand) {
    // No server has made this socket, so there is no answer that could carry an "ok" of false; the
    // failure has to be an exception.
    EXPECT_THROW(sendSimCommand(folder_.root() / "nobody.sock", {{"command", "status"}}), std::runtime_error);
}

}  // namespace
}  // namespace quarn::tools
