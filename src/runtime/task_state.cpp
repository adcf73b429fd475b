/*
 * Keeps a task's cancellation, shield depth, hooks and outcome under one mutex. cancel(), or
 * leaving the outermost shield, takes the hooks out and runs them; finish() drops them and runs
 * the waiters. Callbacks run after the unlock because they may call back into this state, as a
 * sleep's cleanup does with removeHook().
 */
#include "runtime/task_state.hpp"

#include <atomic>

namespace quarn::runtime {
namespace {

std::uint64_t nextTaskId() {
    static std::atomic<std::uint64_t> counter{0};
    // Ids start at 1; an empty TaskHandle answers 0.
    return ++counter;
}

}  // namespace

TaskState::TaskState() : id_(nextTaskId()) {}

std::vector<TaskState::Hook> TaskState::takeHooksLocked() {
    std::vector<Hook> taken;
    taken.reserve(hooks_.size());
    for (auto& [id, hook] : hooks_) {
        taken.push_back(std::move(hook));
    }
    hooks_.clear();
    return taken;
}

void TaskState::cancel() {
    std::vector<Hook> hooks;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        // The request stays recorded and the hooks stay stored for leaveShield() to run.
        if (shieldDepth_ > 0) {
            return;
        }
        hooks = takeHooksLocked();
    }
    for (auto& hook : hooks) {
        hook();
    }
}

bool TaskState::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_ && shieldDepth_ == 0;
}

bool TaskState::cancelRequested() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::optional<TaskState::HookId> TaskState::addHook(Hook hook) {
    std::lock_guard lock(mutex_);
    // An empty result means this hook will never run, so the caller must abort its own wait. Under
    // a shield the hook is stored even after a cancel.
    if (cancelled_ && shieldDepth_ == 0) {
        return std::nullopt;
    }
    const auto id = nextHookId_++;
    hooks_.emplace(id, std::move(hook));
    return id;
}

void TaskState::removeHook(HookId id) {
    // Declared before the lock, so what the hook captured is destroyed after the unlock.
    Hook removed;
    std::lock_guard lock(mutex_);
    const auto found = hooks_.find(id);
    if (found != hooks_.end()) {
        removed = std::move(found->second);
        hooks_.erase(found);
    }
}

void TaskState::enterShield() {
    std::lock_guard lock(mutex_);
    ++shieldDepth_;
}

void TaskState::leaveShield() {
    std::vector<Hook> hooks;
    {
        std::lock_guard lock(mutex_);
        --shieldDepth_;
        // With nested shields, going from 2 to 1 runs nothing; going from 1 to 0 delivers a
        // recorded cancel.
        if (shieldDepth_ == 0 && cancelled_) {
            hooks = takeHooksLocked();
        }
    }
    for (auto& hook : hooks) {
        hook();
    }
}

void TaskState::finish(std::exception_ptr error) {
    std::vector<UniqueFunction<void()>> waiters;
    std::vector<Hook> hooks;
    {
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
        finished_ = true;
        error_ = std::move(error);
        waiters.swap(waiters_);
        // Taken out only to be destroyed uncalled, outside the lock.
        hooks = takeHooksLocked();
    }
    for (auto& waiter : waiters) {
        waiter();
    }
}

bool TaskState::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::exception_ptr TaskState::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void TaskState::onFinish(UniqueFunction<void()> waiter) {
    {
        std::lock_guard lock(mutex_);
        if (!finished_) {
            waiters_.push_back(std::move(waiter));
            return;
        }
    }
    // Already finished, so the waiter runs inside this call, on the caller's thread.
    waiter();
}

}  // namespace quarn::runtime
