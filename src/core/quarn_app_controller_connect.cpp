#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/consoles_index.hpp"
#include "common/log_text.hpp"
#include "common/ovx_keychain_repository.hpp"
#include "common/quarn_log.hpp"
#include "common/quarn_service.hpp"
#include "common/shared_container_defaults.hpp"
#include "common/shared_transfer_paths.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/change_poll_monitor.hpp"
#include "fileprovider/domain_lookups.hpp"
#include "fileprovider/file_provider_connection_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "runtime/main_executor.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::OrvexConsoleCredential;
using common::QuarnLog;
using platform::FileProviderDomain;

namespace {

constexpr int kRemoveAll = 0;
constexpr int kPreserveDirtyUserData = 1;
constexpr const char* kDefaultConsoleName = "Orvex Console";

std::string textOrNil(const std::optional<std::string>& value) {
    return value.value_or("nil");
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "Unknown error";
    }
}

void logCredentials(const std::vector<OrvexConsoleCredential>& credentials) {
    QuarnLog::info(LogTag::mainApp, LogText::join("Total credentials found: ", credentials.size()));
    for (std::size_t index = 0; index < credentials.size(); ++index) {
        const auto& credential = credentials[index];
        QuarnLog::info(LogTag::mainApp,
                       LogText::join("  [", index, "] identifier=", textOrNil(credential.identifier),
                                     ", consoleID=", credential.consoleID,
                                     ", consoleName=", textOrNil(credential.consoleName), ", userId=",
                                     textOrNil(credential.userId), ", siteId=", textOrNil(credential.siteId),
                                     ", siteName=", textOrNil(credential.siteName),
                                     ", quarnFeature=", LogText::boolean(credential.quarnFeature),
                                     ", email=", textOrNil(credential.email)));
    }
}

}  // namespace

std::string QuarnAppController::PassConsole::prefix() const {
    return LogText::join("[", index + 1, "/", count, "] ");
}

std::string QuarnAppController::PassConsole::logName() const {
    return credential.consoleName.value_or("Unknown");
}

// The connection pass. Only one runs at a time: a call during a pass asks for one more pass, which
// finishConnect() starts when the running one ends.
asio::awaitable<void> QuarnAppController::connect() {
    auto& mainLoop = context_.environment.mainLoop;
    if (!mainLoop.isMainThread()) {
        const auto onMainThread = runtime::spawn(runtime::MainExecutor(mainLoop), connect());
        co_await onMainThread.finished();
        co_return;
    }
    if (isConnecting) {
        pendingReconnect = true;
        QuarnLog::info(LogTag::mainApp, "connect() already in progress, will re-run after completion");
        co_return;
    }
    isConnecting = true;
    if (!quarnService || !connectionManager) {
        QuarnLog::error(LogTag::mainApp, "connect() called but SDK not initialized");
        connectionState = ConnectionState::failed("SDK not initialized");
        finishConnect();
        co_return;
    }
    // Keeps the console client and the connection manager alive for the whole pass.
    const auto self = shared_from_this();
    std::exception_ptr passError;
    try {
        co_await runConnectionPass();
    } catch (...) {
        passError = std::current_exception();
    }
    endConnectionPass(passError);
}

asio::awaitable<void> QuarnAppController::runConnectionPass() {
    ConnectionPass pass = co_await prepareConnectionPass();
    const std::size_t count = pass.quarnCredentials.size();
    for (std::size_t index = 0; index < count; ++index) {
        PassConsole console{index, count, pass.quarnCredentials[index]};
        std::exception_ptr consoleError;
        try {
            co_await dialConsole(pass, console);
        } catch (...) {
            consoleError = std::current_exception();
        }
        if (consoleError) {
            co_await handleConsoleFailure(pass, std::move(console), describe(consoleError));
        }
    }
}

