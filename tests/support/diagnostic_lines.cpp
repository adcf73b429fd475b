/*
 * Collects the runtime's diagnostic lines for tests: the installed sink appends under a mutex and
 * wakes waiters, while readers search or copy the same shared state until the destructor removes
 * the sink.
 */
#include "support/diagnostic_lines.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace quarn::testing {

namespace {

// Only a guard against a hang: a line comes within milliseconds, but a loaded machine running the sanitised
// build may take longer.
constexpr auto kLineWait = std::chrono::seconds(5);

// Matches any part of a line. The caller must hold the mutex that guards the lines.
bool anyContains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace

DiagnosticLines::DiagnosticLines(std::optional<runtime::DiagnosticLevel> only) {
    // Captures the state and not the object, so the sink needs nothing else from it. Without a
    // level filter every line is kept.
    runtime::setDiagnosticSink([state = state_, only](runtime::DiagnosticLevel level, std::string_view text) {
        if (only && level != *only) {
            return;
        }
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(text);
        state->changed.notify_all();
    });
}

DiagnosticLines::~DiagnosticLines() {
    runtime::setDiagnosticSink({});
}

std::vector<std::string> DiagnosticLines::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

bool DiagnosticLines::has(const std::string& text) const {
    std::lock_guard lock(state_->mutex);
    return anyContains(state_->lines, text);
}

bool DiagnosticLines::waitFor(const std::string& text) const {
    std::unique_lock lock(state_->mutex);
    // Returns at once if the text is already there, and false after five seconds without it.
    return state_->changed.wait_for(lock, kLineWait, [&] { return anyContains(state_->lines, text); });
}

void DiagnosticLines::clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}

}  // namespace quarn::testing
