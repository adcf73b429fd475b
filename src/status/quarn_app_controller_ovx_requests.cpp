/*
 * Receives requests by notification or call, checks their input and starts the longer work as
 * main-thread coroutines. A sync failure id is first checked as a UUID and lowered to the log's
 * key form; the task then looks it up or dismisses it there. Tasks on sync failures and
 * credentials hold the controller until they end, while shutdown and the on-demand switch start
 * from a weak pointer. The active domain id is shared state: it is refreshed from the keychain
 * before requests that depend on it, and a failed refresh leaves it unchanged.
 */
#include <cctype>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/identity_app/shared_container_defaults.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "status/completion_guard.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;

// The identity app's requests and the extension's free-up-space notification.

namespace {

// What a credentials change runs: the removals of consoles that left, a connection pass, then the
// authentication errors of the kept domains marked resolved. The task holds the controller.
asio::awaitable<void> reconcileAndReconnect(std::shared_ptr<QuarnAppController> controller) {
    // Each step is awaited before the next starts, so connect() sees what the removals left
    // behind. An exception in one step skips those after it.
    co_await controller->fastReconcileRemovals();
    co_await controller->connect();
    co_await controller->resolveAuthErrorsForAuthorizedDomains();
}

// The identity app waits for the completion: the guard calls it once the preparation has ended, and also
// when the controller is gone, the preparation throws or the frame is dropped before its end.
asio::awaitable<void> prepareThenComplete(std::weak_ptr<QuarnAppController> weak,
                                          CompletionGuard completion) {
    // The strong reference covers the preparation only; it is released at the end of this block,
    // before the completion runs.
    if (const auto controller = weak.lock()) {
        co_await controller->prepareForShutdown();
    }
    completion.call();
}

// One poll of the syncing counts when polling runs, so that the identity app sees a changed list at once.
asio::awaitable<void> pollIfPolling(QuarnAppController& controller) {
    // The reference stays valid because both callers await this while their own frames hold the
    // shared_ptr.
    if (controller.syncingCountPollingTask) {
        co_await controller.pollSyncingCount();
    }
}

asio::awaitable<void> revealSyncFailureTask(std::shared_ptr<QuarnAppController> controller, std::string id) {
    // Read before the row is dismissed further down, since the target comes from the log. An id
    // without a target leaves both values empty, which makes revealSyncFailure() open the current
    // domain.
    const auto target = co_await controller->syncLog->revealTargetAsync(id);
    std::optional<std::string> domainId;
    std::optional<std::string> itemIdentifier;
    if (target) {
        domainId = target->domainId;
        itemIdentifier = target->itemIdentifier;
    }
    co_await QuarnAppController::revealSyncFailure(controller->services(), std::move(domainId),
                                                   std::move(itemIdentifier));
    // Runs whichever fallback the reveal ended in, because failed lookups there are handled and do
    // not throw.
    co_await controller->syncLog->dismissFailure(id);
    co_await pollIfPolling(*controller);
}

asio::awaitable<void> retrySyncFailureTask(std::shared_ptr<QuarnAppController> controller, std::string id) {
    auto target = co_await controller->syncLog->revealTargetAsync(id);
    // A missing target is passed on as it is: retrySyncFailure() logs it and signals nothing. The
    // row is not dismissed here after either result.
    co_await QuarnAppController::retrySyncFailure(controller->services(), std::move(target));
}

asio::awaitable<void> dismissSyncFailureTask(std::shared_ptr<QuarnAppController> controller, std::string id) {
    co_await controller->syncLog->dismissFailure(id);
    co_await pollIfPolling(*controller);
}

// A UUID in its standard 8-4-4-4-12 text form.
bool isUuidText(std::string_view text) {
    // With the four hyphens this makes 36 characters. Hex digits of either case are accepted;
    // braces or spaces are not.
    static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
    std::size_t at = 0;
    for (std::size_t group = 0; group < std::size(kGroups); ++group) {
        // A hyphen is expected before each group except the first, so the index moves past it here
        // and not in the digit loop.
        if (group > 0) {
            if (at >= text.size() || text[at] != '-') {
                return false;
            }
            ++at;
        }
        for (std::size_t i = 0; i < kGroups[group]; ++i, ++at) {
            // The length is tested first, so a short text fails without a read past its end. The
            // cast is needed because isxdigit() is undefined for negative char values.
            if (at >= text.size() || std::isxdigit(static_cast<unsigned char>(text[at])) == 0) {
                return false;
            }
        }
    }
    // Rejects anything left over, such as a 37th character after a valid UUID.
    return at == text.size();
}

// The UUID's canonical text (lower case), the form the sync log keys its rows by.
std::string canonicalUuid(std::string_view text) {
    // Changes letter case only and checks nothing, so callers run isUuidText() first. A group
    // "AB12" becomes "ab12"; left as it was, it would not match the log's key.
    std::string canonical(text);
    for (auto& c : canonical) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return canonical;
}

}  // namespace

