/*
 * Binds a checker to the main loop's thread and, in debug builds, reports a failed check with its
 * call site before aborting; with NDEBUG the factory ignores its loop.
 */
#include "runtime/sequence_checker.hpp"

#include <cstdio>
#include <cstdlib>

#include "runtime/main_loop.hpp"

namespace quarn::runtime {

#ifdef NDEBUG

SequenceChecker SequenceChecker::mainThread(const MainLoop& /*loop*/) {
    return SequenceChecker();
}

#else

SequenceChecker SequenceChecker::mainThread(const MainLoop& loop) {
    // The lambda keeps a bare pointer, so the loop must outlive the checker and its copies.
    const MainLoop* bound = &loop;
    return SequenceChecker([bound] { return bound->isMainThread(); }, "main thread");
}

void SequenceChecker::check(SourceLocation where) const {
    if (onSequence_()) {
        return;
    }
    std::fprintf(stderr, "%s:%u: %s: state of the %s touched off its sequence\n", where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name(), sequence_);
    std::fflush(stderr);
    std::abort();
}

#endif

}  // namespace quarn::runtime
