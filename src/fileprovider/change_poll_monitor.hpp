#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/fileprovider/file_provider_domain.hpp"
#include "runtime/asio.hpp"
#include "runtime/pool.hpp"
#include "runtime/sequence_checker.hpp"
#include "runtime/task.hpp"

namespace quarn::common {
class QuarnService;
struct QuarnChangesResponse;
}  // namespace quarn::common

namespace quarn::platform {
class FileProviderSystem;
}

namespace quarn {

// A console answer that the change feed refuses: an HTTP status other than 2xx, 400 and 410, or the 403 that
// names the disabled desktop on-demand sync service.
class PollFailure : public std::runtime_error {
  public:
    enum class Kind { http, serviceDisabled };

    static PollFailure http(int status);
    static PollFailure serviceDisabled();

    Kind kind() const { return kind_; }
    // The HTTP status (403 for serviceDisabled).
    int status() const { return status_; }

  private:
    PollFailure(Kind kind, int status, const std::string& description);

    Kind kind_;
    int status_;
};

// The per-console change feed. For each mounted console one loop long-polls the console's change list
// (starting from the anchor it first asks of the console) and signals the working set of the console's File
// Provider domain whenever the console reports changes; it never lists items itself.
//
// A serialised object: its operations and every step of its loops run on its strand, one at a time, and the
// tables are re-read after every suspension. Each operation runs its whole body on the strand as a child task
// (runtime::runOn): callers on any executor await it and resume on their own executor, and the caller keeps
// the monitor alive until it has answered. Made with std::make_shared: a loop's task holds the monitor weakly
// until it runs, and does nothing when the monitor is gone by then.
//
// A loop: errors back off 2, 4, 8 ... 60 seconds (back to 2 after a page that decoded); a failed working-set
// signal is retried after 5, 10 ... 60 seconds while polling goes on with waitSeconds 0; HTTP 400 and 410
// drop the anchor and acquire a new one at once with a signal pending; the admin-disabled answer ends the
// loop for good and hands the console to onServiceDisabled. A loop that ends, however it ends, forgets the
// entries of its own generation, so that a later start always makes a new loop; the entries of a newer loop
// of the same console are never touched.
class ChangePollMonitor : public std::enable_shared_from_this<ChangePollMonitor> {
  public:
    using ServiceDisabledHandler = std::function<asio::awaitable<void>(std::string consoleId)>;

    static constexpr std::int32_t kWaitSeconds = 20;  // the console's long-poll wait with nothing pending
    static constexpr std::int32_t kLimit = 100;       // changes per page

    // The monitor signals the domains of `fileProvider`, which must outlive it.
    ChangePollMonitor(std::shared_ptr<common::QuarnService> service,
                      platform::FileProviderSystem& fileProvider, runtime::Strand strand);
    // A monitor without a File Provider system: it finds no manager for any domain, so every signal fails
    // (with its warning line) and is retried.
    ChangePollMonitor(std::shared_ptr<common::QuarnService> service, runtime::Strand strand);

    ChangePollMonitor(const ChangePollMonitor&) = delete;
    ChangePollMonitor& operator=(const ChangePollMonitor&) = delete;

    // Called, in a task of its own on the monitor's strand, when a loop ends because the console answered
    // that desktop on-demand sync is disabled by its administrator. Set once, before the first start.
    ServiceDisabledHandler onServiceDisabled;

    // Starts the console's loop for the domain. A running loop for a domain of the same identifier is kept
    // as it is (paused or not); a loop for another identifier is cancelled and replaced, and the pause goes.
    asio::awaitable<void> start(std::string consoleId, platform::FileProviderDomain domain);
    // Cancels and forgets the console's loop; nothing for a console without one.
    asio::awaitable<void> stop(std::string consoleId);
    // stop() for every console that has a loop at the call.
    asio::awaitable<void> stopAll();
    // Makes a running loop wait, from its next cycle on, until resumed.
    asio::awaitable<void> pause(std::string consoleId);
    asio::awaitable<void> resume(std::string consoleId);

    const runtime::Strand& strand() const { return strand_; }

    // The text of the retry line for an error: "HTTP <status>", "service disabled" or what() of any other.
    static std::string failureDescription(const std::exception_ptr& error);

  private:
    struct LoopState;
    enum class Step { proceed, nextCycle, exit };

    // The bodies of the operations, on the strand.
    asio::awaitable<void> startOnStrand(std::string consoleId, platform::FileProviderDomain domain);
    asio::awaitable<void> stopOnStrand(std::string consoleId);
    asio::awaitable<void> stopAllOnStrand();
    asio::awaitable<void> pauseOnStrand(std::string consoleId);
    asio::awaitable<void> resumeOnStrand(std::string consoleId);

    static asio::awaitable<void> runWhileAlive(std::weak_ptr<ChangePollMonitor> weak, std::string consoleId,
                                               std::uint64_t generation);
    asio::awaitable<void> runLoop(std::string consoleId, std::uint64_t generation);
    asio::awaitable<Step> runCycle(const std::string& consoleId, std::uint64_t generation, LoopState& loop);
    asio::awaitable<bool> waitWhilePaused(const std::string& consoleId, const LoopState& loop);
    asio::awaitable<Step> acquireAnchor(const std::string& consoleId, std::uint64_t generation,
                                        LoopState& loop);
    asio::awaitable<Step> queryChanges(const std::string& consoleId, std::uint64_t generation,
                                       LoopState& loop);
    asio::awaitable<Step> usePage(const std::string& consoleId, const std::string& oldAnchor,
                                  const common::QuarnChangesResponse& page, LoopState& loop);
    asio::awaitable<Step> handleFailure(const std::string& consoleId, std::uint64_t generation,
                                        std::exception_ptr error, LoopState& loop);
    asio::awaitable<bool> signalWorkingSet(std::string consoleId, std::int64_t retryIn);

    void stopLoop(const std::string& consoleId);
    void finishLoop(const std::string& consoleId, std::uint64_t generation);

    const std::shared_ptr<common::QuarnService> service_;
    platform::FileProviderSystem* const fileProvider_;
    const runtime::Strand strand_;
    const runtime::SequenceChecker onStrand_;

    // Strand only.
    std::map<std::string, runtime::Task<void>> loops_;
    std::map<std::string, platform::FileProviderDomain> domains_;
    std::set<std::string> paused_;
    std::map<std::string, std::uint64_t> generations_;
    std::uint64_t nextGeneration_ = 0;
};

}  // namespace quarn