runtime::TaskHandle QuarnAppController::handleCredentialsChanged() {
    QuarnLog::info(LogTag::mainApp, "OVX credentials changed, reconnecting...");
    // These two calls finish before the task is queued, so the cooldowns are reset and the active
    // domain id is refreshed when the handler returns.
    resetQuotaBannerCooldowns();
    refreshActiveDomainIdFromOVX();
    return onMain(reconcileAndReconnect(shared_from_this()));
}

runtime::TaskHandle QuarnAppController::handleOpenRootFolderRequest() {
    QuarnLog::info(LogTag::mainApp, "OVX requested: Open root folder");
    // Takes the services instead of the controller, so this task does not extend the controller's
    // life.
    return onMain(openRootFolderInFinder(services()));
}

runtime::TaskHandle QuarnAppController::handleRevealSyncFailureRequest(const std::string& failureId) {
    if (!isUuidText(failureId)) {
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("OVX requested reveal of malformed sync failure id ", failureId));
        // A reveal still shows something for a malformed id: the root folder. Retry and dismissal
        // have no such substitute and return an empty handle with no task behind it.
        return onMain(openRootFolderInFinder(services()));
    }
    return onMain(revealSyncFailureTask(shared_from_this(), canonicalUuid(failureId)));
}

runtime::TaskHandle QuarnAppController::handleRetrySyncFailureRequest(const std::string& failureId) {
    if (!isUuidText(failureId)) {
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("OVX requested retry of malformed sync failure id ", failureId));
        return {};
    }
    return onMain(retrySyncFailureTask(shared_from_this(), canonicalUuid(failureId)));
}

runtime::TaskHandle QuarnAppController::handleDismissSyncFailureRequest(const std::string& failureId) {
    if (!isUuidText(failureId)) {
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("OVX requested dismissal of malformed sync failure id ", failureId));
        return {};
    }
    return onMain(dismissSyncFailureTask(shared_from_this(), canonicalUuid(failureId)));
}

void QuarnAppController::handleFreeUpSpaceRequested(const platform::DistributedNotification& notification) {
    // The domain id arrives as the notification's object, which can be absent; absent and empty
    // are treated alike.
    const auto& domainId = notification.object;
    if (!domainId || domainId->empty()) {
        QuarnLog::warn(LogTag::mainApp, "Free up space requested without a domain id — ignored");
        return;
    }
    QuarnLog::info(LogTag::mainApp, LogText::join("FPE requested: Free up space (domain ", *domainId, ")"));
    if (confirmFreeUpSpace) {
        confirmFreeUpSpace(*domainId);
    }
}

void QuarnAppController::refreshActiveDomainIdFromOVX() {
    // Collected in a local first, so activeDomainId is touched only after a successful lookup that
    // gives a different id.
    std::optional<std::string> domainId;
    try {
        const common::OVXKeychainRepository keychain(context().environment);
        if (const auto current = keychain.readCurrentConsoleID()) {
            for (const auto& credential : keychain.readConsoleCredentials()) {
                // The presence test must come before the dereference. The first matching
                // credential wins and ends the search.
                if (credential.identifier && *credential.identifier == *current) {
                    domainId = credential.domainId();
                    break;
                }
            }
        }
    } catch (const std::exception&) {
        // Drops a partial result, so an exception takes the same path as no match: a warning, and
        // the former id stays.
        domainId.reset();
    }
    if (!domainId) {
        QuarnLog::warn(LogTag::mainApp, "Could not read current console from OVX for activeDomainId update");
        return;
    }
    if (domainId == activeDomainId) {
        return;
    }
    QuarnLog::info(LogTag::mainApp, LogText::join("Updating activeDomainId from OVX: ",
                                                  activeDomainId.value_or("nil"), " → ", *domainId));
    activeDomainId = std::move(domainId);
}

void QuarnAppController::handleReleaseOfflineStorageRequest() {
    QuarnLog::info(LogTag::mainApp, "OVX requested: Release offline storage (handled as Free Up Space)");
    refreshActiveDomainIdFromOVX();
    // Tests the stored id and not the refresh itself: if the keychain could not be read but an
    // earlier refresh had set an id, that id is used.
    if (!activeDomainId) {
        QuarnLog::warn(LogTag::mainApp, "Release offline storage requested but no active domain resolved");
        return;
    }
    if (openFreeUpSpaceWindow) {
        openFreeUpSpaceWindow(*activeDomainId);
    }
}

runtime::TaskHandle QuarnAppController::handlePrepareForShutdownRequest(std::function<void()> completion) {
    // The completion moves into the guard before the task is queued, so from then on the guard
    // alone is responsible for calling it.
    return onMain(prepareThenComplete(weak_from_this(), CompletionGuard(std::move(completion))));
}

void QuarnAppController::handleSetOnDemandSyncRequest(bool enabled) {
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("OVX requested: On-demand sync user switch → ", LogText::boolean(enabled)));
    // Stored before the connection pass is queued, so that pass runs with the new setting already
    // in place. If the controller is gone by then, the setting remains and no pass runs.
    common::SharedContainerDefaults(context().environment).setOnDemandSyncUserEnabled(enabled);
    onMainWhileAlive(weak_from_this(), [](QuarnAppController& self) { return self.connect(); });
}

}  // namespace quarn
