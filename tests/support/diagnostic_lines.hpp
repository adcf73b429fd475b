#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/diagnostics.hpp"

namespace quarn::testing {

// Collects the runtime's diagnostic lines for its lifetime, those of one level only when `only` is given;
// lines arrive from pool threads.
class DiagnosticLines {
  public:
    explicit DiagnosticLines(std::optional<runtime::DiagnosticLevel> only = std::nullopt);
    ~DiagnosticLines();
    DiagnosticLines(const DiagnosticLines&) = delete;
    DiagnosticLines& operator=(const DiagnosticLines&) = delete;

    std::vector<std::string> lines() const;
    bool has(const std::string& text) const;
    // Waits (real time, five seconds at most) for a line that contains `text`.
    bool waitFor(const std::string& text) const;
    // Forgets the lines collected so far.
    void clear();

  private:
    // Shared with the sink, which a pool thread may still be running when the capture goes.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quarn::testing
