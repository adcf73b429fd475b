#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "application_process.hpp"
#include "platform/appkit/running_application_lock.hpp"
#include "platform/foundation/folders.hpp"
#include "support/temp_xdg_environment.hpp"
#include "support/test_files.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

class DamagedRegistryProcessTest : public testing::XdgTest {
  protected:
    const platform::Folders folders_ = platform::Folders::fromEnvironment();
    // The identity app runs, so that the application's watchdog lets it be.
    const platform::RunningApplicationLock identityApp_{folders_, "com.orvex.ovx"};
};

// The File Provider system reads its registry while the application starts: the report of a damaged one
// reaches the application's log file, not only standard error.
TEST_F(DamagedRegistryProcessTest, TheApplicationLogsTheDamagedRegistryItKeptAside) {
    const auto registry = folders_.stateDir() / "fileprovider" / "domains.json";
    platform::Folders::ensurePrivateDirectory(registry.parent_path());
    std::ofstream(registry) << "{\"version\": 1, \"domains\": [";
    ASSERT_EQ(::chmod(registry.c_str(), 0600), 0);
    const auto log = xdg_.stateHome() / "orvex-quarn" / "orvex-quarn.log";

    const pid_t child = testing::startApplication();
    ASSERT_GE(child, 0);
    const bool started = testing::waitUntil(
        [&] {
            return testing::readText(log).find("Started listening for OVX notifications") !=
                   std::string::npos;
        },
        20s);
    ::kill(child, SIGTERM);
    testing::waitForExit(child, 20s);

    ASSERT_TRUE(started) << testing::readText(log);
    const auto text = testing::readText(log);
    EXPECT_NE(text.find("[error] [mainApp] File Provider registry: '" + registry.string() +
                        "' is damaged (it is not valid JSON); kept aside as '" + registry.string() +
                        ".corrupt', starting with no domains"),
              std::string::npos)
        << text;
    EXPECT_EQ(testing::readText(registry.string() + ".corrupt"), "{\"version\": 1, \"domains\": [");
}

}  // namespace
}  // namespace quarn
