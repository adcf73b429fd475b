/*
 * Takes domains out of the system and stops the work that belongs to them. removeDomain announces
 * the removal, pauses the domain, cancels its console's requests and then queues the actual
 * registry removal, which runs a second later and only if registrationCounts has not changed
 * since. It therefore returns while the domain is still registered, and prepareForShutdown has to
 * poll until the registry is clear. The unmount methods add the clean-up of the controller's own
 * lists and of the console connection. fastReconcileRemovals picks its domains by comparing the
 * registry with the ids authorised in the keychain.
 */
#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/identity_app/shared_container_defaults.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/change_poll_monitor.hpp"
#include "fileprovider/domain_lookups.hpp"
#include "fileprovider/file_provider_connection_manager.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "runtime/sleep.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;
using platform::FileProviderDomain;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRemovalReason = "Removing domain";

// The registry removal, one second after it was asked for. It is skipped when the domain was registered again
// meanwhile (the user's switch turned off and on within that second): removing then would delete a mounted
// domain with its local copies.
asio::awaitable<void> removeFromRegistryLater(std::weak_ptr<QuarnAppController> weak,
                                              FileProviderDomain domain, int mode,
                                              std::uint64_t registrationsAtRequest) {
    co_await runtime::sleepQuietly(1s);
    // The controller is locked only after the sleep, so a waiting removal does not keep it alive.
    // If it is gone by then, the domain stays registered.
    const auto self = weak.lock();
    if (!self) {
        co_return;
    }
    const auto counted = self->registrationCounts.find(domain.identifier);
    // A missing entry reads as 0, just as in removeDomain, so a domain that was never counted
    // compares equal and is removed. With a count of 1 at the request and 2 now, it was registered
    // again and stays.
    const std::uint64_t registrationsNow = counted == self->registrationCounts.end() ? 0 : counted->second;
    if (registrationsNow != registrationsAtRequest) {
        QuarnLog::info(LogTag::mainApp,
                       LogText::join("Domain registered again since its removal was asked for — keeping ",
                                     domain.displayName));
        co_return;
    }
    QuarnLog::info(LogTag::mainApp, LogText::join("Removing domain: ", domain.displayName));
    std::optional<std::string> failure;
    try {
        co_await self->context().fileProvider.removeDomain(domain, mode);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        QuarnLog::error(LogTag::mainApp,
                        LogText::join("Removing domain failed: ", domain.displayName, ": ", *failure));
    }
}

}  // namespace

// Must be called on the main thread. Failures of the pause are logged and do not stop the removal.
// When the coroutine ends the registry removal is only queued, so a caller that needs the domain
// gone has to check the registry itself.
asio::awaitable<void> QuarnAppController::removeDomain(FileProviderDomain domain, int mode) {
    mainThread_.check();
    const std::string domainId = domain.identifier;
    // Posted before anything is paused or cancelled, so observers hear of the removal while the
    // domain is still connected.
    context_.notifications.post(
        platform::Notification("quarnDomainWillBeRemoved", std::nullopt, {{"domainId", domainId}}));

    // The domain is paused before its requests are cancelled below. Without a manager this step is
    // left out and the removal goes on.
    if (const auto manager = context_.fileProvider.managerForDomain(domain)) {
        std::optional<std::string> failure;
        try {
            co_await manager->disconnect(kRemovalReason, platform::DisconnectOptions{false});
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) {
            QuarnLog::warn(LogTag::mainApp,
                           LogText::join("Pause (disconnect) failed before removal, proceeding: ", *failure));
        } else {
            QuarnLog::info(LogTag::mainApp,
                           LogText::join("Paused domain before removal: ", domain.displayName));
        }
    }

    if (const auto console = consoleForDomainId(domainId)) {
        const std::string consoleId = console->first;
        QuarnLog::info(LogTag::mainApp,
                       LogText::join("Cancelling all in-flight requests for console before removing domain: ",
                                     LogText::consoleId(consoleId)));
        // The local copy of the pointer is used across the co_await, so a change of the member
        // meanwhile does not affect this call. The monitor is stopped before the requests are
        // cancelled.
        if (const auto monitor = changePollMonitor) {
            co_await monitor->stop(consoleId);
        }
        // Checked again because the coroutine may have been suspended, and the members used from
        // here on belong to the main thread.
        mainThread_.check();
        if (quarnService) {
            quarnService->cancelAllInFlightRequests(consoleId);
        }
    }

    // The number the delayed removal will compare with, read right before it is queued.
    const auto counted = registrationCounts.find(domainId);
    const std::uint64_t registrations = counted == registrationCounts.end() ? 0 : counted->second;
    onMain(removeFromRegistryLater(weak_from_this(), std::move(domain), mode, registrations));
}

// Erases every entry with this id, which matters because registerDomain appends without looking
// for an earlier entry.
void QuarnAppController::removeActiveDomain(const std::string& identifier) {
    std::erase_if(activeDomains,
                  [&](const FileProviderDomain& domain) { return domain.identifier == identifier; });
}