asio::awaitable<QuarnAppController::ConnectionPass> QuarnAppController::prepareConnectionPass() {
    auto& environment = context_.environment;
    QuarnLog::info(LogTag::mainApp, "Starting auto-connection process (In-Process SDK)...");
    common::SharedTransferPaths(environment).cleanStaleFiles(std::chrono::seconds(3600));
    connectionState = ConnectionState::connecting();
    activeDomains.clear();

    QuarnLog::info(LogTag::mainApp, "Reading credentials from OVX Keychain...");
    const common::OVXKeychainRepository keychain(environment);
    const auto credentials = keychain.readConsoleCredentials();
    std::optional<std::string> currentConsoleId;
    try {
        currentConsoleId = keychain.readCurrentConsoleID();
    } catch (const std::exception&) {
        currentConsoleId.reset();
    }
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("Current account ID from OVX: ", textOrNil(currentConsoleId)));
    logCredentials(credentials);

    ConnectionPass pass;
    pass.quarnCredentials = filterQuarnCredentials(credentials);
    std::size_t withFeature = 0;
    for (const auto& credential : credentials) {
        withFeature += credential.quarnFeature ? 1 : 0;
    }
    if (withFeature < credentials.size()) {
        QuarnLog::info(LogTag::mainApp, LogText::join("Filtered ", credentials.size() - withFeature,
                                                      " console(s) without quarn feature"));
    }
    QuarnLog::info(LogTag::mainApp, LogText::join("Found ", pass.quarnCredentials.size(),
                                                  " console(s) with Quarn feature in OVX Keychain"));
    pass.userSyncEnabled = common::SharedContainerDefaults(environment).onDemandSyncUserEnabled();
    if (!pass.userSyncEnabled) {
        QuarnLog::info(LogTag::mainApp,
                       "On-demand sync switched off by the user — no domain will be mounted and no console "
                       "dialled");
    }

    pass.listedDomains = co_await context_.fileProvider.getDomains();
    std::set<std::string> keptDomainIds;
    std::set<std::string> keptConsoleIds;
    std::map<std::string, std::string> consoleNames;
    for (const auto& credential : pass.quarnCredentials) {
        keptDomainIds.insert(credential.domainId());
        keptConsoleIds.insert(credential.consoleID);
        consoleNames[credential.domainId()] = credential.consoleName.value_or(kDefaultConsoleName);
    }
    if (!credentials.empty()) {
        if (lastQuarnConsoles) {
            reportAccessChanges(*lastQuarnConsoles, consoleNames);
        }
        lastQuarnConsoles = consoleNames;
    } else {
        lastQuarnConsoles.reset();
    }

    for (const auto& domain : staleDomains(pass.listedDomains, keptDomainIds)) {
        co_await removeDomain(domain, kRemoveAll);
    }
    connectionManager->setManagedDomains(authorizedDomains(pass.listedDomains, keptDomainIds));
    setAuthorizedDomainIds(keptDomainIds);
    connectionManager->startReconnectTimer();

    std::vector<common::ConsolesIndex::Entry> entries;
    for (const auto& credential : pass.quarnCredentials) {
        QuarnLog::registerConsole(credential.consoleID, credential.domainId());
        entries.push_back(common::ConsolesIndex::makeEntry(credential.domainId(), credential.consoleID,
                                                           credential.consoleName, credential.userId,
                                                           credential.siteId, credential.siteName));
    }
    common::ConsolesIndex(environment).write(entries);

    pass.connectedSnapshot = quarnService->connectedConsoles();
    co_await disconnectRemovedConsoles(pass.connectedSnapshot, keptConsoleIds);
    forgetAdminStateOfRemovedConsoles(keptConsoleIds);

    if (credentials.empty()) {
        QuarnLog::info(LogTag::mainApp, "No Orvex consoles in Keychain — nothing to mount.");
        throw QuarnAppError(QuarnAppError::Kind::noConsoles);
    }
    if (pass.quarnCredentials.empty()) {
        QuarnLog::info(LogTag::mainApp, "No consoles with Quarn feature — nothing to mount.");
        throw QuarnAppError(QuarnAppError::Kind::noQuarnFeature);
    }
    co_return pass;
}

