/*
 * Runs a small state machine for each domain: connect and disconnect calls, process exits and
 * timer firings all take mutex_, look the domain up in domains_ and decide whether to launch,
 * wait, stop or forget it. Exits and firings are posted to executor_ first and enter through
 * processEnded, restartDue, killDue or hostRetryDue. Such a posted call may arrive late, so each
 * of these checks the current state again before acting. The methods ending in Locked expect the
 * caller to hold mutex_, which is not recursive.
 */
#include "platform/fileprovider/extension_process_supervisor.hpp"

#include <algorithm>
#include <utility>

#include "platform/fileprovider/extension_program.hpp"
#include "runtime/diagnostics.hpp"

namespace quarn::platform {
namespace {

using runtime::DiagnosticLevel;

// Prints up to three decimals without trailing zeros: 1500 ms gives "1.5 s", 2000 ms gives "2 s".
std::string seconds(runtime::Duration duration) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    std::string text = std::to_string(milliseconds / 1000);
    if (const auto rest = milliseconds % 1000; rest != 0) {
        // Adding 1000 keeps the leading zeros of the fraction: 50 becomes "1050", then "050", and
        // the loop trims it to "05". The loop ends before the string is empty because rest is not
        // zero.
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
        text += "." + fraction;
    }
    return text + " s";
}

void log(DiagnosticLevel level, const std::string& domainId, const std::string& text) {
    runtime::diagnostic(level, "File Provider: the extension of domain " + domainId + " " + text);
}

void logHost(DiagnosticLevel level, const std::string& text) {
    runtime::diagnostic(level, "File Provider: " + text);
}

}  // namespace

// With the default policy, failures 1, 2, 3 and 4 give 1, 2, 4 and 8 s; 7 reaches 64 s and is cut
// to 60 s. The loop stops once maxDelay is reached, so a large failure count cannot overflow the
// duration.
runtime::Duration ExtensionRestartPolicy::delayAfter(int failures) const {
    runtime::Duration delay = firstDelay;
    for (int i = 1; i < failures && delay < maxDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, maxDelay);
}

// Without a claim host_ starts out true, so claimHostLocked never calls the empty function. host_
// reads claimHost_, which therefore has to stay declared before it in the class.
ExtensionProcessSupervisor::ExtensionProcessSupervisor(std::unique_ptr<ExtensionLauncher> launcher,
                                                       runtime::TimerService& timers,
                                                       asio::any_io_executor executor,
                                                       ExtensionRestartPolicy policy, HostClaim claimHost)
    : launcher_(std::move(launcher)),
      timers_(timers),
      executor_(std::move(executor)),
      policy_(policy),
      claimHost_(std::move(claimHost)),
      host_(!claimHost_) {}

ExtensionProcessSupervisor::~ExtensionProcessSupervisor() {
    shutdown();
}

// The returned function copies the executor and not `this`, so a timer can deliver its firing even
// after the supervisor is gone; the weak pointer in the handler then makes it do nothing.
runtime::Timer::Deliver ExtensionProcessSupervisor::deliverToExecutor() const {
    return [executor = executor_](runtime::UniqueFunction<void()> firing) {
        asio::post(executor, std::move(firing));
    };
}

void ExtensionProcessSupervisor::domainConnected(const std::string& domainId) {
    std::lock_guard lock(mutex_);
    if (shutDown_) {
        return;
    }
    // Creates the entry when the domain is new. It is kept even if nothing can be launched yet,
    // because hostRetryDue finds the waiting domains through it.
    Domain& domain = domains_[domainId];
    if (domain.connected) {
        return;
    }
    domain.connected = true;
    domain.failures = 0;
    // A process still ending is replaced as soon as its exit is reported.
    if (domain.process) {
        return;
    }
    if (claimHostLocked()) {
        launchLocked(domainId, domain);
    } else {
        waitForHostLocked();
    }
}

void ExtensionProcessSupervisor::domainDisconnected(const std::string& domainId) {
    std::lock_guard lock(mutex_);
    const auto found = domains_.find(domainId);
    if (found == domains_.end()) {
        return;
    }
    Domain& domain = found->second;
    domain.connected = false;
    domain.restartPending = false;
    // Invalidating the timer does not recall a firing already posted to the executor; restartDue
    // drops that one because restartPending is now false or the entry is gone.
    domain.restartTimer.invalidate();
    if (!domain.process) {
        domains_.erase(found);
        return;
    }
    // Reached when the domain was connected and disconnected again while its process was still
    // ending. The first request and its kill timer stay in force, so the deadline is not pushed
    // back.
    if (domain.stopping) {
        return;
    }
    domain.stopping = true;
    log(DiagnosticLevel::info, domainId,
        "is asked to end (process " + std::to_string(domain.process->pid()) + ")");
    domain.process->terminate();
    const std::weak_ptr<ExtensionProcessSupervisor> weak = weak_from_this();
    // The handler carries the generation, so a late firing cannot kill a newer process of the same
    // domain. The entry keeps the process until processEnded takes it out.
    domain.killTimer = runtime::Timer::withDelivery(timers_, policy_.killAfter, false, deliverToExecutor(),
                                                    [weak, domainId, generation = domain.generation] {
                                                        if (const auto self = weak.lock()) {
                                                            self->killDue(domainId, generation);
                                                        }
                                                    });
}

