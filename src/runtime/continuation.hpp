#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/asio.hpp"
#include "runtime/once_completion.hpp"
#include "runtime/task.hpp"

namespace quarn::runtime {

// The continuation was destroyed without ever being resumed (its callback was dropped).
class ContinuationDroppedError : public std::runtime_error {
  public:
    ContinuationDroppedError() : std::runtime_error("The callback was dropped without an answer.") {}
};

enum class ContinuationCancel {
    ignore,  // a cancellation of the waiting task does not end the wait
    resume,  // a cancellation ends the wait with CancellationError
};

namespace detail {

template <class T>
using ContinuationValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
using ContinuationCompletion = OnceCompletion<std::exception_ptr, std::optional<ContinuationValue<T>>>;

// Shared by the copies of one Continuation; the last copy to go resumes the waiter with an error when no
// one resumed it.
template <class T>
struct ContinuationCore {
    explicit ContinuationCore(std::shared_ptr<ContinuationCompletion<T>> c) : completion(std::move(c)) {}
    ~ContinuationCore() {
        completion->complete(std::make_exception_ptr(ContinuationDroppedError()), std::nullopt);
    }
    std::shared_ptr<ContinuationCompletion<T>> completion;
};

}  // namespace detail

// The resume side of withContinuation: resumes the waiting coroutine exactly once, from any thread. Later
// resumes (a late callback after a timeout) do nothing and return false.
template <class T>
class Continuation {
  public:
    explicit Continuation(std::shared_ptr<detail::ContinuationCore<T>> core) : core_(std::move(core)) {}

    template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
    bool resume(U value) const {
        return core_->completion->complete(
            nullptr, std::make_optional<detail::ContinuationValue<T>>(std::move(value)));
    }
    template <class U = T, class = std::enable_if_t<std::is_void_v<U>>>
    bool resume() const {
        return core_->completion->complete(nullptr, std::make_optional(std::monostate{}));
    }
    bool resumeThrowing(std::exception_ptr error) const {
        return core_->completion->complete(std::move(error), std::nullopt);
    }
    template <class E>
    bool resumeThrowing(E error) const {
        return resumeThrowing(std::make_exception_ptr(std::move(error)));
    }
    bool isResumed() const { return core_->completion->isDone(); }

  private:
    std::shared_ptr<detail::ContinuationCore<T>> core_;
};

namespace detail {

template <class T, class Start, class Token>
auto asyncContinuation(Start& start, ContinuationCancel onCancel, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, std::optional<ContinuationValue<T>>)>(
        [&start, onCancel](auto handler) {
            const auto task = taskStateOfHandler(handler);
            auto completion = std::make_shared<ContinuationCompletion<T>>(std::move(handler));
            if (task && onCancel == ContinuationCancel::resume) {
                // The hook refers to the completion weakly: the task must not keep its own waiting frame
                // alive.
                const std::weak_ptr<ContinuationCompletion<T>> weakCompletion = completion;
                const auto hook = task->addHook([weakCompletion] {
                    if (const auto completion = weakCompletion.lock()) {
                        completion->complete(std::make_exception_ptr(CancellationError()), std::nullopt);
                    }
                });
                if (!hook) {
                    completion->complete(std::make_exception_ptr(CancellationError()), std::nullopt);
                    return;
                }
                completion->setCleanup([task, id = *hook] { task->removeHook(id); });
            }
            start(Continuation<T>(std::make_shared<ContinuationCore<T>>(completion)));
        },
        token);
}

}  // namespace detail

// Suspends the calling coroutine and calls `start` with a Continuation<T> that an outside callback resumes.
// `start` runs inside this call, before the coroutine suspends; a resume from inside it is delivered after.
// Name a `start` lambda that captures by value before the co_await statement (see tests/lint).
template <class T, class Start>
asio::awaitable<T> withContinuation(Start start, ContinuationCancel onCancel = ContinuationCancel::ignore) {
    // The awaitable rethrows the exception_ptr argument when it is set.
    auto value = co_await detail::asyncContinuation<T>(start, onCancel, asio::use_awaitable);
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*value);
    }
}

}  // namespace quarn::runtime
