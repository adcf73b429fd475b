/*
 * Runs a launch and a quit of the delegate with two provider domains and checks on which thread
 * the stages of the exit work. The fixture replaces two parts of the harness context: the File
 * Provider system gets a launcher that hands out recorded processes, and the client library notes
 * its shutdown thread. Ending a process adds an entry to the shared ProcessEnds, which the test
 * reads once the application has exited.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/quarn_app_delegate.hpp"
#include "common/log/crash_reporter.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/fileprovider/extension_launcher.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

// For each extension process asked to end: whether it was asked on the main thread. The File Provider
// system asks a domain's process to end as its disconnection completes, on the disconnecting task's thread.
class ProcessEnds {
  public:
    explicit ProcessEnds(const runtime::MainLoop& loop) : loop_(loop) {}

    // Takes the lock because a disconnection may finish on another thread. The thread is asked for
    // here, inside the call, so the entry describes the caller.
    void record() {
        std::lock_guard lock(mutex_);
        onMainThread_.push_back(loop_.isMainThread());
    }
    std::vector<bool> onMainThread() const {
        std::lock_guard lock(mutex_);
        return onMainThread_;
    }

  private:
    const runtime::MainLoop& loop_;
    mutable std::mutex mutex_;
    std::vector<bool> onMainThread_;
};

class RecordingLauncher final : public platform::ExtensionLauncher {
  public:
    explicit RecordingLauncher(std::shared_ptr<ProcessEnds> ends) : ends_(std::move(ends)) {}

    // Each launch gives its own process object but all share one record, so two domains ending
    // give two entries in one list. The exit handler is dropped: these processes never report an
    // end of their own.
    std::unique_ptr<platform::ExtensionProcess> launch(const std::string& /*domainId*/,
                                                       ExitHandler /*onExit*/) override {
        return std::make_unique<Process>(ends_);
    }

  private:
    class Process final : public platform::ExtensionProcess {
      public:
        explicit Process(std::shared_ptr<ProcessEnds> ends) : ends_(std::move(ends)) {}
        pid_t pid() const override { return 4242; }
        void terminate() override { ends_->record(); }
        void kill() override {}
        bool deliver(std::string_view /*message*/) override { return true; }

      private:
        std::shared_ptr<ProcessEnds> ends_;
    };

    std::shared_ptr<ProcessEnds> ends_;
};

// A console client library that notes the thread it is shut down on.
class ThreadNotingSdk final : public common::QuarnSDKClient {
  public:
    explicit ThreadNotingSdk(const runtime::MainLoop& loop) : loop_(loop) {}

    void initializeSDK() override {}
    // Stores the thread before raising the count, so a reader on another thread that sees the
    // count at 1 also sees the matching flag.
    void shutdownSDK() override {
        shutDownOnMainThread = loop_.isMainThread();
        ++shutdowns;
    }

    std::atomic<int> shutdowns{0};
    std::atomic<bool> shutDownOnMainThread{false};

  private:
    const runtime::MainLoop& loop_;
};

platform::ExtensionLaunchOptions recordingLaunches(std::shared_ptr<ProcessEnds> ends) {
    platform::ExtensionLaunchOptions options;
    options.launcher = std::make_unique<RecordingLauncher>(std::move(ends));
    return options;
}

// The delegate on a File Provider system that starts (recorded) extension processes and on a client library
// that notes where it is shut down.
class ExitSequenceTest : public testing::AppHarness {
  protected:
    ExitSequenceTest() { application_.setDelegate(delegate_); }

    // Takes the harness's own context and replaces only the provider system and the client
    // library. The values are positional, so their order must follow that of ControllerContext.
    ControllerContext exitContext() {
        const auto base = context();
        return ControllerContext{base.environment,      base.bus,          base.notifications,
                                 base.application,      extensionSystem_,  notingSdk_,
                                 base.makeQuarnService, base.hangTracking, base.clockSkewDetector};
    }

    // Declaration order matters from here down: the system needs ends_, and delegate_ calls
    // exitContext(), which reads extensionSystem_ and notingSdk_, so both must already be built.
    std::shared_ptr<ProcessEnds> ends_ = std::make_shared<ProcessEnds>(clock_.loop());
    platform::FileProviderSystem extensionSystem_{environment_, recordingLaunches(ends_)};
    ThreadNotingSdk notingSdk_{clock_.loop()};
    common::CrashReporterSetup crashReporter_{environment_,
                                              common::CrashReporterSetup::Options{{}, false, false}};
    std::vector<int> delegateExits_;
    std::shared_ptr<QuarnAppDelegate> delegate_ = std::make_shared<QuarnAppDelegate>(
        exitContext(), crashReporter_, [this](int status) { delegateExits_.push_back(status); });
};

TEST_F(ExitSequenceTest, DomainsArePausedOnTheMainThreadAndTheLibrariesShutDownOffIt) {
    clock_.loop().post([this] { delegate_->applicationDidFinishLaunching(); });
    clock_.runUntilIdle();
    const platform::FileProviderDomain first{"quarn_console_1", "Console 1"};
    const platform::FileProviderDomain second{"quarn_console_2", "Console 2"};
    runtime::spawn(clock_.mainExecutor(), extensionSystem_.addDomain(first));
    runtime::spawn(clock_.mainExecutor(), extensionSystem_.addDomain(second));
    clock_.runUntilIdle();
    // Without a running process for each domain there would be no end to record, and the thread
    // check below would have nothing to judge.
    ASSERT_TRUE(extensionSystem_.extensionProcess(first.identifier) &&
                extensionSystem_.extensionProcess(second.identifier));
    delegate_->controller->activeDomains = {first, second};

    clock_.loop().post([this] { application_.terminate(); });
    ASSERT_TRUE(clock_.runUntil([&] { return application_.hasExited(); }));

    EXPECT_EQ(delegateExits_, std::vector<int>{0});
    EXPECT_EQ(ends_->onMainThread(), (std::vector<bool>{true, true}))
        << "each domain's pause ran on the main thread to its end";
    // One shutdown shows that the flag was really written: it starts false, so the next check
    // alone would pass if the library were never shut down.
    EXPECT_EQ(notingSdk_.shutdowns, 1);
    EXPECT_FALSE(notingSdk_.shutDownOnMainThread) << "the main thread stays free for the terminate reply";
    EXPECT_TRUE(delegate_->exitState->loggerShutDown);
}

}  // namespace
}  // namespace quarn
