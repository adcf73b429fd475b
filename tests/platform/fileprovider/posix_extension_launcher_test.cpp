// The launcher with real child processes: a small shell program stands in for the extension, ending at once
// with the status its domain names ("exit-3") or sleeping until it is signalled.
#include "platform/fileprovider/posix_extension_launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "platform/fileprovider/extension_program.hpp"
#include "platform/foundation/private_file.hpp"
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

// The descriptors a process holds, by number, each with what it refers to ("/dev/null", "socket:[...]").
std::map<int, std::string> launcherTestDescriptorsOf(pid_t pid) {
    std::map<int, std::string> held;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        held[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), error).string();
    }
    return held;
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

TEST_F(PosixExtensionLauncherTest, TheExtensionHoldsOnlyItsStandardDescriptorsAndItsLifeline) {
    // What the application holds without close-on-exec: its log file, a TCP socket (a connection to a
    // console) and a pipe. None of them may stay open in the extension.
    std::vector<FileDescriptor> inherited;
    inherited.emplace_back(::open((xdg_.root() / "application.log").c_str(), O_WRONLY | O_CREAT, 0600));
    inherited.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipeEnds), 0);
    inherited.emplace_back(pipeEnds[0]);
    inherited.emplace_back(pipeEnds[1]);
    for (const auto& fd : inherited) {
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }

    PosixExtensionLauncher launcher(program_, environment_.folders, environment_.pool);
    const auto process = launcher.launch("sleeper", exits_.handlerFor("sleeper"));
    const auto procFolder = fs::path("/proc") / std::to_string(process->pid());
    // The script has become `sleep`, which holds what it was started with and no descriptor of the shell.
    ASSERT_TRUE(waitUntil([&] {
        std::error_code error;
        return fs::read_symlink(procFolder / "exe", error).filename() == "sleep";
    }));

    const auto held = launcherTestDescriptorsOf(process->pid());
    std::vector<int> numbers;
    for (const auto& [number, target] : held) {
        numbers.push_back(number);
    }
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, kExtensionLifelineDescriptor}));
    EXPECT_EQ(held.count(0) ? held.at(0) : "", "/dev/null");
    const auto lifeline = held.find(kExtensionLifelineDescriptor);
    ASSERT_NE(lifeline, held.end());
    EXPECT_TRUE(lifeline->second.starts_with("socket:")) << lifeline->second;
    EXPECT_TRUE(process->deliver("ping")) << "the lifeline still reaches the extension";
}

}  // namespace
}  // namespace quarn::platform
