/*
 * Decides, from a queue of rules, whether a call goes on, fails or waits, and keeps the waiting
 * calls until they are answered. Each call takes at most one rule, under the mutex; with none, or
 * with a passing one, it goes on. Stalled calls are stored either as the continuation of a
 * suspended task or as a function to call, and both are answered through Stalled::answer().
 * Releasing first moves the entries out under the mutex and answers them after unlocking, because
 * an answer can run code that calls back into this object.
 */
#include "platform/fileprovider/file_provider_faults.hpp"

#include <algorithm>
#include <utility>

#include "runtime/continuation.hpp"

namespace quarn::platform {

// A waiting call: a suspended task (its continuation) or a call answered through a function.
struct FileProviderFaults::Stalled {
    Stalled(FileProviderOperation op, runtime::Continuation<void> c)
        : operation(op), continuation(std::move(c)) {}
    Stalled(FileProviderOperation op, std::function<void(std::exception_ptr)> a)
        : operation(op), answerFunction(std::move(a)) {}
    // An entry owes its call a single answer; a copy of one holding a function could give a
    // second.
    Stalled(const Stalled&) = delete;
    Stalled& operator=(const Stalled&) = delete;
    // Covers only calls that wait through a function. A call held by a continuation is ended by
    // the continuation's own destruction.
    ~Stalled() {
        if (answerFunction) {
            answer(std::make_exception_ptr(runtime::ContinuationDroppedError()));
        }
    }

    // Answers the call once; false when it was answered already (its task cancelled).
    bool answer(std::exception_ptr error) {
        // A null error lets the call go on, any other ends it with that error.
        if (continuation) {
            return error ? continuation->resumeThrowing(std::move(error)) : continuation->resume();
        }
        // The member is emptied before the function runs, so a second answer, or the destructor,
        // finds nothing left to call, even if the function itself leads back here.
        auto function = std::exchange(answerFunction, {});
        if (!function) {
            return false;
        }
        function(std::move(error));
        return true;
    }
    bool answered() const { return continuation ? continuation->isResumed() : !answerFunction; }

