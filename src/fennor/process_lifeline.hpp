#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quarn::runtime {
class Pool;
}

namespace quarn::fennor {

// Watches the lifeline that the process which started the extension holds open (see
// platform/fileprovider/extension_program.hpp):
// - each line it reads (without its "\n") goes to `onMessage`, in order, on the pool; an empty line, and one
//   longer than platform::kExtensionMessageMaxLength, is dropped whole; bytes after the last "\n" wait for
//   the rest (and are dropped at the end);
// - when it reads end of file (or fails), that process has gone or let the extension go, and `onEnd` runs
//   once, on the pool, after every earlier message.
// The watcher takes the descriptor over. Destroying it stops the watch: neither handler is called after that
// (a call already under way may finish).
class ProcessLifeline {
  public:
    using MessageHandler = std::function<void(const std::string& message)>;

    ProcessLifeline(runtime::Pool& pool, int descriptor, std::function<void()> onEnd,
                    MessageHandler onMessage = {});
    ~ProcessLifeline();
    ProcessLifeline(const ProcessLifeline&) = delete;
    ProcessLifeline& operator=(const ProcessLifeline&) = delete;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quarn::fennor