// The credentials with the Quarn feature, in keychain order. A console id is dialled with one token per
// pass: of several credentials of one console the first is kept, as the token lookup does, so that two
// tokens never take turns.
std::vector<OrvexConsoleCredential> QuarnAppController::filterQuarnCredentials(
    const std::vector<OrvexConsoleCredential>& credentials) const {
    std::vector<OrvexConsoleCredential> kept;
    std::set<std::string> seen;
    for (const auto& credential : credentials) {
        if (!credential.quarnFeature) {
            continue;
        }
        if (!seen.insert(credential.consoleID).second) {
            QuarnLog::warn(LogTag::mainApp, LogText::join("Ignoring a second credential for console ",
                                                          LogText::consoleId(credential.consoleID),
                                                          " — the first one is used"));
            continue;
        }
        kept.push_back(credential);
    }
    return kept;
}

asio::awaitable<void> QuarnAppController::disconnectRemovedConsoles(
    std::map<std::string, std::string> connectedSnapshot, std::set<std::string> keptConsoleIds) {
    const runtime::MainExecutor main(context_.environment.mainLoop);
    for (const auto& entry : connectedSnapshot) {
        const std::string consoleId = entry.first;
        if (keptConsoleIds.contains(consoleId)) {
            continue;
        }
        if (consoleId.empty()) {
            // An empty id would drop every console's connection.
            QuarnLog::warn(LogTag::mainApp, "Skipping a held console without an id");
            continue;
        }
        QuarnLog::info(LogTag::mainApp,
                       LogText::join("Disconnecting removed console: ", LogText::consoleId(consoleId)));
        if (const auto monitor = changePollMonitor) {
            co_await monitor->stop(consoleId);
            co_await runtime::hopTo(main);
        }
        try {
            co_await quarnService->disconnect(consoleId);
        } catch (const std::exception&) {
        }
        co_await runtime::hopTo(main);
        storageMonitor->forget(consoleId);
    }
}

void QuarnAppController::forgetAdminStateOfRemovedConsoles(const std::set<std::string>& keptConsoleIds) {
    std::size_t forgotten = 0;
    for (auto it = adminDisabledConsoleIds.begin(); it != adminDisabledConsoleIds.end();) {
        if (keptConsoleIds.contains(*it)) {
            ++it;
        } else {
            it = adminDisabledConsoleIds.erase(it);
            ++forgotten;
        }
    }
    if (forgotten > 0) {
        QuarnLog::info(LogTag::mainApp, LogText::join("Forgetting admin-disabled state for ", forgotten,
                                                      " removed console(s)"));
    }
    std::erase_if(adminEnabledByConsole,
                  [&](const auto& entry) { return !keptConsoleIds.contains(entry.first); });
    std::erase_if(adminUnreadConsoleIds, [&](const auto& id) { return !keptConsoleIds.contains(id); });
}

// One console, from its head to the end of its path in this pass. Throws when the console fails.
asio::awaitable<void> QuarnAppController::dialConsole(ConnectionPass& pass, PassConsole console) {
    const auto& credential = console.credential;
    const std::string consoleId = credential.consoleID;
    const QuarnLog::ConsoleLogger log(consoleId);
    consoleToDomainMap[consoleId] = credential.domainId();
    const auto previous = pass.connectedSnapshot.find(consoleId);
    const bool wasHeld = previous != pass.connectedSnapshot.end();

    if (!pass.userSyncEnabled) {
        log.info(LogTag::mainApp, LogText::join(console.prefix(), "Console ", console.logName(),
                                                ": on-demand sync off by user — not mounting, not dialling"));
        co_await unmountForUserSwitchOff(credential, pass.listedDomains, wasHeld);
        ovxSender.postOnDemandSyncState(consoleId, credential.consoleName, adminEnabledFor(consoleId), false,
                                        false, std::nullopt);
        ++pass.userOffCount;
        co_return;
    }

    if (wasHeld && previous->second == credential.token) {
        log.info(LogTag::mainApp,
                 LogText::join(console.prefix(),
                               "Console unchanged, skipping SDK reconnect: ", console.logName()));
    } else {
        log.info(LogTag::mainApp, LogText::join(console.prefix(), "Processing console: ", console.logName(),
                                                " (", wasHeld ? "token changed" : "new", ")"));
        if (wasHeld) {
            try {
                co_await quarnService->disconnect(consoleId);
            } catch (const std::exception&) {
            }
        }
        log.info(LogTag::mainApp,
                 LogText::join("Connecting via in-process SDK for console: ", consoleId, "..."));
        co_await quarnService->connect(consoleId, credential.token);
    }
    pass.dialled.insert(consoleId);

    const DesktopSyncSupport support = co_await readOnDemandSyncSwitch(consoleId);
    if (support == DesktopSyncSupport::unknown) {
        adminUnreadConsoleIds.insert(consoleId);
    } else {
        adminUnreadConsoleIds.erase(consoleId);
    }
    if (support == DesktopSyncSupport::disabled) {
        co_await disableConsoleByAdmin(pass, std::move(console));
    }
}