bool ExtensionProcessSupervisor::signalEnumerator(const std::string& domainId,
                                                  std::string_view containerIdentifier) {
    std::lock_guard lock(mutex_);
    const auto found = domains_.find(domainId);
    // A process already asked to end is treated like a missing one: the signal is refused and not
    // kept for its successor.
    if (found == domains_.end() || !found->second.process || found->second.stopping) {
        return false;
    }
    std::string message(kExtensionSignalEnumeratorMessage);
    message += ' ';
    message += containerIdentifier;
    if (found->second.process->deliver(message)) {
        return true;
    }
    log(DiagnosticLevel::warn, domainId,
        "could not be signalled (process " + std::to_string(found->second.process->pid()) + ")");
    return false;
}

// May be called again, as the destructor does after an explicit call: the second pass finds an
// empty table. Exits and firings that arrive later find no entry and return.
void ExtensionProcessSupervisor::shutdown() {
    std::vector<std::unique_ptr<ExtensionProcess>> processes;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        hostRetryTimer_.invalidate();
        for (auto& [domainId, domain] : domains_) {
            domain.restartTimer.invalidate();
            domain.killTimer.invalidate();
            if (domain.process) {
                // The handles leave the table under the lock but are destroyed after it is
                // released, so waiting for a slow process does not block other callers of the
                // supervisor.
                processes.push_back(std::move(domain.process));
            }
        }
        domains_.clear();
    }
    // Every process is asked at once, then each handle waits for its own, outside the lock.
    for (const auto& process : processes) {
        process->terminate();
    }
    processes.clear();
}

std::optional<pid_t> ExtensionProcessSupervisor::processOf(const std::string& domainId) const {
    std::lock_guard lock(mutex_);
    const auto found = domains_.find(domainId);
    if (found == domains_.end() || !found->second.process) {
        return std::nullopt;
    }
    return found->second.process->pid();
}

bool ExtensionProcessSupervisor::isHost() const {
    std::lock_guard lock(mutex_);
    return host_;
}

// Once host_ is true it never goes back to false here. A claim that throws leaves it false, so the
// caller goes on waiting and the claim is asked again at the next retry.
bool ExtensionProcessSupervisor::claimHostLocked() {
    if (host_) {
        return true;
    }
    try {
        host_ = claimHost_();
    } catch (const std::exception& error) {
        if (!claimFailureLogged_) {
            claimFailureLogged_ = true;
            logHost(DiagnosticLevel::warn,
                    std::string("cannot tell whether another copy of the application runs the extensions: ") +
                        error.what());
        }
    }
    // Logged at most once, since later calls return at the top, and only if the waiting was
    // announced before.
    if (host_ && waitingForHostLogged_) {
        logHost(DiagnosticLevel::info,
                "the copy of the application that ran the extensions has gone; this one "
                "starts them now");
    }
    return host_;
}

void ExtensionProcessSupervisor::waitForHostLocked() {
    if (!waitingForHostLogged_) {
        waitingForHostLogged_ = true;
        logHost(DiagnosticLevel::info,
                "another copy of the application runs this user's extensions; this one "
                "starts none while it runs");
    }
    // One timer serves all waiting domains; a further domain that connects meanwhile does not
    // start a second one.
    if (hostRetryTimer_.isValid()) {
        return;
    }
    const std::weak_ptr<ExtensionProcessSupervisor> weak = weak_from_this();
    hostRetryTimer_ =
        runtime::Timer::withDelivery(timers_, policy_.hostRetry, false, deliverToExecutor(), [weak] {
            if (const auto self = weak.lock()) {
                self->hostRetryDue();
            }
        });
}

void ExtensionProcessSupervisor::hostRetryDue() {
    std::lock_guard lock(mutex_);
    // Clears the timer that has just fired; otherwise the isValid check in waitForHostLocked could
    // take it for a pending one and the retries would stop.
    hostRetryTimer_.invalidate();
    if (shutDown_ || host_) {
        return;
    }
    const bool waiting = std::any_of(domains_.begin(), domains_.end(), [](const auto& entry) {
        return entry.second.connected && !entry.second.process;
    });
    // No domain needs a process now, so the retries end here; the next domainConnected asks the
    // claim again and restarts them if needed.
    if (!waiting) {
        return;
    }
    if (!claimHostLocked()) {
        waitForHostLocked();
        return;
    }
    for (auto& [domainId, domain] : domains_) {
        if (domain.connected && !domain.process && !domain.restartPending) {
            launchLocked(domainId, domain);
        }
    }
}

