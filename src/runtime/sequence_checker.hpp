#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#ifndef NDEBUG
#include <functional>
#include <utility>
#endif

namespace quarn::runtime {

class MainLoop;

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Where a check was called from, for a standard library that lacks std::source_location with this compiler
// (libstdc++ 12 under clang 14, as the fuzz targets are built).
class SourceLocation {
  public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.line_ = line;
        where.function_ = function;
        return where;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr const char* function_name() const noexcept { return function_; }

  private:
    const char* file_ = "";
    unsigned line_ = 0;
    const char* function_ = "";
};
#endif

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
    void check(SourceLocation = SourceLocation::current()) const {}

  private:
    SequenceChecker() = default;
#else
    bool calledOnValidSequence() const {
        return onSequence_();
    }
    void check(SourceLocation where = SourceLocation::current()) const;

  private:
    SequenceChecker(std::function<bool()> onSequence, const char* sequence)
        : onSequence_(std::move(onSequence)), sequence_(sequence) {}

    std::function<bool()> onSequence_;
    const char* sequence_;
#endif
};

}  // namespace quarn::runtime
