#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "runtime/unique_function.hpp"

namespace quarn::runtime {

// Thrown where a cancelled task reaches a cancellation point (sleepFor, checkCancellation, a cancellable
// wait).
class CancellationError : public std::exception {
  public:
    const char* what() const noexcept override { return "The task was cancelled."; }
};

// What one task shares with its handles and with the operations it waits in: the sticky cancellation flag,
// the hooks by which a cancel reaches the operation the task is suspended in, the shielded sections, and
// the completion that handles wait for. Thread-safe; hooks and completion waiters are called outside the
// lock, so they may take their own locks, but must be short and tolerate running after their operation ended.
class TaskState {
  public:
    using Hook = UniqueFunction<void()>;
    using HookId = std::uint64_t;

    TaskState();
    virtual ~TaskState() = default;
    TaskState(const TaskState&) = delete;
    TaskState& operator=(const TaskState&) = delete;

    std::uint64_t id() const { return id_; }

    // Sticky: once cancelled, always cancelled. Hooks run at once unless a shielded section is open, in which
    // case they run when the last section closes.
    void cancel();
    // Cancelled and not inside a shielded section.
    bool isCancelled() const;
    bool cancelRequested() const;

    // Registers a hook for the operation the task is about to wait in. Returns nothing when the task is
    // already cancelled (and not shielded): the caller then acts on the cancellation itself.
    std::optional<HookId> addHook(Hook hook);
    void removeHook(HookId id);

    void enterShield();
    void leaveShield();

    // Completion: the first call counts. It drops the hooks and runs the waiters.
    void finish(std::exception_ptr error);
    bool isFinished() const;
    std::exception_ptr error() const;
    // Runs `waiter` once the task has finished: at once (inline) when it already has, else on the finishing
    // thread.
    void onFinish(UniqueFunction<void()> waiter);

  private:
    std::vector<Hook> takeHooksLocked();

    const std::uint64_t id_;
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    int shieldDepth_ = 0;
    HookId nextHookId_ = 1;
    std::map<HookId, Hook> hooks_;
    bool finished_ = false;
    std::exception_ptr error_;
    std::vector<UniqueFunction<void()>> waiters_;
};

// A task whose body produces a value.
template <class T>
class ValueTaskState : public TaskState {
  public:
    void setValue(T value) {
        std::lock_guard lock(valueMutex_);
        value_.emplace(std::move(value));
    }
    // Copies the value out for every awaiting handle; a move-only value goes to the first one.
    T takeValue() {
        std::lock_guard lock(valueMutex_);
        if constexpr (std::is_copy_constructible_v<T>) {
            return *value_;
        } else {
            T value = std::move(*value_);
            return value;
        }
    }

  private:
    std::mutex valueMutex_;
    std::optional<T> value_;
};

}  // namespace quarn::runtime
