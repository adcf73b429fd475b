/*
 * Stands in for real extension processes by keeping one entry per successful launch, shared
 * between the list here and the handle that the launch returns. The handle writes what its owner
 * does to the process into the entry, and the test reads copies of the records or ends a process
 * through exit. One mutex guards the list, the counters and the changing parts of the records.
 * Entries are appended and not removed, so an index stays valid.
 */
#include "fake_extension_launcher.hpp"

#include <utility>

namespace quarn::platform {

class FakeExtensionProcesses::Process final : public ExtensionProcess {
  public:
    Process(std::shared_ptr<FakeExtensionProcesses> processes, std::shared_ptr<Entry> entry)
        : processes_(std::move(processes)), entry_(std::move(entry)) {}
    // Dropping the handler makes a later exit() return false, so an owner that let go of its
    // handle is not called back. The record itself stays readable.
    ~Process() override {
        std::lock_guard lock(processes_->mutex_);
        entry_->record.handleDestroyed = true;
        entry_->onExit = {};
    }

    // Needs no lock, because the pid is set before the entry is shared and does not change
    // afterwards.
    pid_t pid() const override { return entry_->record.pid; }
    void terminate() override {
        std::lock_guard lock(processes_->mutex_);
        ++entry_->record.terminateCalls;
    }
    void kill() override {
        std::lock_guard lock(processes_->mutex_);
        ++entry_->record.killCalls;
    }
    bool deliver(std::string_view message) override {
        std::lock_guard lock(processes_->mutex_);
        // A process whose end was reported takes no more messages, and the refused one is not
        // recorded.
        if (entry_->record.exitReported) {
            return false;
        }
        entry_->record.messages.emplace_back(message);
        return true;
    }

  private:
    std::shared_ptr<FakeExtensionProcesses> processes_;
    std::shared_ptr<Entry> entry_;
};

std::unique_ptr<ExtensionProcess> FakeExtensionProcesses::launch(
    const std::shared_ptr<FakeExtensionProcesses>& self, const std::string& domainId,
    ExtensionLauncher::ExitHandler onExit) {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so that failed launches are included. They use up no pid
    // and leave no entry.
    ++attempts_;
    if (failures_ > 0) {
        --failures_;
        throw ExtensionLaunchError("no such program");
    }
    auto entry = std::make_shared<Entry>();
    entry->record.domainId = domainId;
    entry->record.pid = nextPid_++;
    entry->onExit = std::move(onExit);
    entries_.push_back(entry);
    return std::make_unique<Process>(self, std::move(entry));
}

void FakeExtensionProcesses::failNextLaunches(int count) {
    std::lock_guard lock(mutex_);
    // Failures add up: a call with 2 and then one with 1 make the next three launches throw.
    failures_ += count;
}

bool FakeExtensionProcesses::exit(std::size_t index, ExtensionExit how) {
    ExtensionLauncher::ExitHandler onExit;
    {
        std::lock_guard lock(mutex_);
        if (index >= entries_.size() || entries_[index]->record.exitReported || !entries_[index]->onExit) {
            return false;
        }
        entries_[index]->record.exitReported = true;
        // Taken out under the lock but called after it is released, because the handler may launch
        // again or drop the handle, and both lock the same mutex.
        onExit = std::move(entries_[index]->onExit);
    }
    onExit(how);
    return true;
}

bool FakeExtensionProcesses::exitLatest(const std::string& domainId, ExtensionExit how) {
    std::optional<std::size_t> latest;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i]->record.domainId == domainId) {
                latest = i;
            }
        }
    }
    // exit() takes the lock itself, so the search above has to have released it.
    return latest && exit(*latest, how);
}

std::vector<FakeExtensionProcesses::Record> FakeExtensionProcesses::records() const {
    std::lock_guard lock(mutex_);
    std::vector<Record> records;
    for (const auto& entry : entries_) {
        records.push_back(entry->record);
    }
    return records;
}

std::size_t FakeExtensionProcesses::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

std::size_t FakeExtensionProcesses::launchesOf(const std::string& domainId) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& entry : entries_) {
        count += entry->record.domainId == domainId ? 1 : 0;
    }
    return count;
}

std::optional<FakeExtensionProcesses::Record> FakeExtensionProcesses::latestOf(
    const std::string& domainId) const {
    std::lock_guard lock(mutex_);
    std::optional<Record> latest;
    for (const auto& entry : entries_) {
        if (entry->record.domainId == domainId) {
            latest = entry->record;
        }
    }
    return latest;
}

}  // namespace quarn::platform
