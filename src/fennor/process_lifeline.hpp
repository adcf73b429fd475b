#pragma once

#include <functional>
#include <memory>

namespace quarn::runtime {
class Pool;
}

namespace quarn::fennor {

// Watches the read end of the pipe that the process which started the extension holds open: when it
// reads end of file (or fails), that process has gone or let the extension go, and `onEnd` runs once, on
// the pool. The watcher takes the descriptor over. Destroying it stops the watch; `onEnd` does not run
// afterwards.
class ProcessLifeline {
  public:
    ProcessLifeline(runtime::Pool& pool, int descriptor, std::function<void()> onEnd);
    ~ProcessLifeline();
    ProcessLifeline(const ProcessLifeline&) = delete;
    ProcessLifeline& operator=(const ProcessLifeline&) = delete;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quarn::fennor
