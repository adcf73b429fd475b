#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/fileprovider/file_provider_operation.hpp"
#include "runtime/asio.hpp"

namespace quarn::platform {

// Faults that a test injects into the File Provider stand-in: per operation (and, when a domain identifier
// is given, only for that domain's calls), fail the next calls with an error or stall them until the test
// releases them. Rules are used in the order they were added; each counts down with every call it catches.
// A stalled call also ends when the task awaiting it is cancelled (with runtime::CancellationError); a
// released or failed call does nothing more than a call that was never stalled; calls still waiting when
// the faults go away (with their system) end with runtime::ContinuationDroppedError. Safe from any thread.
class FileProviderFaults {
  public:
    FileProviderFaults();
    ~FileProviderFaults();
    FileProviderFaults(const FileProviderFaults&) = delete;
    FileProviderFaults& operator=(const FileProviderFaults&) = delete;

    // The next `count` calls of `operation` fail with `error` without doing anything.
    void failNext(FileProviderOperation operation, FileProviderError error, int count = 1,
                  std::optional<std::string> domainId = std::nullopt);
    // The next `count` calls of `operation` wait, before doing anything, until released.
    void stallNext(FileProviderOperation operation, int count = 1,
                   std::optional<std::string> domainId = std::nullopt);

    // The next `count` calls of `operation` go on untouched: placed before another rule, it lets that rule
    // catch a later call (say, the second page of an enumeration).
    void passNext(FileProviderOperation operation, int count = 1,
                  std::optional<std::string> domainId = std::nullopt);

    // The calls of `operation` waiting now.
    std::size_t stalledCount(FileProviderOperation operation) const;
    // Lets the waiting calls of `operation` go on; answers how many there were.
    std::size_t release(FileProviderOperation operation);
    // Lets `count` of the waiting calls of `operation` go on, passing over the `skip` that wait longest;
    // answers how many went on.
    std::size_t release(FileProviderOperation operation, std::size_t count, std::size_t skip);
    // Ends the waiting calls of `operation` with `error`; answers how many there were.
    std::size_t release(FileProviderOperation operation, const FileProviderError& error);

    // While withheld, the registry answers no manager for the domain (as if the system had none to give).
    void withholdManager(const std::string& domainId, bool withheld = true);
    bool isManagerWithheld(const std::string& domainId) const;

    // Drops every rule that has not caught its calls yet and lets every waiting call go on.
    void reset();

    // Run by the stand-in at the start of each call: throws the injected error, waits while stalled, and in
    // every case suspends once, so that the call's answer reaches the caller through its own executor and
    // never inline.
    asio::awaitable<void> admit(FileProviderOperation operation, std::string domainId);
    // As admit(), but a call that goes on goes on at once, without suspending: for a call already running
    // as its own task on the pool, whose answer leaves through a post of its own.
    asio::awaitable<void> admitInPlace(FileProviderOperation operation, std::string domainId);

    // The rules' verdict on one call, taken at once (the rule that catches the call counts it): the call
    // goes on, fails with `error`, or is `stalled` and waits in waitWhileStalled() before it goes on.
    struct Verdict {
        std::optional<FileProviderError> error;
        bool stalled = false;
    };
    Verdict verdictFor(FileProviderOperation operation, const std::string& domainId);
    // The wait of a call that verdictFor() stalled, registered at once: from this call on it counts in
    // stalledCount() and release() reaches it. `answer` is called once, on the thread that releases the call,
    // with null or the release's error, or with runtime::ContinuationDroppedError when the faults go first.
    void waitWhileStalled(FileProviderOperation operation, std::function<void(std::exception_ptr)> answer);

  private:
    struct Rule {
        FileProviderOperation operation;
        std::optional<std::string> domainId;
        int remaining;
        std::optional<FileProviderError> error;  // none: stall (unless it passes)
        bool pass = false;
    };
    struct Stalled;

    std::optional<Rule> takeRule(FileProviderOperation operation, const std::string& domainId);
    // Waits until released (or the waiting task is cancelled).
    asio::awaitable<void> stall(FileProviderOperation operation);
    std::vector<std::unique_ptr<Stalled>> takeStalled(std::optional<FileProviderOperation> operation);
    void pruneLocked() const;

    mutable std::mutex mutex_;
    std::deque<Rule> rules_;
    mutable std::vector<std::unique_ptr<Stalled>> stalled_;
    std::set<std::string> withheldManagers_;
};

}  // namespace quarn::platform
