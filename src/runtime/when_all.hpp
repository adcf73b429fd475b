#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/once_completion.hpp"
#include "runtime/task.hpp"

namespace quarn::runtime {

namespace detail {

// Shared by a group's waiting coroutine and the callbacks of its children, which run on any thread. The
// mutex guards every field once the children are spawned; cancels run outside it, on a snapshot.
template <class T>
struct TaskGroupState {
    std::mutex mutex;
    std::vector<Task<T>> children;
    std::size_t remaining = 0;
    std::exception_ptr firstError;

    std::vector<Task<T>> snapshot() {
        std::lock_guard lock(mutex);
        return children;
    }
    // Hands the children over once the group is done.
    std::vector<Task<T>> takeChildren() {
        std::lock_guard lock(mutex);
        return std::move(children);
    }
    void cancelAll() {
        for (const auto& child : snapshot()) {
            child.cancel();
        }
    }
};

// Completes once every child of the group has ended; cancels them all when the parent task is cancelled, and
// the others when one fails.
template <class T, class Token>
auto asyncGroupDone(std::shared_ptr<TaskState> parent, std::shared_ptr<TaskGroupState<T>> group,
                    Token&& token) {
    return asio::async_initiate<Token, void()>(
        [parent = std::move(parent), group = std::move(group)](auto handler) {
            auto completion = std::make_shared<OnceCompletion<>>(std::move(handler));
            if (parent) {
                // Weakly: the parent task must not keep its own waiting frame alive.
                const std::weak_ptr<TaskGroupState<T>> weakGroup = group;
                const auto hook = parent->addHook([weakGroup] {
                    if (const auto group = weakGroup.lock()) {
                        group->cancelAll();
                    }
                });
                if (hook) {
                    completion->setCleanup([parent, id = *hook] { parent->removeHook(id); });
                } else {
                    group->cancelAll();
                }
            }
            for (const auto& child : group->snapshot()) {
                child.state()->onFinish([group, completion, child] {
                    bool cancelOthers = false;
                    bool last = false;
                    {
                        std::lock_guard lock(group->mutex);
                        if (auto error = child.error(); error && !group->firstError) {
                            group->firstError = error;
                            cancelOthers = true;
                        }
                        last = --group->remaining == 0;
                    }
                    if (cancelOthers) {
                        group->cancelAll();
                    }
                    if (last) {
                        completion->complete();
                    }
                });
            }
        },
        token);
}

// Starts every operation as a child task on the caller's executor and waits until all have ended. The first
// error cancels the other children; a cancellation of the caller cancels all of them. Either way the group
// waits for every child, then rethrows the first error.
template <class T>
asio::awaitable<std::vector<Task<T>>> runGroup(std::vector<asio::awaitable<T>> operations) {
    if (operations.empty()) {
        co_return std::vector<Task<T>>{};
    }
    const auto executor = co_await asio::this_coro::executor;
    auto group = std::make_shared<TaskGroupState<T>>();
    group->remaining = operations.size();
    group->children.reserve(operations.size());
    for (auto& operation : operations) {
        group->children.push_back(spawn(executor, std::move(operation)));
    }

    co_await asyncGroupDone(taskStateOf(executor), group, asio::use_awaitable);
    auto children = group->takeChildren();
    if (group->firstError) {
        std::rethrow_exception(group->firstError);
    }
    co_return children;
}

}  // namespace detail

// Runs the operations concurrently as a group of child tasks and returns their values in order.
template <class T>
asio::awaitable<std::vector<T>> whenAll(std::vector<asio::awaitable<T>> operations) {
    const auto children = co_await detail::runGroup<T>(std::move(operations));
    std::vector<T> values;
    values.reserve(children.size());
    for (const auto& child : children) {
        values.push_back(child.takeValue());
    }
    co_return values;
}

inline asio::awaitable<void> whenAll(std::vector<asio::awaitable<void>> operations) {
    co_await detail::runGroup<void>(std::move(operations));
}

}  // namespace quarn::runtime