asio::awaitable<void> QuarnAppController::disableConsoleByAdmin(ConnectionPass& pass, PassConsole console) {
    const auto& credential = console.credential;
    const std::string consoleId = credential.consoleID;
    pass.verifiedAt[consoleId] = context_.environment.wallClock.now();
    adminEnabledByConsole[consoleId] = false;
    adminDisabledConsoleIds.insert(consoleId);
    ++pass.adminDisabledCount;
    QuarnLog::ConsoleLogger(consoleId).warn(
        LogTag::mainApp,
        LogText::join(console.prefix(), "Console ", console.logName(), ": ",
                      "desktop on-demand sync disabled by admin", " — not mounting (SDK connection kept)"));
    if (const auto domain = firstDomainWithIdentifier(pass.listedDomains, credential.domainId())) {
        co_await unmountDomain(*domain, kPreserveDirtyUserData);
    }
    ovxSender.postOnDemandSyncState(consoleId, credential.consoleName, false, true, false, std::nullopt);
}

asio::awaitable<void> QuarnAppController::handleConsoleFailure(ConnectionPass& pass, PassConsole console,
                                                               std::string error) {
    const std::string consoleId = console.credential.consoleID;
    QuarnLog::ConsoleLogger(consoleId).error(
        LogTag::mainApp, LogText::join(console.prefix(), "Console connection failed: ", error));
    pass.failedDomainIds.push_back(console.credential.domainId());
    pass.failed.insert(consoleId);
    co_return;
}

// The pass's end: the outer catch for an error of the whole pass, then finishConnect() in every case.
void QuarnAppController::endConnectionPass(const std::exception_ptr& error) {
    if (error) {
        std::string description = describe(error);
        bool keychainError = false;
        try {
            std::rethrow_exception(error);
        } catch (const common::OVXKeychainError&) {
            keychainError = true;
        } catch (...) {
        }
        QuarnLog::error(
            LogTag::mainApp,
            LogText::join(keychainError ? "Keychain error: " : "Connection failed: ", description));
        sdkConnectionType = common::QuarnConnectionType::none;
        ovxSender.postConnectionType(sdkConnectionType);
        connectionState = ConnectionState::failed(std::move(description));
    }
    finishConnect();
}

void QuarnAppController::finishConnect() {
    isConnecting = false;
    rereadPendingAdminSwitches();
    if (pendingReconnect) {
        pendingReconnect = false;
        QuarnLog::info(LogTag::mainApp, "Re-running connect() due to pending credential change");
        onMainWhileAlive(weak_from_this(), [](QuarnAppController& self) { return self.connect(); });
    }
}

void QuarnAppController::rereadPendingAdminSwitches() {
    std::vector<std::string> due;
    for (const auto& consoleId : pendingAdminRereadConsoleIds) {
        if (adminUnreadConsoleIds.contains(consoleId)) {
            due.push_back(consoleId);
        }
    }
    pendingAdminRereadConsoleIds.clear();
    for (const auto& consoleId : due) {
        onMainWhileAlive(weak_from_this(), [consoleId](QuarnAppController& self) {
            return self.recheckOnDemandSyncAfterLanAuth(consoleId);
        });
    }
}

}  // namespace quarn