// The id is taken out of the managed and active domains before the first suspension, so code that
// runs while the removal waits no longer finds it there. The domain is moved last, after its
// identifier has been used.
asio::awaitable<void> QuarnAppController::unmountDomain(FileProviderDomain domain, int mode) {
    if (connectionManager) {
        connectionManager->removeManagedDomain(domain.identifier);
    }
    removeActiveDomain(domain.identifier);
    co_await removeDomain(std::move(domain), mode);
}

// The domain and the console connection are handled separately: a console without a domain in the
// list is still disconnected when disconnectSDK is set.
asio::awaitable<void> QuarnAppController::unmountForUserSwitchOff(common::OrvexConsoleCredential credential,
                                                                  std::vector<FileProviderDomain> domains,
                                                                  bool disconnectSDK) {
    const common::QuarnLog::ConsoleLogger log(credential.consoleID);
    if (const auto domain = firstDomain(domains, credential)) {
        log.info(LogTag::mainApp,
                 LogText::join("On-demand sync off by user — unmounting ", domain->displayName));
        co_await unmountDomain(*domain, 0);
    }
    if (disconnectSDK && quarnService) {
        log.info(LogTag::mainApp, "On-demand sync off by user — disconnecting SDK console");
        if (const auto monitor = changePollMonitor) {
            co_await monitor->stop(credential.consoleID);
        }
        // A failed disconnect is dropped so that the stored data of the console is forgotten in
        // either case.
        try {
            co_await quarnService->disconnect(credential.consoleID);
        } catch (const std::exception&) {
        }
        mainThread_.check();
        forgetConsoleStorage(credential.consoleID);
    }
}

// The ids that may stay mounted: those of credentials with the quarnFeature flag, or none at all
// while the user has on-demand sync switched off. The keychain is read before the switch is looked
// at, so an exception from that read reaches the caller even when sync is off.
std::set<std::string> QuarnAppController::authorizedDomainIdsFromKeychain() const {
    const auto credentials = common::OVXKeychainRepository(context_.environment).readConsoleCredentials();
    if (!common::SharedContainerDefaults(context_.environment).onDemandSyncUserEnabled()) {
        return {};
    }
    std::set<std::string> ids;
    for (const auto& credential : credentials) {
        if (credential.quarnFeature) {
            ids.insert(credential.domainId());
        }
    }
    return ids;
}

// One pass without waiting for the registry removals it queues. The domains are handled one after
// the other, each paused before the next begins.
asio::awaitable<void> QuarnAppController::fastReconcileRemovals() {
    std::set<std::string> authorized;
    std::optional<std::vector<FileProviderDomain>> domains;
    std::optional<std::string> failure;
    try {
        // Inside the try block on purpose of the result: a failed keychain read ends the pass,
        // whereas an empty set would be taken to mean that no domain is authorised.
        authorized = authorizedDomainIdsFromKeychain();
        domains = co_await context_.fileProvider.getDomains();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        QuarnLog::warn(LogTag::mainApp, LogText::join("Fast reconcile removals failed: ", *failure));
        co_return;
    }
    for (auto& domain : staleDomains(*domains, authorized)) {
        co_await removeDomain(std::move(domain), 0);
    }
}

// Returns when no stale domain is left or when the waiting time is used up, so shutdown is delayed
// but not blocked by a domain that stays.
asio::awaitable<void> QuarnAppController::prepareForShutdown() {
    const auto authorizedOrNone = [this] {
        try {
            return authorizedDomainIdsFromKeychain();
        } catch (const std::exception&) {
            return std::set<std::string>{};
        }
    };
    setAuthorizedDomainIds(authorizedOrNone());
    co_await fastReconcileRemovals();
    // Polling is needed because the removals queued above wait one second before they touch the
    // registry. The check comes before the sleep, at about 0, 0.5 and 1 second and so on; the 16th
    // sleep ends the loop, and 16 times 500 ms gives the 8 seconds in the message, not counting
    // the time the listings take.
    for (int waits = 0;;) {
        // Read again in each round, so a change in the keychain or the user's switch during the
        // wait is taken into account.
        const auto authorized = authorizedOrNone();
        std::vector<FileProviderDomain> domains;
        try {
            domains = co_await context_.fileProvider.getDomains();
        } catch (const std::exception&) {
        }
        if (staleDomains(domains, authorized).empty()) {
            QuarnLog::info(LogTag::mainApp, "Ready for shutdown: no stale domain left");
            co_return;
        }
        co_await runtime::sleepQuietly(500ms);
        if (++waits == 16) {
            QuarnLog::warn(LogTag::mainApp,
                           "Ready for shutdown with stale domain(s) still registered after 8s");
            co_return;
        }
    }
}

}  // namespace quarn
