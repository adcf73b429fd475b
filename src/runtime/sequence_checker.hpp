#pragma once

#include <source_location>

#ifndef NDEBUG
#include <functional>
#include <utility>
#endif

namespace quarn::runtime {

class MainLoop;

// Says which sequence an object's state belongs to (the main thread, one strand) and checks, in debug
// builds, that the state is touched only there: an object bound to the main thread keeps one and calls
// check() in its members, notably after each co_await, where a coroutine that left its executor would be
// found out. A failed check writes what was touched where to standard error and aborts the process.
//
// In release builds (NDEBUG) the checker holds nothing, calledOnValidSequence() answers true and check()
// compiles to nothing.
class SequenceChecker {
  public:
    // Bound to the thread that runs `loop` (the thread that made it).
    static SequenceChecker mainThread(const MainLoop& loop);
    // Bound to a strand, or any serialised executor that tells whether the calling thread runs it now.
    template <class Strand>
    static SequenceChecker onStrand(const Strand& strand) {
#ifdef NDEBUG
        static_cast<void>(strand);
        return SequenceChecker();
#else
        return SequenceChecker([strand] { return strand.running_in_this_thread(); }, "strand");
#endif
    }

#ifdef NDEBUG
    bool calledOnValidSequence() const {
        return true;
    }
    void check(std::source_location = std::source_location::current()) const {}

  private:
    SequenceChecker() = default;
#else
    bool calledOnValidSequence() const {
        return onSequence_();
    }
    void check(std::source_location where = std::source_location::current()) const;

  private:
    SequenceChecker(std::function<bool()> onSequence, const char* sequence)
        : onSequence_(std::move(onSequence)), sequence_(sequence) {}

    std::function<bool()> onSequence_;
    const char* sequence_;
#endif
};

}  // namespace quarn::runtime
