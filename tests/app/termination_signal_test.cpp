/*
 * Starts the application as a child process, sends it SIGTERM and checks that it winds down by
 * itself: exit status zero, the closing log lines, and no socket or lock file left behind. The
 * test sees the child from outside, through its log, its entry in /proc and the two folders that
 * hold its files. It polls these together until the start is complete, and only then sends the
 * signal and waits for the exit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "application_process.hpp"
#include "platform/appkit/running_application_lock.hpp"
#include "platform/appkit/running_applications.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "platform/foundation/folders.hpp"
#include "support/temp_xdg_environment.hpp"
#include "support/test_files.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Whether the process has a handler for `signal` installed (the SigCgt mask of /proc/<pid>/status).
bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            // The label is seven characters long; stoull skips the whitespace after it and reads
            // the rest as hexadecimal.
            const auto mask = std::stoull(line.substr(7), nullptr, 16);
            // Signal n has bit n - 1, and the shift binds tighter than the &. For SIGTERM, 15,
            // that is bit 14, so a mask of 4000 gives true.
            return (mask >> (signal - 1) & 1u) != 0;
        }
    }
    return false;
}

class TerminationSignalTest : public testing::XdgTest {
  protected:
    // The files of the process in the bus folder (its socket, "orvex-quarn-<pid>.sock") and in the
    // running-applications folder (its lock, "<bundle identifier>@<pid>.lock").
    std::vector<std::filesystem::path> filesOf(pid_t pid) const {
        const auto folders = platform::Folders::fromEnvironment();
        std::vector<std::filesystem::path> files;
        for (const auto& dir : {platform::DistributedNotificationCenter::busDirectory(folders),
                                platform::RunningApplications::directory(folders)}) {
            // With an error code, a folder that is not there yet gives an empty range instead of
            // an exception, so polling can begin before the child has created it.
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
                const auto name = entry.path().filename().string();
                if (name == "orvex-quarn-" + std::to_string(pid) + ".sock" ||
                    name == platform::RunningApplications::lockFileName("com.orvex.quarn", pid)) {
                    files.push_back(entry.path());
                }
            }
        }
        return files;
    }

    // The identity app runs, so that the application's watchdog lets it be.
    const platform::RunningApplicationLock identityApp_{platform::Folders::fromEnvironment(),
                                                        "com.orvex.ovx"};
};

TEST_F(TerminationSignalTest, SigtermRunsTheExitSequenceAndEndsWithStatusZero) {
    const auto log = xdg_.stateHome() / "orvex-quarn" / "orvex-quarn.log";
    const pid_t child = testing::startApplication();
    ASSERT_GE(child, 0);

    // Launched, and the handler armed: a SIGTERM before that would end the process the default way.
    const bool started = testing::waitUntil(
        [&] {
            return testing::readText(log).find("Started listening for OVX notifications") !=
                       std::string::npos &&
                   catches(child, SIGTERM) && filesOf(child).size() == 2;
        },
        20s);
    ::kill(child, SIGTERM);
    // The signal is sent and the exit awaited before the result of the start is asserted, since a
    // failing ASSERT leaves the test at once and would leave the child running.
    const auto status = testing::waitForExit(child, 20s);

    ASSERT_TRUE(started) << testing::readText(log);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const auto text = testing::readText(log);
    EXPECT_NE(text.find("SIGTERM received — terminating"), std::string::npos) << text;
    EXPECT_NE(text.find("Paused 0 provider domain(s) before exit"), std::string::npos) << text;
    // The names carry the pid, so the search still works once the process has gone.
    EXPECT_EQ(filesOf(child), std::vector<std::filesystem::path>{}) << "no bus socket or lock file left";
}

}  // namespace
}  // namespace quarn