    FileProviderOperation operation;
    std::optional<runtime::Continuation<void>> continuation;
    std::function<void(std::exception_ptr)> answerFunction;
};

FileProviderFaults::FileProviderFaults() = default;

// Calls still waiting are answered with runtime::ContinuationDroppedError when their continuations go.
FileProviderFaults::~FileProviderFaults() = default;

void FileProviderFaults::failNext(FileProviderOperation operation, FileProviderError error, int count,
                                  std::optional<std::string> domainId) {
    // A rule must start with at least 1: takeRule() removes it when the count reaches exactly 0,
    // and one starting at 0 would go to -1 and stay.
    if (count <= 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{operation, std::move(domainId), count, std::move(error)});
}

void FileProviderFaults::stallNext(FileProviderOperation operation, int count,
                                   std::optional<std::string> domainId) {
    if (count <= 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // No error and no pass flag is what marks a rule as a stall.
    rules_.push_back(Rule{operation, std::move(domainId), count, std::nullopt});
}

void FileProviderFaults::passNext(FileProviderOperation operation, int count,
                                  std::optional<std::string> domainId) {
    if (count <= 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // The pass flag is tested before the error, so a rule without an error does not stall the call
    // when it is set.
    rules_.push_back(Rule{operation, std::move(domainId), count, std::nullopt, true});
}

// A call whose task was cancelled has already been answered; it no longer counts as waiting.
void FileProviderFaults::pruneLocked() const {
    // A cancelled task leaves its entry behind in the list, so each count or release prunes first.
    // The list is mutable because stalledCount(), which is const, does this too.
    std::erase_if(stalled_, [](const auto& stalled) { return stalled->answered(); });
}

std::size_t FileProviderFaults::stalledCount(FileProviderOperation operation) const {
    std::lock_guard lock(mutex_);
    pruneLocked();
    return static_cast<std::size_t>(std::count_if(
        stalled_.begin(), stalled_.end(), [operation](const auto& s) { return s->operation == operation; }));
}

std::vector<std::unique_ptr<FileProviderFaults::Stalled>> FileProviderFaults::takeStalled(
    std::optional<FileProviderOperation> operation) {
    std::lock_guard lock(mutex_);
    pruneLocked();
    // Splitting into two lists keeps the order of waiting in both, which the skip of release()
    // depends on.
    std::vector<std::unique_ptr<Stalled>> taken;
    std::vector<std::unique_ptr<Stalled>> kept;
    for (auto& stalled : stalled_) {
        (!operation || stalled->operation == *operation ? taken : kept).push_back(std::move(stalled));
    }
    stalled_ = std::move(kept);
    return taken;
}

std::size_t FileProviderFaults::release(FileProviderOperation operation) {
    // Resumed outside the lock: a resume only queues the answer, but it also runs the task's clean-up.
    std::size_t released = 0;
    for (const auto& stalled : takeStalled(operation)) {
        // Counts only answers that took effect: a task cancelled after the entry was taken from
        // the list, but before this line, is not counted.
        released += stalled->answer(nullptr) ? 1 : 0;
    }
    return released;
}

std::size_t FileProviderFaults::release(FileProviderOperation operation, std::size_t count,
                                        std::size_t skip) {
    std::vector<std::unique_ptr<Stalled>> taken;
    {
        std::lock_guard lock(mutex_);
        pruneLocked();
        std::vector<std::unique_ptr<Stalled>> kept;
        std::size_t seen = 0;
        for (auto& stalled : stalled_) {
            const bool matches = stalled->operation == operation;
            // With three calls waiting, count 1 and skip 1, the first is passed over (seen is 0),
            // the second is taken, and the third is kept because one is already taken. Calls of
            // other operations do not advance seen.
            const bool take = matches && seen >= skip && taken.size() < count;
            seen += matches ? 1 : 0;
            (take ? taken : kept).push_back(std::move(stalled));
        }
        stalled_ = std::move(kept);
    }
    std::size_t released = 0;
    for (const auto& stalled : taken) {
        released += stalled->answer(nullptr) ? 1 : 0;
    }
    return released;
}

std::size_t FileProviderFaults::release(FileProviderOperation operation, const FileProviderError& error) {
    std::size_t released = 0;
    for (const auto& stalled : takeStalled(operation)) {
        // Each call gets an exception object of its own, copied from the given error.
        released += stalled->answer(std::make_exception_ptr(error)) ? 1 : 0;
    }
    return released;
}

void FileProviderFaults::withholdManager(const std::string& domainId, bool withheld) {
    std::lock_guard lock(mutex_);
    if (withheld) {
        withheldManagers_.insert(domainId);
    } else {
        withheldManagers_.erase(domainId);
    }
}

bool FileProviderFaults::isManagerWithheld(const std::string& domainId) const {
    std::lock_guard lock(mutex_);
    return withheldManagers_.count(domainId) != 0;
}

// The rules go before the waiting calls are answered, so a call that goes on and calls again is
// not caught by an old rule. Withheld managers are given back as well.
void FileProviderFaults::reset() {
    {
        std::lock_guard lock(mutex_);
        rules_.clear();
        withheldManagers_.clear();
    }
    for (const auto& stalled : takeStalled(std::nullopt)) {
        stalled->answer(nullptr);
    }
}

std::optional<FileProviderFaults::Rule> FileProviderFaults::takeRule(FileProviderOperation operation,
                                                                     const std::string& domainId) {
    std::lock_guard lock(mutex_);
    // The first match wins, and a rule without a domain matches every domain. After passNext() and
    // then failNext() for one operation, the first call goes on and the second fails.
    const auto it = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& rule) {
        return rule.operation == operation && (!rule.domainId || *rule.domainId == domainId);
    });
    if (it == rules_.end()) {
        return std::nullopt;
    }
    // Copied before the count changes, as the erase below would leave the iterator dangling.
    Rule caught = *it;
    if (--it->remaining == 0) {
        rules_.erase(it);
    }
    return caught;
}

asio::awaitable<void> FileProviderFaults::admit(FileProviderOperation operation, std::string domainId) {
    const auto rule = takeRule(operation, domainId);
    if (!rule || rule->pass) {
        const auto answerAtOnce = [](runtime::Continuation<void> continuation) { continuation.resume(); };
        co_await runtime::withContinuation<void>(answerAtOnce);
        co_return;
    }
    if (rule->error) {
        // The reference points into the local rule, which stays in the coroutine's frame until the
        // wait below is over.
        const FileProviderError& error = *rule->error;
        const auto failAtOnce = [&error](runtime::Continuation<void> continuation) {
            continuation.resumeThrowing(error);
        };
        co_await runtime::withContinuation<void>(failAtOnce);
        co_return;
    }
    co_await stall(operation);
}

// Takes the rule just as admit() does but only reports the outcome, for callers that are not
// coroutines. A stalled verdict has already used up its count, so waitWhileStalled() looks up no
// rule.
FileProviderFaults::Verdict FileProviderFaults::verdictFor(FileProviderOperation operation,
                                                           const std::string& domainId) {
    const auto rule = takeRule(operation, domainId);
    if (!rule || rule->pass) {
        return {};
    }
    if (rule->error) {
        return {rule->error, false};
    }
    return {std::nullopt, true};
}

void FileProviderFaults::waitWhileStalled(FileProviderOperation operation,
                                          std::function<void(std::exception_ptr)> answer) {
    std::lock_guard lock(mutex_);
    stalled_.push_back(std::make_unique<Stalled>(operation, std::move(answer)));
}

asio::awaitable<void> FileProviderFaults::admitInPlace(FileProviderOperation operation,
                                                       std::string domainId) {
    const auto rule = takeRule(operation, domainId);
    if (!rule || rule->pass) {
        co_return;
    }
    if (rule->error) {
        throw *rule->error;
    }
    co_await stall(operation);
}

asio::awaitable<void> FileProviderFaults::stall(FileProviderOperation operation) {
    // This object is used only while the entry is being registered. Neither this coroutine nor the
    // admit functions touch it after the wait, so a call can still end properly when the faults
    // are destroyed meanwhile.
    const auto wait = [this, operation](runtime::Continuation<void> continuation) {
        std::lock_guard lock(mutex_);
        stalled_.push_back(std::make_unique<Stalled>(operation, std::move(continuation)));
    };
    // With this mode, cancelling the task resumes it at once; its entry then reports itself as
    // answered and is dropped at the next pruning.
    co_await runtime::withContinuation<void>(wait, runtime::ContinuationCancel::resume);
}

}  // namespace quarn::platform
