#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "runtime/continuation.hpp"

namespace quarn {

// Resumes one suspended wait at most once, whichever of several parties comes first: the wait installs its
// continuation, and any party may call resume() with its answer, from any thread, before or after the
// installation. The first answer is the one the wait gets; the later ones are ignored. The continuation is
// resumed exactly once, always outside the lock: by the first resume() after the installation, or by
// install() itself when an answer came first.
//
// `Continuation` is anything with `resume(bool)`; the stabilisation wait uses runtime::Continuation<bool>.
template <class Continuation>
class BasicOneShotResume {
  public:
    void install(Continuation continuation) {
        std::optional<bool> answer;
        {
            std::lock_guard lock(lock_);
            if (!result_) {
                continuation_.emplace(std::move(continuation));
                return;
            }
            answer = result_;
        }
        continuation.resume(*answer);
    }

    void resume(bool value) {
        std::optional<Continuation> taken;
        {
            std::lock_guard lock(lock_);
            if (result_) {
                return;
            }
            result_ = value;
            taken.swap(continuation_);
        }
        if (taken) {
            taken->resume(value);
        }
    }

    // The first answer, once one came.
    std::optional<bool> result() const {
        std::lock_guard lock(lock_);
        return result_;
    }

  private:
    mutable std::mutex lock_;
    std::optional<Continuation> continuation_;
    std::optional<bool> result_;
};

using OneShotResume = BasicOneShotResume<runtime::Continuation<bool>>;

}  // namespace quarn
