#pragma once

#include <functional>
#include <utility>

namespace quarn {

// Calls a completion exactly once: at call(), or, when call() never came, as the guard goes (a coroutine
// that takes it as a parameter keeps it in its frame, so the completion is called also when the coroutine
// throws or its frame is dropped unfinished). A moved-from guard calls nothing. Not thread-safe: one owner.
class CompletionGuard {
  public:
    explicit CompletionGuard(std::function<void()> completion) : completion_(std::move(completion)) {}
    CompletionGuard(CompletionGuard&& other) noexcept
        : completion_(std::exchange(other.completion_, nullptr)) {}
    CompletionGuard& operator=(CompletionGuard&&) = delete;
    CompletionGuard(const CompletionGuard&) = delete;
    CompletionGuard& operator=(const CompletionGuard&) = delete;
    ~CompletionGuard() {
        try {
            call();
        } catch (...) {
            // A completion that throws as its guard goes has nobody to tell.
        }
    }

    void call() {
        if (auto completion = std::exchange(completion_, nullptr)) {
            completion();
        }
    }

  private:
    std::function<void()> completion_;
};

}  // namespace quarn
