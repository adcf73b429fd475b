#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/continuation.hpp"
#include "runtime/task.hpp"

namespace quarn::runtime {

// A group of child tasks whose number is not known up front: add() starts one at any time, next() waits
// for the next one to finish, in the order they finish, and cancelAll() cancels those still running.
//
// Made inside a task, with that task's executor (co_await asio::this_coro::executor): the children run on
// the same home executor (the main loop, a strand), and a cancellation of the parent task cancels every
// child, those added afterwards included. The group does not end its children by itself: the parent
// awaits next() until it answers none, so no child outlives the work that started it; a group destroyed
// with children still running cancels them and no longer hears of them. Used by one coroutine at a time.
template <class T>
class TaskGroup {
    static_assert(!std::is_void_v<T>, "a group's children give a value");

  public:
    explicit TaskGroup(const asio::any_io_executor& parentExecutor)
        : executor_(parentExecutor), state_(std::make_shared<State>()), parent_(taskStateOf(parentExecutor)) {
        if (parent_) {
            const std::weak_ptr<State> weakState = state_;
            parentHook_ = parent_->addHook([weakState] {
                if (const auto state = weakState.lock()) {
                    state->cancelAll();
                }
            });
            parentCancelled_ = !parentHook_;
        }
    }

    ~TaskGroup() {
        if (parent_ && parentHook_) {
            parent_->removeHook(*parentHook_);
        }
        state_->cancelAll();
    }

    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `operation` as a child. Queued, never run inside this call; a child added to a cancelled group
    // (its parent cancelled, or after cancelAll()) starts cancelled.
    void add(asio::awaitable<T> operation) {
        auto child = spawn(executor_, std::move(operation));
        bool cancelNow = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->running.push_back(child);
            cancelNow = state_->cancelled || parentCancelled_ || (parent_ && parent_->cancelRequested());
        }
        if (cancelNow) {
            child.cancel();
        }
        const std::weak_ptr<State> weakState = state_;
        child.state()->onFinish([weakState, child] {
            if (const auto state = weakState.lock()) {
                state->finished(child);
            }
        });
    }

    // The value of the next child to finish (its error rethrown), or none when no child is running or
    // waiting to be taken. Not a cancellation point: a cancelled parent goes on hearing of its children
    // as they wind down.
    asio::awaitable<std::optional<T>> next() {
        if (auto done = state_->takeFinished()) {
            co_return valueOf(*done);
        }
        if (state_->isEmpty()) {
            co_return std::nullopt;
        }
        const std::shared_ptr<State> state = state_;
        const auto wait = [state](Continuation<Task<T>> continuation) {
            state->await(std::move(continuation));
        };
        const auto done = co_await withContinuation<Task<T>>(wait);
        co_return valueOf(done);
    }

    // Cancels every child still running, and every child added later.
    void cancelAll() { state_->cancelAll(); }

    // Children running or finished and not yet taken by next().
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->running.size() + state_->done.size();
    }
    bool isEmpty() const { return state_->isEmpty(); }

  private:
    struct State {
        std::mutex mutex;
        std::vector<Task<T>> running;
        std::deque<Task<T>> done;
        std::optional<Continuation<Task<T>>> waiter;
        bool cancelled = false;

        void finished(const Task<T>& child) {
            std::optional<Continuation<Task<T>>> resume;
            {
                std::lock_guard lock(mutex);
                std::erase(running, child);
                if (waiter) {
                    resume = std::move(waiter);
                    waiter.reset();
                } else {
                    done.push_back(child);
                }
            }
            if (resume) {
                resume->resume(child);
            }
        }
        std::optional<Task<T>> takeFinished() {
            std::lock_guard lock(mutex);
            if (done.empty()) {
                return std::nullopt;
            }
            auto child = std::move(done.front());
            done.pop_front();
            return child;
        }
        // Resumed at once when a child finished since the caller last looked.
        void await(Continuation<Task<T>> continuation) {
            std::optional<Task<T>> ready;
            {
                std::lock_guard lock(mutex);
                if (!done.empty()) {
                    ready = std::move(done.front());
                    done.pop_front();
                } else {
                    waiter = std::move(continuation);
                    return;
                }
            }
            continuation.resume(*ready);
        }
        bool isEmpty() {
            std::lock_guard lock(mutex);
            return running.empty() && done.empty();
        }
        void cancelAll() {
            std::vector<Task<T>> snapshot;
            {
                std::lock_guard lock(mutex);
                cancelled = true;
                snapshot = running;
            }
            for (const auto& child : snapshot) {
                child.cancel();
            }
        }
    };

    static T valueOf(const Task<T>& child) {
        if (const auto error = child.error()) {
            std::rethrow_exception(error);
        }
        return child.takeValue();
    }

    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
    std::shared_ptr<TaskState> parent_;
    std::optional<TaskState::HookId> parentHook_;
    bool parentCancelled_ = false;
};

}  // namespace quarn::runtime
