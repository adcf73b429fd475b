/*
 * Sends signals to registered domains: an error is resolved, there is something new to enumerate,
 * or the application is going away. The methods list the registry, get a manager for a domain and
 * call it through small helpers that drop failures, so one domain in trouble does not keep the
 * others from being signalled. The two recovery methods aim at one domain, the others walk over a
 * list. disconnectDomainsInGroup differs in that it only prepares the work and leaves running it
 * to its caller.
 */
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/domain_lookups.hpp"
#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;
using platform::FileProviderContainer;
using platform::FileProviderErrorCode;

namespace {

// One child of the exit group: pauses its domain until the application runs again; a failure is dropped.
asio::awaitable<void> disconnectTemporarily(std::shared_ptr<platform::FileProviderManager> manager,
                                            std::string reason) {
    // The manager pointer and the reason are parameters by value, so they live in the coroutine
    // frame until the disconnect has ended, independent of the caller's variables.
    try {
        co_await manager->disconnect(std::move(reason), platform::DisconnectOptions{true});
    } catch (const std::exception&) {
    }
}

// The registry's domains, or none when the listing fails.
asio::awaitable<std::optional<DomainList>> listDomains(platform::FileProviderSystem& system) {
    // An empty result stands for a failed listing and differs from an empty list, which means that
    // no domain is registered.
    try {
        co_return co_await system.getDomains();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Marks `code` resolved on the domain; a failure is dropped.
asio::awaitable<void> resolve(platform::FileProviderManager& manager, FileProviderErrorCode code) {
    // Takes the manager by reference, so the caller has to keep its shared pointer until the
    // co_await returns. The callers here do so by awaiting it on the spot.
    try {
        co_await manager.signalErrorResolved(platform::makeFileProviderError(code));
    } catch (const std::exception&) {
    }
}

// Like resolve, this needs the manager to outlive the co_await and drops a failure.
asio::awaitable<void> signalWorkingSet(platform::FileProviderManager& manager) {
    try {
        co_await manager.signalEnumerator(FileProviderContainer::workingSet);
    } catch (const std::exception&) {
    }
}

}  // namespace

// Goes through the registry and not through authorizedDomainIds, because managers are asked for
// with a complete domain entry. Registered domains that are not authorised keep their
// authentication error.
asio::awaitable<void> QuarnAppController::resolveAuthErrorsForAuthorizedDomains() {
    const auto domains = co_await listDomains(context_.fileProvider);
    if (!domains) {
        co_return;
    }
    for (const auto& domain : *domains) {
        if (!authorizedDomainIds.contains(domain.identifier)) {
            continue;
        }
        if (const auto manager = context_.fileProvider.managerForDomain(domain)) {
            co_await resolve(*manager, FileProviderErrorCode::notAuthenticated);
        }
    }
}

// Failed listing, unknown id and missing manager all end in a null manager, so one test below
// covers the three and the method ends quietly.
asio::awaitable<void> QuarnAppController::signalQuotaRecovered(std::string domainId, std::string consoleId) {
    const auto domains = co_await listDomains(context_.fileProvider);
    const auto domain = domains ? firstDomainWithIdentifier(*domains, domainId) : std::nullopt;
    const auto manager = domain ? context_.fileProvider.managerForDomain(*domain) : nullptr;
    if (!manager) {
        co_return;
    }
    co_await resolve(*manager, FileProviderErrorCode::insufficientQuota);
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("Quota recovered on console ", LogText::consoleId(consoleId),
                                 " — resolved .insufficientQuota for ", domainId));
}

// Resolves the authentication error first and signals the working set afterwards, so the system is
// asked to enumerate again only once the error has been taken back. The quota counterpart resolves
// without that signal.
asio::awaitable<void> QuarnAppController::signalLanAuthRecovered(std::string domainId,
                                                                 std::string consoleId) {
    const auto domains = co_await listDomains(context_.fileProvider);
    const auto domain = domains ? firstDomainWithIdentifier(*domains, domainId) : std::nullopt;
    const auto manager = domain ? context_.fileProvider.managerForDomain(*domain) : nullptr;
    if (!manager) {
        co_return;
    }
    co_await resolve(*manager, FileProviderErrorCode::notAuthenticated);
    co_await signalWorkingSet(*manager);
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("LAN auth recovered on console ", LogText::consoleId(consoleId),
                                 " — resolved .notAuthenticated for ", domainId));
}

// Has its own try block instead of listDomains because the text of the listing error goes into the
// log.
asio::awaitable<void> QuarnAppController::signalAllDomains() {
    DomainList domains;
    try {
        domains = co_await context_.fileProvider.getDomains();
    } catch (const std::exception& error) {
        QuarnLog::error(LogTag::mainApp,
                        LogText::join("Failed to get domains for signaling: ", error.what()));
        co_return;
    }
    for (const auto& domain : domains) {
        const auto manager = context_.fileProvider.managerForDomain(domain);
        if (!manager) {
            continue;
        }
        std::optional<std::string> failure;
        // Both signals share one try block: if the working set fails, the root container of that
        // domain is skipped. The loop then carries on with the next domain.
        try {
            co_await manager->signalEnumerator(FileProviderContainer::workingSet);
            co_await manager->signalEnumerator(FileProviderContainer::rootContainer);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) {
            QuarnLog::warn(LogTag::mainApp,
                           LogText::join("Failed to signal domain ", domain.displayName, ": ", *failure));
        } else {
            QuarnLog::info(LogTag::mainApp, LogText::join("Signaled domain: ", domain.displayName));
        }
    }
}

// Nothing is disconnected here: an asio awaitable does not start until it is awaited or spawned,
// so the caller has to run the returned children. Domains without a manager get no child, and the
// result may be shorter than the list or empty.
std::vector<asio::awaitable<void>> QuarnAppController::disconnectDomainsInGroup(
    const std::vector<platform::FileProviderDomain>& domains, const std::string& reason) {
    std::vector<asio::awaitable<void>> children;
    for (const auto& domain : domains) {
        if (auto manager = context_.fileProvider.managerForDomain(domain)) {
            // The manager is moved into the child, which keeps it alive after this method has
            // returned.
            children.push_back(disconnectTemporarily(std::move(manager), reason));
        }
    }
    return children;
}

}  // namespace quarn
