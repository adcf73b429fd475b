#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/appkit/running_application_lock.hpp"
#include "platform/foundation/folders.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Polls `condition` every few milliseconds for at most `limit` of real time: a child process takes the time
// it takes to start.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Whether the process has a handler for `signal` installed (the SigCgt mask of /proc/<pid>/status).
bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const auto mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1) & 1u) != 0;
        }
    }
    return false;
}

class TerminationSignalTest : public testing::XdgTest {
  protected:
    // The identity app runs, so that the application's watchdog lets it be.
    const platform::RunningApplicationLock identityApp_{platform::Folders::fromEnvironment(),
                                                        "com.orvex.ovx"};
};

TEST_F(TerminationSignalTest, SigtermRunsTheExitSequenceAndEndsWithStatusZero) {
    const auto log = xdg_.stateHome() / "orvex-quarn" / "orvex-quarn.log";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(ORVEX_QUARN_BINARY, ORVEX_QUARN_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }

    // Launched, and the handler armed: a SIGTERM before that would end the process the default way.
    const bool started = waitFor(
        [&] {
            return readFile(log).find("Started listening for OVX notifications") != std::string::npos &&
                   catches(child, SIGTERM);
        },
        20s);
    ::kill(child, SIGTERM);
    int status = 0;
    const bool ended = waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }

    ASSERT_TRUE(started) << readFile(log);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto text = readFile(log);
    EXPECT_NE(text.find("SIGTERM received — terminating"), std::string::npos) << text;
    EXPECT_NE(text.find("Paused 0 provider domain(s) before exit"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarn
