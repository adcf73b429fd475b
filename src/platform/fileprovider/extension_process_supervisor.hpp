#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider/extension_launcher.hpp"
#include "runtime/asio.hpp"
#include "runtime/timer.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::platform {

// When a domain's extension process is started again after it ended on its own.
struct ExtensionRestartPolicy {
    // The wait after the first unexpected end; each further end in a row doubles it, up to maxDelay.
    runtime::Duration firstDelay = std::chrono::seconds(1);
    runtime::Duration maxDelay = std::chrono::seconds(60);
    // A process that ran at least this long before it ended was healthy: the wait starts again at
    // firstDelay.
    runtime::Duration healthyAfter = std::chrono::seconds(60);
    // How long a process asked to end may take before it is killed.
    runtime::Duration killAfter = std::chrono::seconds(5);
    // How often a supervisor kept from starting processes (see HostClaim) asks again while a domain waits.
    runtime::Duration hostRetry = std::chrono::seconds(2);

    // The wait before the next start after `failures` unexpected ends in a row (1 for the first).
    runtime::Duration delayAfter(int failures) const;
};

// Keeps one extension process running for every connected domain of the File Provider stand-in:
// - domainConnected starts the domain's process, unless one runs already or a restart is pending;
// - a process that ends while its domain stays connected is started again after the policy's growing
//   delay (a process that cannot be started at all counts the same), so an extension that keeps crashing
//   is never restarted in a tight loop; one that ends with kExtensionSocketUnusableStatus can never serve
//   its domain here and is not started again (until the domain is disconnected and connected anew);
// - domainDisconnected (also used for a removed domain) cancels a pending restart and asks the process to
//   end, killing it when it does not end within the policy's time; a domain connected again meanwhile gets
//   a new process as soon as the old one has ended, without a delay;
// - signalEnumerator hands the system's signal to the domain's running process; none runs: it is dropped
//   (the next process lists its root when the application connects to it anyway);
// - shutdown() (and the destructor) ends every process and starts none afterwards.
//
// One supervisor of this user starts processes at a time: with a HostClaim, nothing is started until the
// claim answers true (asked at the first connected domain, then every policy.hostRetry while a connected
// domain waits); from then on the claim is not asked again. Another supervisor that holds the claim (a
// second copy of the application) thus keeps this one from starting a second process for a domain, and
// this one takes over when it goes. Without a claim the supervisor always starts processes.
//
// Safe from any thread: the table is guarded by one mutex, which is held while the launcher starts or
// signals a process and while the claim is asked (never while a process's exit is handled: exits and timer
// firings are handed to `executor` first). Owned by a shared_ptr: exits and timers refer to it weakly. Lines
// go to the runtime's diagnostics.
class ExtensionProcessSupervisor : public std::enable_shared_from_this<ExtensionProcessSupervisor> {
  public:
    // Answers whether this supervisor may start processes (true once it holds the right); may throw, which
    // counts as false (the first failure is logged).
    using HostClaim = std::function<bool()>;

    ExtensionProcessSupervisor(std::unique_ptr<ExtensionLauncher> launcher, runtime::TimerService& timers,
                               asio::any_io_executor executor, ExtensionRestartPolicy policy = {},
                               HostClaim claimHost = {});
    ~ExtensionProcessSupervisor();

    ExtensionProcessSupervisor(const ExtensionProcessSupervisor&) = delete;
    ExtensionProcessSupervisor& operator=(const ExtensionProcessSupervisor&) = delete;

    void domainConnected(const std::string& domainId);
    void domainDisconnected(const std::string& domainId);
    // Delivers the system's signal for the container to the domain's process; false when none runs or it
    // could not take the message.
    bool signalEnumerator(const std::string& domainId, std::string_view containerIdentifier);
    void shutdown();

    // The process id serving the domain now, or none (not started, ended, waiting for a restart).
    std::optional<pid_t> processOf(const std::string& domainId) const;
    // Whether a restart of the domain's process is waiting for its delay.
    bool isRestartPending(const std::string& domainId) const;
    // Whether this supervisor may start processes (see HostClaim).
    bool isHost() const;

  private:
    struct Domain {
        bool connected = false;
        std::unique_ptr<ExtensionProcess> process;
        std::uint64_t generation = 0;  // tells this process's exit from an earlier one's
        runtime::SteadyTime startedAt{};
        bool stopping = false;  // asked to end
        int failures = 0;       // unexpected ends in a row
        bool restartPending = false;
        runtime::Timer restartTimer;
        runtime::Timer killTimer;
    };

    void launchLocked(const std::string& domainId, Domain& domain);
    void scheduleRestartLocked(const std::string& domainId, Domain& domain, const std::string& why);
    void processEnded(const std::string& domainId, std::uint64_t generation, ExtensionExit exit);
    void restartDue(const std::string& domainId);
    void killDue(const std::string& domainId, std::uint64_t generation);
    bool claimHostLocked();
    void waitForHostLocked();
    void hostRetryDue();
    runtime::Timer::Deliver deliverToExecutor() const;

    const std::unique_ptr<ExtensionLauncher> launcher_;
    runtime::TimerService& timers_;
    const asio::any_io_executor executor_;
    const ExtensionRestartPolicy policy_;
    const HostClaim claimHost_;

    mutable std::mutex mutex_;
    std::map<std::string, Domain> domains_;
    std::uint64_t nextGeneration_ = 1;
    bool shutDown_ = false;
    bool host_ = false;
    bool waitingForHostLogged_ = false;
    bool claimFailureLogged_ = false;
    runtime::Timer hostRetryTimer_;
};

}  // namespace quarn::platform
