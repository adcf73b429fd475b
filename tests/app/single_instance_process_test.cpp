/*
 * Starts two real copies of the application and checks that the second hands over to the first and
 * ends. The processes are seen only from outside: by the log they share, the register of running
 * applications, their exit statuses and the activation requests caught on the notification bus.
 * The first copy must be up before the second starts, and it is asked to end with SIGTERM once the
 * handover has been watched.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "application_process.hpp"
#include "platform/appkit/running_application.hpp"
#include "platform/appkit/running_application_lock.hpp"
#include "platform/appkit/running_applications.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "support/environment_fixture.hpp"
#include "support/test_files.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

using testing::startApplication;
using testing::waitForExit;

class SingleInstanceProcessTest : public testing::EnvironmentTest {
  protected:
    SingleInstanceProcessTest() {
        bus_.addObserver(std::string(platform::activateApplicationNotification),
                         [this](const platform::DistributedNotification& request) {
                             // A request without the field is recorded as 0, which no started copy
                             // can have as its pid, so the comparison in the test would fail.
                             activations_.push_back(request.userInfo.value("processIdentifier", 0));
                         });
    }

    bool logHas(const std::string& text) { return testing::readText(log_).find(text) != std::string::npos; }

    bool isRegistered(pid_t pid) {
        for (const auto& application :
             platform::RunningApplications::withBundleIdentifier(environment_.folders, "com.orvex.quarn")) {
            if (application.processIdentifier == pid) {
                return true;
            }
        }
        return false;
    }

    const std::filesystem::path log_ = xdg_.stateHome() / "orvex-quarn" / "orvex-quarn.log";
    // The identity app runs, so that the first copy's watchdog lets it be.
    const platform::RunningApplicationLock identityApp_{environment_.folders, "com.orvex.ovx"};
    platform::DistributedNotificationCenter bus_{environment_, "single-instance-test"};
    std::vector<int> activations_;
};

TEST_F(SingleInstanceProcessTest, ASecondCopyActivatesTheFirstAndEndsThroughTheExitSequence) {
    const pid_t first = startApplication();
    ASSERT_GT(first, 0);
    // Waits for both the listening line and the registration, since the second copy has to find
    // the first one running.
    const bool firstStarted = testing::waitUntil(
        [&] { return logHas("Started listening for OVX notifications") && isRegistered(first); }, 20s);

    // A failed start skips the second copy instead of asserting here: an early return would leave
    // the first process running. The assertions wait until it has been told to end.
    const pid_t second = firstStarted ? startApplication() : -1;
    const auto secondStatus = second > 0 ? waitForExit(second, 20s) : std::nullopt;
    // The first wait lets this process's loop run so that the bus can deliver; the second polls
    // the log, which another process writes.
    const bool firstActivated =
        clock_.runUntil([&] { return !activations_.empty(); }, 2000ms) &&
        testing::waitUntil([&] { return logHas("Activated at the request of process"); }, 5s);
    int firstStatus = 0;
    // With WNOHANG, 0 means the child has not ended, so this has to be asked before the SIGTERM.
    const bool firstStillRunning = ::waitpid(first, &firstStatus, WNOHANG) == 0;
    ::kill(first, SIGTERM);
    const auto firstEnd = waitForExit(first, 20s);

    ASSERT_TRUE(firstStarted) << testing::readText(log_);
    ASSERT_TRUE(secondStatus.has_value()) << testing::readText(log_);
    ASSERT_TRUE(WIFEXITED(*secondStatus)) << "ended by signal " << WTERMSIG(*secondStatus);
    EXPECT_EQ(WEXITSTATUS(*secondStatus), 0);
    const auto text = testing::readText(log_);
    EXPECT_NE(text.find("Another instance already running (pid " + std::to_string(first) +
                        ") — activating existing instance and terminating"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Paused 0 provider domain(s) before exit"), std::string::npos)
        << "the exit sequence ran";
    EXPECT_TRUE(firstActivated) << text;
    // The request carries the pid of the copy to activate, the first, and not that of its sender.
    EXPECT_EQ(activations_, std::vector<int>{first});
    EXPECT_NE(text.find("Activated at the request of process " + std::to_string(second)), std::string::npos);
    EXPECT_TRUE(firstStillRunning) << "the first copy stays";
    ASSERT_TRUE(firstEnd.has_value());
    EXPECT_TRUE(WIFEXITED(*firstEnd) && WEXITSTATUS(*firstEnd) == 0);
    EXPECT_FALSE(isRegistered(first)) << "its lock went with the process";
}

}  // namespace
}  // namespace quarn
