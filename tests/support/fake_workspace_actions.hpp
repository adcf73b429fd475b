#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/appkit/workspace_actions.hpp"

namespace quarn::testing {

// Workspace actions that start nothing: each call is recorded as "open PATH" or "select PATH[ PATH...]".
class FakeWorkspaceActions final : public platform::WorkspaceActions {
  public:
    void openURL(const std::filesystem::path& path) override { record("open " + path.string()); }
    void activateFileViewerSelectingURLs(const std::vector<std::filesystem::path>& paths) override {
        std::string line = "select";
        for (const auto& path : paths) {
            line += " " + path.string();
        }
        record(line);
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls so far, forgotten.
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

  private:
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace quarn::testing
