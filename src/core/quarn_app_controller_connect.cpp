/*
 * Runs the connection pass: it reads the console credentials from the keychain, tidies up after
 * consoles that are gone, then dials the remaining ones in turn. connect() moves to the main loop,
 * where connectOnMainThread() lets one pass run at a time. prepareConnectionPass() fills a
 * ConnectionPass with the service, the credentials, the listed domains and a snapshot of the open
 * connections. runConnectionPass() hands it to dialConsole() for one console after the other and
 * collects their status rows. An error in the preparation ends the pass and goes to
 * endConnectionPass(), while an error from a console costs only that console.
 */
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/identity_app/consoles_index.hpp"
#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/identity_app/shared_container_defaults.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "common/sync/shared_transfer_paths.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/change_poll_monitor.hpp"
#include "fileprovider/domain_lookups.hpp"
#include "fileprovider/file_provider_connection_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/run_on.hpp"
#include "runtime/task.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::OrvexConsoleCredential;
using common::QuarnLog;
using platform::FileProviderDomain;

namespace {

// Removal mode for domains whose console is no longer kept. Domains of admin-disabled or
// unsupported consoles are unmounted with the mode that preserves dirty user data instead.
constexpr int kRemoveAll = 0;
constexpr const char* kDefaultConsoleName = "Orvex Console";

std::string textOrNil(const std::optional<std::string>& value) {
    return value.value_or("nil");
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

// Position for log lines, counted from one: index 0 of 3 gives "[1/3] ".
std::string QuarnAppController::PassConsole::prefix() const {
    return LogText::join("[", index + 1, "/", count, "] ");
}

std::string QuarnAppController::PassConsole::logName() const {
    return credential.consoleName.value_or("Unknown");
}

// The connection pass. Only one runs at a time: a call during a pass asks for one more pass, which
// finishConnect() starts when the running one ends.
asio::awaitable<void> QuarnAppController::connect() {
    co_await runtime::runOn(runtime::MainExecutor(context_.environment.mainLoop), connectOnMainThread());
}

// Body of connect(), bound to the main thread because it reads and sets isConnecting and
// pendingReconnect without a lock. Calls during a pass set the same flag, so three of them lead to
// one more pass, not three. Errors of the pass are not thrown to the caller; they go to
// endConnectionPass().
asio::awaitable<void> QuarnAppController::connectOnMainThread() {
    mainThread_.check();
    if (isConnecting) {
        pendingReconnect = true;
        QuarnLog::info(LogTag::mainApp, "connect() already in progress, will re-run after completion");
        co_return;
    }
    // Set before the first suspension, so a call that comes in during the pass sees it.
    isConnecting = true;
    if (!quarnService || !connectionManager) {
        QuarnLog::error(LogTag::mainApp, "connect() called but SDK not initialized");
        connectionState = ConnectionState::failed("SDK not initialized");
        // isConnecting is already set at this point, so this early exit has to go through
        // finishConnect() too.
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
    mainThread_.check();
    endConnectionPass(passError);
}

// The consoles one after the other; a console that throws fails alone. From the last console's row to the
// return of finishConnect() nothing suspends.
asio::awaitable<void> QuarnAppController::runConnectionPass() {
    ConnectionPass pass = co_await prepareConnectionPass();
    mainThread_.check();
    const std::size_t count = pass.quarnCredentials.size();
    for (std::size_t index = 0; index < count; ++index) {
        PassConsole console{index, count, pass.quarnCredentials[index]};
        std::optional<LanTransportStatus::Row> row;
        // C++ allows no co_await inside a catch handler, so the error is stored here and dealt
        // with after the block.
        std::exception_ptr consoleError;
        try {
            // dialConsole() gets a copy of console, which leaves the original to be moved into the
            // failure handling.
            row = co_await dialConsole(pass, console);
        } catch (...) {
            consoleError = std::current_exception();
        }
        if (consoleError) {
            row = co_await handleConsoleFailure(pass, std::move(console), describeError(consoleError));
        }
        mainThread_.check();
        // row holds a value by now, from dialConsole() or, after an error, from
        // handleConsoleFailure(); the dereference relies on that.
        pass.lanRows.push_back(std::move(*row));
    }
    completeConnectionPass(pass);
}

// Gathers what the pass needs and brings domains, index and connections in line with the keychain.
// Throws noConsoles or noQuarnFeature when there is nothing to dial, but only at the very end, so
// that the cleanup for removed consoles has been done by then.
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
    // The current id is only logged, so a failed read shows up as "nil" and does not stop the
    // pass.
    try {
        currentConsoleId = keychain.readCurrentConsoleID();
    } catch (const std::exception&) {
        currentConsoleId.reset();
    }
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("Current account ID from OVX: ", textOrNil(currentConsoleId)));
    logCredentials(credentials);

    ConnectionPass pass;
    pass.service = quarnService;
    pass.manager = connectionManager;
    pass.quarnCredentials = filterQuarnCredentials(credentials);
    // Counted before duplicates are dropped: with five credentials, four of them with the feature
    // and two of those for one console, the log says 1 filtered and 3 found.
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

    // Taken once, before the stale domains are removed; the dialling steps later consult this same
    // list to unmount or register domains.
    pass.listedDomains = co_await context_.fileProvider.getDomains();
    std::set<std::string> keptDomainIds;
    std::set<std::string> keptConsoleIds;
    std::map<std::string, std::string> consoleNames;
    for (const auto& credential : pass.quarnCredentials) {
        keptDomainIds.insert(credential.domainId());
        keptConsoleIds.insert(credential.consoleID);
        consoleNames[credential.domainId()] = credential.consoleName.value_or(kDefaultConsoleName);
    }
    // Changes are reported only between two reads that found credentials. An empty read forgets
    // the old names, so the next filled one has nothing to compare with and just stores its own.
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
    pass.manager->setManagedDomains(authorizedDomains(pass.listedDomains, keptDomainIds));
    setAuthorizedDomainIds(keptDomainIds);
    pass.manager->startReconnectTimer();

    std::vector<common::ConsolesIndex::Entry> entries;
    for (const auto& credential : pass.quarnCredentials) {
        QuarnLog::registerConsole(credential.consoleID, credential.domainId());
        entries.push_back(common::ConsolesIndex::makeEntry(credential.domainId(), credential.consoleID,
                                                           credential.consoleName, credential.userId,
                                                           credential.siteId, credential.siteName));
    }
    common::ConsolesIndex(environment).write(entries);

    // Maps a console id to the token of its open connection. dialConsole() compares that token
    // with the credential's to decide whether the connection can stay.
    pass.connectedSnapshot = pass.service->connectedConsoles();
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
        // This test comes before the duplicate test, so a credential without the feature does not
        // use up the console id, and a later one with the feature is kept.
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

// Takes its arguments by value, since the coroutine suspends while it walks over them. For a
// console that is gone, polling stops first, then the connection is closed, and its storage is
// forgotten last.
asio::awaitable<void> QuarnAppController::disconnectRemovedConsoles(
    std::map<std::string, std::string> connectedSnapshot, std::set<std::string> keptConsoleIds) {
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
        }
        // A failed disconnect is ignored so that the console's storage is still forgotten and the
        // loop goes on.
        try {
            co_await quarnService->disconnect(consoleId);
        } catch (const std::exception&) {
        }
        mainThread_.check();
        forgetConsoleStorage(consoleId);
    }
}

// Drops the admin state of consoles without a kept credential, so that one added again later does
// not start with an old answer. The logged number counts the disabled set alone, not the other two
// containers.
void QuarnAppController::forgetAdminStateOfRemovedConsoles(const std::set<std::string>& keptConsoleIds) {
    std::size_t forgotten = 0;
    for (auto it = adminDisabledConsoleIds.begin(); it != adminDisabledConsoleIds.end();) {
        if (keptConsoleIds.contains(*it)) {
            ++it;
        } else {
            // erase() returns the iterator after the removed id; the erased one must not be
            // incremented.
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

}  // namespace quarn
