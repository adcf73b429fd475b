/*
 * Takes a single console through the connection pass, ending in a mounted domain or a reason for
 * not mounting. dialConsole() connects, or keeps a held connection, and reads the admin switch. A
 * disabled switch leads to disableConsoleByAdmin(); otherwise verifyAndMount() tests the file API
 * and goes on to mountConsole() unless the console lacks that API. Every path that returns updates
 * a counter in the shared ConnectionPass, posts the sync state and yields one status row. Errors
 * are thrown to the caller, which gets a row from its own failure handling.
 */
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_list_response.hpp"
#include "common/service/quarn_service.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/change_poll_monitor.hpp"
#include "fileprovider/domain_lookups.hpp"
#include "fileprovider/file_provider_connection_manager.hpp"
#include "platform/fileprovider/domain_registry.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::OrvexConsoleCredential;
using common::QuarnLog;
using platform::FileProviderDomain;
using State = LanTransportStatus::State;

namespace {

// Three attempts with 250 ms between them, so at most 500 ms is spent waiting.
constexpr int kSyncApiAttempts = 3;
constexpr std::chrono::milliseconds kSyncApiRetryWait{250};
constexpr const char* kNoCandidate = "—";

}  // namespace

// Gets the message by throwing the error again and catching it. The pointer must not be null, as
// rethrow_exception() requires; runConnectionPass() calls this only with a stored error.
std::string QuarnAppController::describeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "Unknown error";
    }
}

// Row for a console that ends its path without a mounted domain. It shows the first candidate
// address, or "—" when there is none.
LanTransportStatus::Row QuarnAppController::unmountedRow(const OrvexConsoleCredential& credential,
                                                         State state) const {
    const auto candidates = candidateBaseURLs(credential);
    return LanTransportStatus::Row{credential.consoleID, credential.defaultDisplayName(),
                                   candidates.empty() ? std::string(kNoCandidate) : candidates.front(),
                                   state};
}

// One console, from its head to the end of its path in this pass. Throws when the console fails.
asio::awaitable<LanTransportStatus::Row> QuarnAppController::dialConsole(ConnectionPass& pass,
                                                                         PassConsole console) {
    const auto& credential = console.credential;
    const std::string consoleId = credential.consoleID;
    const QuarnLog::ConsoleLogger log(consoleId);
    // Recorded before any dialling, so a console that fails later in the pass still has its domain
    // on record.
    consoleToDomainMap[consoleId] = credential.domainId();
    const auto previous = pass.connectedSnapshot.find(consoleId);
    const bool wasHeld = previous != pass.connectedSnapshot.end();

    // When the user has switched sync off, nothing is dialled; wasHeld tells the unmount step
    // whether a connection was open when the pass began.
    if (!pass.userSyncEnabled) {
        log.info(LogTag::mainApp, LogText::join(console.prefix(), "Console ", console.logName(),
                                                ": on-demand sync off by user — not mounting, not dialling"));
        co_await unmountForUserSwitchOff(credential, pass.listedDomains, wasHeld);
        ovxSender.postOnDemandSyncState(consoleId, credential.consoleName, adminEnabledFor(consoleId), false,
                                        false, std::nullopt);
        ++pass.userOffCount;
        co_return unmountedRow(credential, State::userDisabled);
    }

    // Three cases: held with the same token keeps the connection, held with another token
    // disconnects and connects again, not held just connects.
    if (wasHeld && previous->second == credential.token) {
        log.info(LogTag::mainApp,
                 LogText::join(console.prefix(),
                               "Console unchanged, skipping SDK reconnect: ", console.logName()));
    } else {
        log.info(LogTag::mainApp, LogText::join(console.prefix(), "Processing console: ", console.logName(),
                                                " (", wasHeld ? "token changed" : "new", ")"));
        if (wasHeld) {
            // The old connection is being replaced, so a failure to close it does not keep the new
            // one from being tried.
            try {
                co_await pass.service->disconnect(consoleId);
            } catch (const std::exception&) {
            }
        }
        log.info(LogTag::mainApp,
                 LogText::join("Connecting via in-process SDK for console: ", consoleId, "..."));
        co_await pass.service->connect(consoleId, credential.token);
    }
    mainThread_.check();
    // Also takes in consoles whose connection was kept, not just newly connected ones.
    pass.dialled.insert(consoleId);

    const DesktopSyncSupport support = co_await readOnDemandSyncSwitch(consoleId);
    mainThread_.check();
    // An unread switch is remembered but does not stop the mount: unknown goes on to
    // verifyAndMount() just as enabled does.
    if (support == DesktopSyncSupport::unknown) {
        adminUnreadConsoleIds.insert(consoleId);
    } else {
        adminUnreadConsoleIds.erase(consoleId);
    }
    if (support == DesktopSyncSupport::disabled) {
        co_return co_await disableConsoleByAdmin(pass, std::move(console));
    }
    co_return co_await verifyAndMount(pass, std::move(console), support);
}