bool ExtensionProcessSupervisor::isRestartPending(const std::string& domainId) const {
    std::lock_guard lock(mutex_);
    const auto found = domains_.find(domainId);
    return found != domains_.end() && found->second.restartPending;
}

// Expects that the domain has no process and that host_ is true. Each attempt uses up a new
// generation number, even a failed one.
void ExtensionProcessSupervisor::launchLocked(const std::string& domainId, Domain& domain) {
    const std::uint64_t generation = nextGeneration_++;
    const std::weak_ptr<ExtensionProcessSupervisor> weak = weak_from_this();
    auto onExit = [weak, domainId, generation, executor = executor_](ExtensionExit exit) {
        // Posting matters even if the exit is reported while launch is still running: processEnded
        // then waits for mutex_ on the executor and sees the generation stored below, where a
        // direct call would lock the mutex twice.
        asio::post(executor, [weak, domainId, generation, exit] {
            if (const auto self = weak.lock()) {
                self->processEnded(domainId, generation, exit);
            }
        });
    };
    try {
        domain.process = launcher_->launch(domainId, std::move(onExit));
    } catch (const std::exception& error) {
        scheduleRestartLocked(domainId, domain, std::string("could not be started: ") + error.what());
        return;
    }
    domain.generation = generation;
    domain.startedAt = timers_.now();
    domain.stopping = false;
    log(DiagnosticLevel::info, domainId, "started (process " + std::to_string(domain.process->pid()) + ")");
}

void ExtensionProcessSupervisor::scheduleRestartLocked(const std::string& domainId, Domain& domain,
                                                       const std::string& why) {
    // Counted before the delay is computed, so the first failure passes 1 to delayAfter and waits
    // firstDelay.
    ++domain.failures;
    const auto delay = policy_.delayAfter(domain.failures);
    log(DiagnosticLevel::warn, domainId, why + "; starting it again in " + seconds(delay));
    domain.restartPending = true;
    const std::weak_ptr<ExtensionProcessSupervisor> weak = weak_from_this();
    domain.restartTimer =
        runtime::Timer::withDelivery(timers_, delay, false, deliverToExecutor(), [weak, domainId] {
            if (const auto self = weak.lock()) {
                self->restartDue(domainId);
            }
        });
}

void ExtensionProcessSupervisor::processEnded(const std::string& domainId, std::uint64_t generation,
                                              ExtensionExit exit) {
    std::unique_ptr<ExtensionProcess> ended;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    const auto found = domains_.find(domainId);
    // The report belongs to a process that is no longer the domain's current one, or to a domain
    // already dropped.
    if (found == domains_.end() || !found->second.process || found->second.generation != generation) {
        return;
    }
    Domain& domain = found->second;
    ended = std::move(domain.process);
    domain.killTimer.invalidate();
    const auto ranFor = timers_.now() - domain.startedAt;
    const bool asked = std::exchange(domain.stopping, false);
    if (!domain.connected) {
        log(DiagnosticLevel::info, domainId, exit.description());
        domains_.erase(found);
        return;
    }
    if (asked) {
        // Disconnected and connected again while it was ending: the new process starts now.
        log(DiagnosticLevel::info, domainId, exit.description() + "; starting it again");
        launchLocked(domainId, domain);
        return;
    }
    // The entry stays connected without a process or a pending restart, so a repeated
    // domainConnected returns early; only a disconnect, which erases the entry, allows a new
    // start.
    if (exit == ExtensionExit::exitedWith(kExtensionSocketUnusableStatus)) {
        // It cannot listen where it must: another start would end the same way, for ever.
        log(DiagnosticLevel::error, domainId,
            exit.description() + ": it can never listen on its socket here; it is not started again");
        return;
    }
    // After a run of 60 s or more under the default policy the count restarts, so the next wait is
    // 1 s however many failures came before.
    if (ranFor >= policy_.healthyAfter) {
        domain.failures = 0;
    }
    scheduleRestartLocked(domainId, domain, exit.description() + " after " + seconds(ranFor));
}

void ExtensionProcessSupervisor::restartDue(const std::string& domainId) {
    std::lock_guard lock(mutex_);
    const auto found = domains_.find(domainId);
    if (found == domains_.end()) {
        return;
    }
    Domain& domain = found->second;
    // The domain may have been disconnected, or dropped and connected anew, since this firing was
    // posted.
    if (!domain.restartPending || !domain.connected || domain.process) {
        return;
    }
    domain.restartPending = false;
    launchLocked(domainId, domain);
}

void ExtensionProcessSupervisor::killDue(const std::string& domainId, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    const auto found = domains_.find(domainId);
    if (found == domains_.end() || !found->second.process || found->second.generation != generation ||
        !found->second.stopping) {
        return;
    }
    log(DiagnosticLevel::warn, domainId,
        "did not end within " + seconds(policy_.killAfter) + "; killing process " +
            std::to_string(found->second.process->pid()));
    // The handle stays in the table: the exit that follows is still reported to processEnded,
    // which erases the domain or launches its successor.
    found->second.process->kill();
}

}  // namespace quarn::platform
