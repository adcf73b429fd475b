#include <cctype>
#include <iterator>
#include <string_view>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/identity_app/shared_container_defaults.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "core/quarn_app_controller.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;

// The identity app's requests and the extension's free-up-space notification.

namespace {

// What a credentials change runs: the removals of consoles that left, a connection pass, then the
// authentication errors of the kept domains marked resolved.
asio::awaitable<void> reconcileAndReconnect(QuarnAppController& controller) {
    co_await controller.fastReconcileRemovals();
    co_await controller.connect();
    co_await controller.resolveAuthErrorsForAuthorizedDomains();
}

// The identity app waits for the completion: it is called whatever happens, also when the controller is gone.
asio::awaitable<void> prepareThenComplete(std::weak_ptr<QuarnAppController> weak,
                                          std::function<void()> completion) {
    if (const auto controller = weak.lock()) {
        co_await controller->prepareForShutdown();
    }
    completion();
}

// A UUID in its standard 8-4-4-4-12 text form.
bool isUuidText(std::string_view text) {
    static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
    std::size_t at = 0;
    for (std::size_t group = 0; group < std::size(kGroups); ++group) {
        if (group > 0) {
            if (at >= text.size() || text[at] != '-') {
                return false;
            }
            ++at;
        }
        for (std::size_t i = 0; i < kGroups[group]; ++i, ++at) {
            if (at >= text.size() || std::isxdigit(static_cast<unsigned char>(text[at])) == 0) {
                return false;
            }
        }
    }
    return at == text.size();
}

}  // namespace

void QuarnAppController::handleCredentialsChanged() {
    QuarnLog::info(LogTag::mainApp, "OVX credentials changed, reconnecting...");
    refreshActiveDomainIdFromOVX();
    onMainWhileAlive(weak_from_this(), [](QuarnAppController& self) { return reconcileAndReconnect(self); });
}

void QuarnAppController::handleOpenRootFolderRequest() {
    QuarnLog::info(LogTag::mainApp, "OVX requested: Open root folder");
}

// A valid failure id is revealed, retried or dismissed through the sync log once the sync log is read.
void QuarnAppController::handleRevealSyncFailureRequest(const std::string& failureId) {
    if (!isUuidText(failureId)) {
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("OVX requested reveal of malformed sync failure id ", failureId));
        handleOpenRootFolderRequest();
    }
}

void QuarnAppController::handleRetrySyncFailureRequest(const std::string& failureId) {
    if (!isUuidText(failureId)) {
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("OVX requested retry of malformed sync failure id ", failureId));
    }
}

void QuarnAppController::handleDismissSyncFailureRequest(const std::string& failureId) {
    if (!isUuidText(failureId)) {
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("OVX requested dismissal of malformed sync failure id ", failureId));
    }
}

void QuarnAppController::handleFreeUpSpaceRequested(const platform::DistributedNotification& notification) {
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
    std::optional<std::string> domainId;
    try {
        const common::OVXKeychainRepository keychain(context().environment);
        if (const auto current = keychain.readCurrentConsoleID()) {
            for (const auto& credential : keychain.readConsoleCredentials()) {
                if (credential.identifier && *credential.identifier == *current) {
                    domainId = credential.domainId();
                    break;
                }
            }
        }
    } catch (const std::exception&) {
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
    if (!activeDomainId) {
        QuarnLog::warn(LogTag::mainApp, "Release offline storage requested but no active domain resolved");
        return;
    }
    if (openFreeUpSpaceWindow) {
        openFreeUpSpaceWindow(*activeDomainId);
    }
}

void QuarnAppController::handlePrepareForShutdownRequest(std::function<void()> completion) {
    onMain(prepareThenComplete(weak_from_this(), std::move(completion)));
}

void QuarnAppController::handleSetOnDemandSyncRequest(bool enabled) {
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("OVX requested: On-demand sync user switch → ", LogText::boolean(enabled)));
    common::SharedContainerDefaults(context().environment).setOnDemandSyncUserEnabled(enabled);
    onMainWhileAlive(weak_from_this(), [](QuarnAppController& self) { return self.connect(); });
}

}  // namespace quarn
