// The launcher with real child processes: a small shell program stands in for the extension, ending at once
// with the status its domain names ("exit-3") or sleeping until it is signalled.
#include "platform/fileprovider/posix_extension_launcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/pool.hpp"
#include "support/environment_fixture.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using quarn::testing::waitUntil;

std::size_t launcherTestThreadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Whether a process of that id still exists (a child not yet reaped counts).
bool launcherTestProcessExists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// The exits reported, by domain, from whichever thread reports them.
class ReportedExits {
  public:
    ExtensionLauncher::ExitHandler handlerFor(const std::string& domainId) {
        return [this, domainId](ExtensionExit exit) {
            std::lock_guard lock(mutex_);
            exits_[domainId].push_back(exit);
        };
    }
    std::vector<ExtensionExit> of(const std::string& domainId) const {
        std::lock_guard lock(mutex_);
        const auto found = exits_.find(domainId);
        return found == exits_.end() ? std::vector<ExtensionExit>{} : found->second;
    }
    std::size_t total() const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& [domain, exits] : exits_) {
            count += exits.size();
        }
        return count;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<ExtensionExit>> exits_;
};

class PosixExtensionLauncherTest : public quarn::testing::EnvironmentTest {
  protected:
    PosixExtensionLauncherTest() {
        std::ofstream(program_) << "#!/bin/sh\n"
                                   "case \"$2\" in\n"
                                   "  exit-*) exit \"${2#exit-}\" ;;\n"
                                   "  *) exec sleep 120 ;;\n"
                                   "esac\n";
        fs::permissions(program_, fs::perms::owner_all);
    }

    const fs::path program_ = xdg_.root() / "extension.sh";
    ReportedExits exits_;
};

TEST_F(PosixExtensionLauncherTest, ProcessesAreWaitedForOnThePoolAndTheirEndsReportedWithTheirStatus) {
    PosixExtensionLauncher launcher(program_, environment_.folders, environment_.pool);
    const std::size_t threadsBefore = launcherTestThreadCount();

    struct Case {
        std::string domainId;
        std::function<void(ExtensionProcess&)> act;  // what is done to the process once started
        ExtensionExit expected;
    };
    const std::vector<Case> cases = {
        {"exit-0", {}, ExtensionExit::exitedWith(0)},
        {"exit-3", {}, ExtensionExit::exitedWith(3)},
        {"asked", [](ExtensionProcess& process) { process.terminate(); }, ExtensionExit::killedBy(SIGTERM)},
        {"killed", [](ExtensionProcess& process) { process.kill(); }, ExtensionExit::killedBy(SIGKILL)},
        {"killed-from-outside", [](ExtensionProcess& process) { ::kill(process.pid(), SIGKILL); },
         ExtensionExit::killedBy(SIGKILL)},
    };
    constexpr int kSleepers = 6;  // still running while the threads are counted
    std::vector<std::unique_ptr<ExtensionProcess>> processes;
    for (const auto& testCase : cases) {
        processes.push_back(launcher.launch(testCase.domainId, exits_.handlerFor(testCase.domainId)));
    }
    std::vector<std::unique_ptr<ExtensionProcess>> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
        const std::string domainId = "sleeper-" + std::to_string(i);
        sleepers.push_back(launcher.launch(domainId, exits_.handlerFor(domainId)));
    }
    EXPECT_EQ(launcherTestThreadCount(), threadsBefore)
        << "a thread per process: the application's threads grow with its domains";

    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].act) {
            cases[i].act(*processes[i]);
        }
    }
    ASSERT_TRUE(waitUntil([&] { return exits_.total() == cases.size(); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].domainId);
        EXPECT_EQ(exits_.of(cases[i].domainId), std::vector<ExtensionExit>{cases[i].expected});
        // Reaped: its id is free again, and a signal to the handle does nothing.
        EXPECT_FALSE(launcherTestProcessExists(processes[i]->pid()));
        EXPECT_FALSE(processes[i]->deliver("ping"));
        processes[i]->kill();
    }
    for (int i = 0; i < kSleepers; ++i) {
        EXPECT_TRUE(exits_.of("sleeper-" + std::to_string(i)).empty());
    }

    // Going handles end their processes and reap them; those ends are not reported.
    std::vector<pid_t> sleeperIds;
    for (const auto& sleeper : sleepers) {
        sleeperIds.push_back(sleeper->pid());
    }
    sleepers.clear();
    for (const pid_t pid : sleeperIds) {
        EXPECT_FALSE(launcherTestProcessExists(pid));
    }
    EXPECT_EQ(exits_.total(), cases.size());
}

TEST_F(PosixExtensionLauncherTest, HandlesMayOutliveThePoolAndTheLauncherAndStillEndTheirProcesses) {
    auto pool = std::make_unique<runtime::Pool>(1, clock_.timers());
    auto launcher = std::make_unique<PosixExtensionLauncher>(program_, environment_.folders, *pool);
    auto running = launcher->launch("sleeper", exits_.handlerFor("sleeper"));
    auto ended = launcher->launch("exit-7", exits_.handlerFor("exit-7"));
    ASSERT_TRUE(waitUntil([&] { return !exits_.of("exit-7").empty(); }));
    const pid_t pid = running->pid();

    // The pool goes with the wait for `running` still pending, then the launcher, then the handles.
    pool.reset();
    launcher.reset();
    ended.reset();
    EXPECT_TRUE(launcherTestProcessExists(pid));
    running->terminate();
    running.reset();
    EXPECT_FALSE(launcherTestProcessExists(pid));
    EXPECT_TRUE(exits_.of("sleeper").empty());
    EXPECT_EQ(exits_.of("exit-7"), std::vector<ExtensionExit>{ExtensionExit::exitedWith(7)});
}

}  // namespace
}  // namespace quarn::platform
