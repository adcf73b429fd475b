#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::lint {

// g++ 12 destroys a lambda closure that is a temporary of a full-expression containing co_await twice (the
// copies it captured are destroyed twice: a shared_ptr loses one reference too many). Until the compiler is
// fixed, a lambda in such an expression must capture nothing, or only by reference or `this`; anything else
// is named first (`auto start = [state] {...}; co_await withContinuation<T>(start);`).
struct Finding {
    std::size_t line = 0;
    std::string capture;    // the capture list as written, without the brackets
    std::string statement;  // the statement holding the co_await, whitespace collapsed
};

// Finds lambdas with owning captures in statements that contain co_await.
std::vector<Finding> findCapturingLambdasInCoAwait(std::string_view source);

// g++ 12 also miscompiles co_await inside the condition of an `if` or a `switch` (the coroutine hangs or
// crashes when it resumes). Await into a variable first, or in the statement's init-statement
// (`if (const bool ok = co_await f(); ok)`).
struct ConditionFinding {
    std::size_t line = 0;
    std::string keyword;  // "if" or "switch"
};
std::vector<ConditionFinding> findCoAwaitInConditions(std::string_view source);

// Runs both checks over every C++ file under the given folders; one line per finding, "path:line: ...".
std::vector<std::string> checkTree(const std::vector<std::filesystem::path>& roots);

}  // namespace quarn::lint
