#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/extension_launcher.hpp"

namespace quarn::platform {

// What a FakeExtensionLauncher started, kept apart from the launcher so that a test can still read it once
// the launcher has gone with its owner. The test ends a process (or makes a launch fail) here. Safe from
// any thread.
class FakeExtensionProcesses {
  public:
    // What became of one launched process.
    struct Record {
        std::string domainId;
        pid_t pid = 0;
        int terminateCalls = 0;
        int killCalls = 0;
        bool handleDestroyed = false;
        bool exitReported = false;
        std::vector<std::string> messages;  // delivered, in order
    };

    // The next `count` launches throw ExtensionLaunchError.
    void failNextLaunches(int count);

    // Reports the end of launch number `index` (0 for the first); false when it was already reported or its
    // handle is gone.
    bool exit(std::size_t index, ExtensionExit how = ExtensionExit::exitedWith(1));
    // The same for the domain's latest launch.
    bool exitLatest(const std::string& domainId, ExtensionExit how = ExtensionExit::exitedWith(1));

    std::vector<Record> records() const;
    // Launches that were tried, failed ones included.
    std::size_t attempts() const;
    std::size_t launchesOf(const std::string& domainId) const;
    std::optional<Record> latestOf(const std::string& domainId) const;

  private:
    friend class FakeExtensionLauncher;
    class Process;
    struct Entry {
        Record record;
        ExtensionLauncher::ExitHandler onExit;
    };

    std::unique_ptr<ExtensionProcess> launch(const std::shared_ptr<FakeExtensionProcesses>& self,
                                             const std::string& domainId,
                                             ExtensionLauncher::ExitHandler onExit);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    int failures_ = 0;
    std::size_t attempts_ = 0;
    pid_t nextPid_ = 1000;
};

// A launcher that starts no program: it records each launch in its FakeExtensionProcesses.
class FakeExtensionLauncher final : public ExtensionLauncher {
  public:
    explicit FakeExtensionLauncher(std::shared_ptr<FakeExtensionProcesses> processes)
        : processes_(std::move(processes)) {}

    std::unique_ptr<ExtensionProcess> launch(const std::string& domainId, ExitHandler onExit) override {
        return processes_->launch(processes_, domainId, std::move(onExit));
    }

  private:
    std::shared_ptr<FakeExtensionProcesses> processes_;
};

}  // namespace quarn::platform