// Ends the path of a console whose admin has switched desktop sync off. The SDK connection stays
// open, and a listed domain is unmounted in the mode that preserves dirty user data. The id stored
// in adminDisabledConsoleIds lets mountConsole() notice in a later pass that the switch is back
// on.
asio::awaitable<LanTransportStatus::Row> QuarnAppController::disableConsoleByAdmin(ConnectionPass& pass,
                                                                                   PassConsole console) {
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
        co_await unmountDomain(*domain, platform::kDomainRemovalModePreserveDirtyUserData);
    }
    ovxSender.postOnDemandSyncState(consoleId, credential.consoleName, false, true, false, std::nullopt);
    co_return unmountedRow(credential, State::adminDisabled);
}

// Fetches the root listing and retries only on notReady; other errors, and a third notReady, are
// thrown to the caller. An answer with an HTTP error is returned like any response, for
// verifyAndMount() to judge.
asio::awaitable<common::SDKHTTPResponse> QuarnAppController::withSyncApiRetry(std::string consoleId) {
    const auto service = quarnService;
    if (!service) {
        throw common::SDKError(common::SDKErrorCode::notConnected, "SDK not initialized");
    }
    for (int attempt = 1;; ++attempt) {
        std::optional<common::SDKHTTPResponse> response;
        std::exception_ptr failure;
        std::string notReady;
        try {
            response = co_await service->getRootChildren(consoleId);
        } catch (const common::SDKError& error) {
            // Attempts 1 and 2 go on to the wait below; attempt 3 fails this test, so its error is
            // rethrown.
            if (error.code() == common::SDKErrorCode::notReady && attempt < kSyncApiAttempts) {
                notReady = error.what();
            } else {
                failure = std::current_exception();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (response) {
            co_return std::move(*response);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        QuarnLog::ConsoleLogger(consoleId).warn(
            LogTag::mainApp, LogText::join("Sync API not ready (attempt ", attempt, "/", kSyncApiAttempts,
                                           "): ", notReady, " — retrying in 250ms"));
        co_await runtime::sleepFor(kSyncApiRetryWait);
    }
}

// The console's file API is checked with one listing; a console without desktop sync (404) loses its domain,
// every other console is mounted.
asio::awaitable<LanTransportStatus::Row> QuarnAppController::verifyAndMount(ConnectionPass& pass,
                                                                            PassConsole console,
                                                                            DesktopSyncSupport support) {
    const auto& credential = console.credential;
    const std::string consoleId = credential.consoleID;
    const QuarnLog::ConsoleLogger log(consoleId);
    const common::SDKHTTPResponse answer = co_await withSyncApiRetry(consoleId);
    pass.verifiedAt[consoleId] = context_.environment.wallClock.now();

    // Starts from the admin switch and is overruled by a 404, so even a console with the switch
    // enabled then counts as unsupported.
    DesktopSyncSupport effective = support;
    if (answer.errorCode == 404 && !answer.success) {
        log.warn(LogTag::mainApp, "Sync API verify answered HTTP 404 — this console has no desktop sync API");
        effective = DesktopSyncSupport::unsupported;
    } else if (answer.success) {
        const auto list = common::QuarnListResponse::decode(answer.data);
        log.info(LogTag::mainApp, LogText::join(console.prefix(), "Console ", console.logName(),
                                                " connected, ", list.count, " quarn(s)"));
    } else {
        log.warn(LogTag::mainApp, LogText::join("Sync API verify answered HTTP ", answer.errorCode,
                                                " — mounting with an empty quarn list"));
    }

    // unknown matches neither branch, so the answer of an earlier pass stays in place; unsupported
    // and noSwitch have no setting to remember and erase it.
    if (effective == DesktopSyncSupport::enabled) {
        adminEnabledByConsole[consoleId] = true;
    } else if (effective == DesktopSyncSupport::unsupported || effective == DesktopSyncSupport::noSwitch) {
        adminEnabledByConsole.erase(consoleId);
    }
    if (effective != DesktopSyncSupport::unsupported) {
        co_return co_await mountConsole(pass, std::move(console));
    }

    ++pass.noDesktopSyncCount;
    log.warn(LogTag::mainApp,
             LogText::join(console.prefix(), "Console ", console.logName(), ": ",
                           "no desktop sync on this console", " — not mounting (SDK connection kept)"));
    if (const auto domain = firstDomainWithIdentifier(pass.listedDomains, credential.domainId())) {
        co_await unmountDomain(*domain, platform::kDomainRemovalModePreserveDirtyUserData);
    }
    ovxSender.postOnDemandSyncState(consoleId, credential.consoleName, std::nullopt, true, false,
                                    std::nullopt);
    co_return unmountedRow(credential, State::unsupported);
}

// Registers the domain, hands it to the connection manager, connects it and then starts change
// polling if there is a monitor. An exception in one of these steps leaves before mountedCount
// goes up, and the console is treated as failed by runConnectionPass().
asio::awaitable<LanTransportStatus::Row> QuarnAppController::mountConsole(ConnectionPass& pass,
                                                                          PassConsole console) {
    const auto& credential = console.credential;
    const std::string consoleId = credential.consoleID;
    const std::string domainId = credential.domainId();
    // erase() returns how many ids it removed, so the message appears only when the console had
    // been disabled before.
    if (adminDisabledConsoleIds.erase(consoleId) > 0) {
        QuarnLog::ConsoleLogger(consoleId).info(
            LogTag::mainApp,
            LogText::join("Desktop on-demand sync re-enabled by admin — mounting ", console.logName()));
    }
    const std::string displayName = credential.defaultDisplayName();
    std::set<std::string> listedIds;
    for (const auto& listed : pass.listedDomains) {
        listedIds.insert(listed.identifier);
    }
    const FileProviderDomain domain =
        co_await registerDomain(domainId, displayName, pass.listedDomains, std::move(listedIds));
    pass.manager->addManagedDomain(domain);
    co_await pass.manager->connectToDomain(domain);
    if (const auto monitor = changePollMonitor) {
        co_await monitor->start(consoleId, domain);
    }
    mainThread_.check();
    // Takes back the warning that handleClockSkewEvent() adds; a console that gets this far has
    // connected again.
    syncLog->removeTimeMismatchWarning(domainId);
    ++pass.mountedCount;
    const auto adminEnabled = adminEnabledFor(consoleId);
    const auto root = co_await rootPath(domain);
    ovxSender.postOnDemandSyncState(consoleId, credential.consoleName, adminEnabled, true, true, root);

    // Starting values for a console without LAN data. With a LAN token and candidates it becomes a
    // LAN target, shown as lanHTTP with the address in use or as wanWebRTC with the first
    // candidate. Candidates without a token only fill in the address and leave noLanInfo.
    LanTransportStatus::Row row{consoleId, displayName, kNoCandidate, State::noLanInfo};
    const auto candidates = candidateBaseURLs(credential);
    if (credential.lanToken && !candidates.empty()) {
        pass.lanTargets.push_back(LanTransportManager::Target{consoleId, candidates});
        if (const auto dialURL = pass.service->currentLanDialURL(consoleId)) {
            row.state = State::lanHTTP;
            row.candidateURL = *dialURL;
        } else {
            row.state = State::wanWebRTC;
            row.candidateURL = candidates.front();
        }
    } else if (!candidates.empty()) {
        row.candidateURL = candidates.front();
    }
    co_return row;
}

}  // namespace quarn
