/*
 * Reads the admin's on-demand sync switch for a console and applies the answer while the
 * application runs. One read gives a definite value or nothing, and a retry loop turns repeated
 * failure into unknown. Two triggers, recovered LAN authentication and a reconnect, run that loop
 * and unmount the domain when the answer is disabled. They share the controller's per-console sets
 * of unread, in-flight and pending re-reads with the connection pass. Other tasks can run at every
 * await, so conditions tested before one are tested again after it.
 */
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/identity_app/shared_container_defaults.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "common/service/quarn_service_settings.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/domain_lookups.hpp"
#include "platform/fileprovider/domain_registry.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "runtime/sleep.hpp"
#include "runtime/timer_service.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;
using platform::FileProviderDomain;

namespace {

// Five reads have at most four waits between them: 250, 500, 1000 and 2000 ms, 3.75 s in total.
// The ten-second budget therefore only matters when the reads themselves are slow.
constexpr int kMaximumReads = 5;
constexpr double kWaitBudgetSeconds = 10.0;
constexpr std::chrono::milliseconds kFirstWait{250};

}  // namespace

std::string_view QuarnAppController::caseName(DesktopSyncSupport value) {
    switch (value) {
        case DesktopSyncSupport::enabled:
            return "enabled";
        case DesktopSyncSupport::disabled:
            return "disabled";
        case DesktopSyncSupport::unsupported:
            return "unsupported";
        case DesktopSyncSupport::noSwitch:
            return "noSwitch";
        case DesktopSyncSupport::unknown:
            return "unknown";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so compilers
    // can warn when a new one is not handled.
    return "unknown";
}

// Looked up again on each call, so a flow that asks once more after an await sees a change the
// user made meanwhile.
bool QuarnAppController::userSyncSwitchOn() const {
    return common::SharedContainerDefaults(context_.environment).onDemandSyncUserEnabled();
}

// An empty result means that this read settled nothing and may be repeated; a value is final and
// ends the retries. unknown is not returned here, since only the retry loop decides that.
asio::awaitable<std::optional<QuarnAppController::DesktopSyncSupport>>
QuarnAppController::readOnDemandSyncSwitchOnce(std::string consoleId) {
    const QuarnLog::ConsoleLogger log(consoleId);
    const auto service = quarnService;
    std::optional<common::SDKHTTPResponse> response;
    // This text is logged if there is no service to ask; a failed request replaces it with its own
    // message.
    std::string failure = "SDK not initialized";
    if (service) {
        try {
            response = co_await service->getServiceSettings(
                consoleId, std::string(common::QuarnServiceName::desktopOnDemandSync));
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (!response) {
        log.warn(LogTag::mainApp, LogText::join("On-demand sync switch unreadable: ", failure));
        co_return std::nullopt;
    }
    if (response->success) {
        // Stays empty both when the envelope has no data and when the data has no enable field;
        // the two are treated alike.
        std::optional<bool> enable;
        try {
            const auto settings = common::QuarnServiceSettingsResponse::decode(response->data);
            if (settings.data) {
                enable = settings.data->enable;
            }
        } catch (const std::exception& error) {
            log.warn(LogTag::mainApp, LogText::join("On-demand sync switch unreadable: ", error.what()));
            co_return std::nullopt;
        }
        if (!enable) {
            log.warn(LogTag::mainApp, "On-demand sync switch: envelope has no data.enable");
            co_return std::nullopt;
        }
        log.info(LogTag::mainApp, LogText::join("On-demand sync switch: enable=", *enable));
        co_return *enable ? DesktopSyncSupport::enabled : DesktopSyncSupport::disabled;
    }
    // A refusal because the service is disabled counts as the admin's answer, not as a failed
    // read, so it is not retried.
    if (response->isServiceDisabled()) {
        log.warn(LogTag::mainApp,
                 LogText::join("On-demand sync switch: HTTP 403 ", common::QuarnServiceDisabledError::code));
        co_return DesktopSyncSupport::disabled;
    }
    // Also a definite answer, but kept apart from disabled: a console without the switch keeps its
    // domain.
    if (response->errorCode == 404) {
        log.warn(LogTag::mainApp, "On-demand sync switch: HTTP 404 — this console has no switch");
        co_return DesktopSyncSupport::noSwitch;
    }
    log.warn(LogTag::mainApp, LogText::join("On-demand sync switch: HTTP ", response->errorCode));
    // Other failures, a 500 for example, leave the question open and so lead to another read.
    co_return std::nullopt;
}

// Up to five reads. The waits between them double from 250 ms; a wait is started only while the time since
// the first read plus the wait stays under ten seconds, so a slow console may keep this busy for longer.
asio::awaitable<QuarnAppController::DesktopSyncSupport> QuarnAppController::readOnDemandSyncSwitch(
    std::string consoleId) {
    const QuarnLog::ConsoleLogger log(consoleId);
    const auto& timers = context_.environment.timers;
    const auto start = timers.now();
    auto wait = kFirstWait;
    for (int attempt = 1;; ++attempt) {
        const auto value = co_await readOnDemandSyncSwitchOnce(consoleId);
        if (value) {
            co_return *value;
        }
        // Tested before the wait, so the fifth failure ends the loop without a useless sleep.
        if (attempt == kMaximumReads) {
            break;
        }
        const std::chrono::duration<double> elapsed = timers.now() - start;
        const std::chrono::duration<double> waitSeconds = wait;
        // If the first read took 9.7 s, 9.7 + 0.25 is below 10 and a second read follows; at 9.8 s
        // the sum is 10.05 and the loop gives up.
        if (elapsed.count() + waitSeconds.count() >= kWaitBudgetSeconds) {
            break;
        }
        log.warn(LogTag::mainApp, LogText::join("On-demand sync switch not readable (attempt ", attempt, "/",
                                                kMaximumReads, ") — retrying in ", wait.count(), "ms"));
        co_await runtime::sleepFor(wait);
        wait *= 2;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(timers.now() - start);
    log.warn(LogTag::mainApp, LogText::join("On-demand sync switch unreadable after ", elapsed.count(),
                                            "s — treating as unknown (mounting)"));
    co_return DesktopSyncSupport::unknown;
}

// The signal runs as a task of its own, so it does not wait for the switch to be read and goes out
// even when the re-read stops at its guards.
asio::awaitable<void> QuarnAppController::handleLanAuthRecovered(std::string consoleId) {
    startLanAuthRecoveredSignal(consoleId);
    co_await recheckOnDemandSyncAfterLanAuth(consoleId);
}

void QuarnAppController::startLanAuthRecoveredSignal(const std::string& consoleId) {
    const auto domainId = domainIdForConsole(consoleId);
    if (!domainId) {
        return;
    }
    onMainWhileAlive(weak_from_this(), [domainId = *domainId, consoleId](QuarnAppController& self) {
        return self.signalLanAuthRecovered(domainId, consoleId);
    });
}

asio::awaitable<void> QuarnAppController::recheckOnDemandSyncAfterLanAuth(std::string consoleId) {
    // These two cases drop the request, whereas the busy cases below keep it in the pending set
    // for finishConnect or the running re-read's tail to pick up.
    if (!quarnService || !userSyncSwitchOn()) {
        co_return;
    }
    if (isConnecting || onDemandSyncRecheckInFlight.contains(consoleId)) {
        pendingAdminRereadConsoleIds.insert(consoleId);
        co_return;
    }
    // Marks the console so that a second re-read does not run beside this one. The mark has to
    // come off again at the end, which is why exceptions are caught before the tail.
    onDemandSyncRecheckInFlight.insert(consoleId);
    // Keeps the controller alive until the tail has run, even if its other owners let go during
    // the awaits.
    const auto self = shared_from_this();
    try {
        co_await rereadSwitchAfterLanAuth(consoleId);
    } catch (const std::exception&) {
        // A read cut short by cancellation: only the tail below runs.
    }
    // Taken off before pending re-reads are queued; one for this console would otherwise meet the
    // mark and be put off again.
    onDemandSyncRecheckInFlight.erase(consoleId);
    rereadPendingAdminSwitches();
}

// The body of the LAN-auth re-read, between its guards and its tail.
asio::awaitable<void> QuarnAppController::rereadSwitchAfterLanAuth(std::string consoleId) {
    if (!adminUnreadConsoleIds.contains(consoleId)) {
        co_return;
    }
    const DesktopSyncSupport value = co_await readOnDemandSyncSwitch(consoleId);
    // A connection pass began during the read, so the value is discarded and the console is queued
    // for when that pass ends.
    if (isConnecting) {
        pendingAdminRereadConsoleIds.insert(consoleId);
        co_return;
    }
    const QuarnLog::ConsoleLogger log(consoleId);
    if (value == DesktopSyncSupport::unknown) {
        log.info(
            LogTag::mainApp,
            "On-demand sync switch still unreadable after LAN auth recovered — left for the next connect()");
        co_return;
    }
    // The erase is also a test: a result of 0 means the console was settled by someone else during
    // the read, and this value is no longer applied.
    if (adminUnreadConsoleIds.erase(consoleId) == 0) {
        co_return;
    }
    if (value == DesktopSyncSupport::disabled) {
        co_await handleDesktopSyncDisabledByAdmin(consoleId);
        co_return;
    }
    // enabled is stored as true, while noSwitch removes the entry, so adminEnabledFor then reports
    // no value instead of false.
    if (value == DesktopSyncSupport::enabled) {
        adminEnabledByConsole[consoleId] = true;
    } else if (value == DesktopSyncSupport::noSwitch) {
        adminEnabledByConsole.erase(consoleId);
    }

    // The switch value is already recorded at this point. What follows only gathers the details
    // for the post, so a missing mapping, a failed listing or an absent domain skips the post and
    // nothing else.
    const auto domainId = domainIdForConsole(consoleId);
    if (!domainId) {
        co_return;
    }
    std::optional<std::vector<FileProviderDomain>> domains;
    try {
        domains = co_await context_.fileProvider.getDomains();
    } catch (const std::exception&) {
        domains.reset();
    }
    if (!domains) {
        co_return;
    }
    const auto domain = firstDomainWithIdentifier(*domains, *domainId);
    if (!domain) {
        co_return;
    }
    const auto rootPathText = co_await rootPath(*domain);
    // Listing the domains and finding the root path both take time. A new pass, a switched-off
    // user setting or a changed mapping would make the gathered details stale, so nothing is
    // posted.
    if (isConnecting || !userSyncSwitchOn() || domainIdForConsole(consoleId) != domainId) {
        co_return;
    }
    log.info(LogTag::mainApp,
             LogText::join("On-demand sync switch re-read after LAN auth recovered: ", caseName(value)));
    ovxSender.postOnDemandSyncState(consoleId, consoleNameForDomain(*domainId), adminEnabledFor(consoleId),
                                    true, true, rootPathText);
}

asio::awaitable<void> QuarnAppController::recheckOnDemandSyncAfterReconnect(std::string consoleId) {
    // Unlike the LAN-auth path, a busy console is dropped here and not queued. Consoles already
    // disabled by the admin are skipped because their domain has been dealt with.
    if (!quarnService || isConnecting || !userSyncSwitchOn() || adminDisabledConsoleIds.contains(consoleId) ||
        onDemandSyncRecheckInFlight.contains(consoleId)) {
        co_return;
    }
    onDemandSyncRecheckInFlight.insert(consoleId);
    const auto self = shared_from_this();
    try {
        const DesktopSyncSupport value = co_await readOnDemandSyncSwitch(consoleId);
        // Only disabled has an effect; with other answers the mount and the stored state stay as
        // they are.
        if (value == DesktopSyncSupport::disabled && !isConnecting) {
            co_await handleDesktopSyncDisabledByAdmin(consoleId);
        }
    } catch (const std::exception&) {
        // A read cut short by cancellation: only the tail below runs.
    }
    onDemandSyncRecheckInFlight.erase(consoleId);
    rereadPendingAdminSwitches();
}

// The console's admin turned desktop sync off while the application runs: its domain goes, keeping the
// changes not yet uploaded; its console connection stays.
asio::awaitable<void> QuarnAppController::handleDesktopSyncDisabledByAdmin(std::string consoleId) {
    mainThread_.check();
    const QuarnLog::ConsoleLogger log(consoleId);
    // Entered before the first await, so a reconnect arriving during the unmount stops at its
    // guard and does not read the switch again.
    adminDisabledConsoleIds.insert(consoleId);
    const auto domainId = domainIdForConsole(consoleId);
    if (!domainId) {
        log.warn(
            LogTag::mainApp,
            "Desktop on-demand sync disabled by admin — no domain mapping for console, nothing to unmount");
    } else {
        // The optional separates a failed listing from an empty one: the first is logged as an
        // error, the second as a domain that is already gone.
        std::optional<std::vector<FileProviderDomain>> domains;
        std::string failure;
        try {
            domains = co_await context_.fileProvider.getDomains();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        mainThread_.check();
        if (!domains) {
            log.error(LogTag::mainApp,
                      LogText::join(
                          "Desktop on-demand sync disabled by admin — could not list domains to unmount: ",
                          failure));
        } else if (const auto domain = firstDomainWithIdentifier(*domains, *domainId); !domain) {
            log.info(LogTag::mainApp, LogText::join("Desktop on-demand sync disabled by admin — domain ",
                                                    *domainId, " already gone"));
        } else {
            log.warn(LogTag::mainApp,
                     LogText::join("Desktop on-demand sync disabled by admin mid-session — unmounting ",
                                   domain->displayName, " (SDK connection kept)"));
            co_await unmountDomain(*domain, platform::kDomainRemovalModePreserveDirtyUserData);
        }
    }
    mainThread_.check();
    // The branches above meet here, so the admin's decision is stored and posted even when there
    // was no domain to unmount.
    adminEnabledByConsole[consoleId] = false;
    const auto consoleName = domainId ? consoleNameForDomain(*domainId) : std::nullopt;
    ovxSender.postOnDemandSyncState(consoleId, consoleName, false, userSyncSwitchOn(), false, std::nullopt);
}

// Empty until a console list has been stored, and also for a domain that is not in it.
std::optional<std::string> QuarnAppController::consoleNameForDomain(const std::string& domainId) const {
    if (!lastQuarnConsoles) {
        return std::nullopt;
    }
    const auto found = lastQuarnConsoles->find(domainId);
    return found == lastQuarnConsoles->end() ? std::nullopt : std::optional(found->second);
}

// Three answers: true, false, or empty when nothing is recorded, which must not be read as
// disabled.
std::optional<bool> QuarnAppController::adminEnabledFor(const std::string& consoleId) const {
    const auto found = adminEnabledByConsole.find(consoleId);
    return found == adminEnabledByConsole.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace quarn
