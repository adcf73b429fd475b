#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

    // The wait before the next start after `failures` unexpected ends in a row (1 for the first).
    runtime::Duration delayAfter(int failures) const;
};

// Keeps one extension process running for every connected domain of the File Provider stand-in:
// - domainConnected starts the domain's process, unless one runs already or a restart is pending;
// - a process that ends while its domain stays connected is started again after the policy's growing
//   delay (a process that cannot be started at all counts the same), so an extension that keeps crashing
//   is never restarted in a tight loop;
// - domainDisconnected (also used for a removed domain) cancels a pending restart and asks the process to
//   end, killing it when it does not end within the policy's time; a domain connected again meanwhile gets
//   a new process as soon as the old one has ended, without a delay;
// - shutdown() (and the destructor) ends every process and starts none afterwards.
//
// Safe from any thread: the table is guarded by one mutex, which is held while the launcher starts or
// signals a process (never while a process's exit is handled: exits and timer firings are handed to
// `executor` first). Owned by a shared_ptr: exits and timers refer to it weakly. Lines go to the runtime's
// diagnostics.
class ExtensionProcessSupervisor : public std::enable_shared_from_this<ExtensionProcessSupervisor> {
  public:
    ExtensionProcessSupervisor(std::unique_ptr<ExtensionLauncher> launcher, runtime::TimerService& timers,
                               asio::any_io_executor executor, ExtensionRestartPolicy policy = {});
    ~ExtensionProcessSupervisor();

    ExtensionProcessSupervisor(const ExtensionProcessSupervisor&) = delete;
    ExtensionProcessSupervisor& operator=(const ExtensionProcessSupervisor&) = delete;

    void domainConnected(const std::string& domainId);
    void domainDisconnected(const std::string& domainId);
    void shutdown();

    // The process id serving the domain now, or none (not started, ended, waiting for a restart).
    std::optional<pid_t> processOf(const std::string& domainId) const;
    // Whether a restart of the domain's process is waiting for its delay.
    bool isRestartPending(const std::string& domainId) const;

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
    runtime::Timer::Deliver deliverToExecutor() const;

    const std::unique_ptr<ExtensionLauncher> launcher_;
    runtime::TimerService& timers_;
    const asio::any_io_executor executor_;
    const ExtensionRestartPolicy policy_;

    mutable std::mutex mutex_;
    std::map<std::string, Domain> domains_;
    std::uint64_t nextGeneration_ = 1;
    bool shutDown_ = false;
};

}  // namespace quarn::platform
