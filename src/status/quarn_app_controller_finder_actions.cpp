/*
 * Each action lists the registered domains, picks one, gets its manager and then asks that manager
 * for a path or signals it. Opening and revealing hand the resulting path to the workspace;
 * revealing falls back from the item to its domain's root, and from there to a separate task that
 * opens the current domain. Retrying opens nothing and reports by its result whether all signals
 * went through. The coroutines work from ControllerServices passed by value and need no controller
 * object. Exceptions from the awaited File Provider calls are caught and logged here.
 */
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/domain_lookups.hpp"
#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "platform/foundation/environment.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/task.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;
using platform::FileProviderErrorCode;

// Finder actions: open the current console's root folder, reveal a sync failure's item, retry a sync
// failure. Identifiers from the sync log are lookup keys only: they pick a domain of the registry and an item
// of its manager, and only the paths the File Provider system answers reach the workspace.

namespace {

// The domain of the identity app's current console: the first credential whose identifier is the current
// console id. None when the keychain cannot be read, names no current console or holds no such credential.
std::optional<std::string> currentConsoleDomainId(const platform::Environment& environment) {
    // The block covers the construction and both reads, so an exception at any of these points
    // gives the same empty result as a missing console.
    try {
        const common::OVXKeychainRepository keychain(environment);
        const auto current = keychain.readCurrentConsoleID();
        if (!current) {
            return std::nullopt;
        }
        for (const auto& credential : keychain.readConsoleCredentials()) {
            // A credential without an identifier compares unequal to the id and is passed over.
            if (credential.identifier == *current) {
                return credential.domainId();
            }
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The domain to open: the current console's when it is registered, else the first one.
platform::FileProviderDomain chooseRootDomain(const platform::Environment& environment,
                                              const DomainList& domains) {
    // The list must not be empty, because two of the three outcomes return its front;
    // openRootFolderInFinder() leaves before this call when there are no domains.
    const auto domainId = currentConsoleDomainId(environment);
    if (!domainId) {
        QuarnLog::warn(LogTag::mainApp,
                       "Could not read current console from OVX, falling back to first domain");
        return domains.front();
    }
    // The id from the keychain counts only if a registered domain carries it; the keychain can
    // name a console that has no domain here.
    if (const auto domain = firstDomainWithIdentifier(domains, *domainId)) {
        QuarnLog::info(LogTag::mainApp, LogText::join("Matched current OVX console to domain: ", *domainId));
        return *domain;
    }
    QuarnLog::warn(LogTag::mainApp, LogText::join("No domain found for current console domainId=", *domainId,
                                                  ", falling back to first"));
    return domains.front();
}

// "Open the current domain": a new main-thread task, not awaited.
void openCurrentDomainLater(const ControllerServices& services) {
    // The caller continues without learning whether the folder opened. The coroutine has its own
    // copy of the services, so the reference given here need not outlive this call.
    runtime::spawn(runtime::MainExecutor(services.environment.mainLoop),
                   QuarnAppController::openRootFolderInFinder(services));
}

// The codes a retry marks resolved, in order.
std::vector<FileProviderErrorCode> retryCodes(const std::optional<std::string>& errorCode) {
    // This code is in every retry, and the stored text can add one more: "notAuthenticated" gives
    // serverUnreachable, then notAuthenticated. An absent or different text adds nothing.
    std::vector<FileProviderErrorCode> codes{FileProviderErrorCode::serverUnreachable};
    if (errorCode == "insufficientQuota") {
        codes.push_back(FileProviderErrorCode::insufficientQuota);
    } else if (errorCode == "notAuthenticated") {
        codes.push_back(FileProviderErrorCode::notAuthenticated);
    }
    return codes;
}

std::string codeList(const std::vector<FileProviderErrorCode>& codes) {
    std::string text = "[";
    for (std::size_t index = 0; index < codes.size(); ++index) {
        // Codes are written as their numeric values: two codes valued 3 and 5 would read "[3, 5]",
        // and no codes "[]".
        text += (index == 0 ? "" : ", ") + std::to_string(static_cast<int>(codes[index]));
    }
    return text + "]";
}

}  // namespace

asio::awaitable<void> QuarnAppController::openRootFolderInFinder(ControllerServices services) {
    DomainList domains;
    try {
        domains = co_await services.fileProvider.getDomains();
    } catch (const std::exception& error) {
        QuarnLog::error(LogTag::mainApp, LogText::join("Failed to open root folder: ", error.what()));
        co_return;
    }
    if (domains.empty()) {
        QuarnLog::warn(LogTag::mainApp, "No domain available to open in Finder");
        co_return;
    }
    const auto domain = chooseRootDomain(services.environment, domains);
    // A registered domain can still have no manager, so the pointer is tested before use.
    const auto manager = services.fileProvider.managerForDomain(domain);
    if (!manager) {
        QuarnLog::error(LogTag::mainApp,
                        LogText::join("Failed to create manager for domain: ", domain.displayName));
        co_return;
    }
    std::filesystem::path url;
    try {
        // A failure returns from the handler, so openURL() below never receives the empty path
        // that url starts with.
        url = co_await manager->userVisibleURL(std::string(platform::kRootContainerItemIdentifier));
    } catch (const std::exception& error) {
        QuarnLog::error(LogTag::mainApp, LogText::join("Failed to open root folder: ", error.what()));
        co_return;
    }
    services.workspace.openURL(url);
    QuarnLog::info(LogTag::mainApp, LogText::join("Opened domain in Finder: ", domain.displayName));
}

// Tries the most exact target first. For a known domain whose item lookup fails, the domain's root
// opens instead; for an unknown domain, the current console's domain does.
asio::awaitable<void> QuarnAppController::revealSyncFailure(ControllerServices services,
                                                            std::optional<std::string> domainId,
                                                            std::optional<std::string> itemIdentifier) {
    DomainList domains;
    try {
        domains = co_await services.fileProvider.getDomains();
    } catch (const std::exception& error) {
        QuarnLog::warn(LogTag::mainApp, LogText::join("Reveal: listing domains failed: ", error.what()));
        // The fallback task lists the domains again by itself, so it can still succeed if this
        // failure was a passing one.
        openCurrentDomainLater(services);
        co_return;
    }
    // A missing id, an id that is not registered and a domain without a manager all end as a null
    // manager, so one branch handles the three.
    const auto domain = domainId ? firstDomainWithIdentifier(domains, *domainId) : std::nullopt;
    const auto manager = domain ? services.fileProvider.managerForDomain(*domain) : nullptr;
    if (!manager) {
        QuarnLog::warn(LogTag::mainApp, LogText::join("Reveal: no domain for sync failure (domainId=",
                                                      domainId.value_or("nil"), "), opening current domain"));
        openCurrentDomainLater(services);
        co_return;
    }
    if (itemIdentifier) {
        // Stays empty when the lookup throws. That lets control fall through to the root of the
        // same domain instead of ending the request.
        std::optional<std::filesystem::path> itemURL;
        try {
            itemURL = co_await manager->userVisibleURL(*itemIdentifier);
        } catch (const std::exception& error) {
            QuarnLog::warn(LogTag::mainApp, LogText::join("Reveal: getUserVisibleURL failed for item: ",
                                                          error.what(), ", opening domain root"));
        }
        if (itemURL) {
            services.workspace.activateFileViewerSelectingURLs({*itemURL});
            QuarnLog::info(LogTag::mainApp, "Reveal: selected sync failure item in Finder");
            // Leaves here so that the root folder is not opened on top of the selected item.
            co_return;
        }
    }
    // This is the root of the failure's own domain, which may differ from the current console's.
    std::optional<std::filesystem::path> rootURL;
    try {
        rootURL = co_await manager->userVisibleURL(std::string(platform::kRootContainerItemIdentifier));
    } catch (const std::exception& error) {
        QuarnLog::warn(LogTag::mainApp, LogText::join("Reveal: getUserVisibleURL failed for root: ",
                                                      error.what(), ", opening current domain"));
    }
    if (!rootURL) {
        openCurrentDomainLater(services);
        co_return;
    }
    services.workspace.openURL(*rootURL);
}

// True means that every code was marked resolved and the working set signalled; each other path
// logs its reason and gives false.
asio::awaitable<bool> QuarnAppController::retrySyncFailure(ControllerServices services,
                                                           std::optional<common::SyncRevealTarget> target) {
    if (!target) {
        QuarnLog::warn(LogTag::mainApp, "Retry: sync failure entry not found, nothing to signal");
        co_return false;
    }
    // The reference points into the by-value parameter, which lives in the coroutine frame, so it
    // stays valid across the awaits and in the last log line.
    const auto& domainId = target->domainId;
    // Holds a copy of the message, because what() belongs to the exception and must not be used
    // after the catch block.
    std::string failure;
    try {
        const auto domains = co_await services.fileProvider.getDomains();
        const auto domain = firstDomainWithIdentifier(domains, domainId);
        const auto manager = domain ? services.fileProvider.managerForDomain(*domain) : nullptr;
        if (!manager) {
            QuarnLog::warn(LogTag::mainApp,
                           LogText::join("Retry: no domain/manager for ", domainId, ", row kept"));
            co_return false;
        }
        const auto codes = retryCodes(target->errorCode);
        for (const auto code : codes) {
            // The codes go one at a time: if the second throws, the first stays resolved, and
            // neither the working set signal nor the success line follows.
            co_await manager->signalErrorResolved(platform::makeFileProviderError(code));
        }
        // Comes after the loop, so the system is asked to look for changes only once the errors
        // that held items back are marked resolved.
        co_await manager->signalEnumerator(platform::FileProviderContainer::workingSet);
        QuarnLog::info(LogTag::mainApp, LogText::join("Retry: resolved ", codeList(codes),
                                                      " + signalled working set for ", domainId));
        co_return true;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    QuarnLog::warn(LogTag::mainApp,
                   LogText::join("Retry: signalling ", domainId, " failed, row kept: ", failure));
    co_return false;
}

}  // namespace quarn
