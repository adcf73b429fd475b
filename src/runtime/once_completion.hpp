#pragma once

#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/unique_function.hpp"

namespace quarn::runtime {

// The completion of one asynchronous operation, safe to complete from any thread and any number of times:
// the first call wins and delivers its arguments to the waiting handler through the handler's executor
// (never inline, so a caller may hold its own lock); later calls do nothing and report false. Whatever the
// operation registered for clean-up (a cancel hook, a timer) runs once, by the winner.
template <class... Args>
class OnceCompletion {
  public:
    template <class Handler>
    explicit OnceCompletion(Handler&& handler)
        : executor_(asio::get_associated_executor(handler)), handler_(std::forward<Handler>(handler)) {}

    OnceCompletion(const OnceCompletion&) = delete;
    OnceCompletion& operator=(const OnceCompletion&) = delete;

    // Run once by the winning complete() before delivery, or at once when the operation already completed.
    void setCleanup(UniqueFunction<void()> cleanup) {
        {
            std::lock_guard lock(mutex_);
            if (!done_) {
                cleanup_ = std::move(cleanup);
                return;
            }
        }
        cleanup();
    }

    bool complete(Args... args) {
        UniqueFunction<void(Args...)> handler;
        UniqueFunction<void()> cleanup;
        {
            std::lock_guard lock(mutex_);
            if (done_) {
                return false;
            }
            done_ = true;
            handler = std::move(handler_);
            cleanup = std::move(cleanup_);
        }
        if (cleanup) {
            cleanup();
        }
        asio::post(executor_,
                   [handler = std::move(handler), args = std::make_tuple(std::move(args)...)]() mutable {
                       std::apply(handler, std::move(args));
                   });
        return true;
    }

    bool isDone() const {
        std::lock_guard lock(mutex_);
        return done_;
    }

  private:
    mutable std::mutex mutex_;
    bool done_ = false;
    asio::any_io_executor executor_;
    UniqueFunction<void(Args...)> handler_;
    UniqueFunction<void()> cleanup_;
};

}  // namespace quarn::runtime
