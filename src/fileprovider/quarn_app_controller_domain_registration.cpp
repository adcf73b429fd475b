/*
 * Registers File Provider domains with the system and reconnects those it already knows.
 * registerDomain sorts a request into unchanged, renamed or new by the lists its caller passes in,
 * and hands the entry to reconnectAndSignal, which makes the system work on it again. Each
 * finished registration leaves a mark in registrationCounts, which a delayed removal compares, and
 * an entry in activeDomains. Adding a new domain also pauses app-hang tracking, and a separate
 * task resumes it when the application becomes active or the time is up. A failed add of a new
 * domain is thrown to the caller unless the domain turns out to exist already.
 */
#include "common/log/crash_reporter.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/domain_lookups.hpp"
#include "platform/appkit/application.hpp"
#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "runtime/continuation.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/sleep.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;
using platform::FileProviderDomain;
using platform::FileProviderError;

namespace {

// The complete description of a failure: for a File Provider error its domain, code and text.
std::string fullDescription(const std::exception& error) {
    // The pointer form of dynamic_cast gives null for an error of another type instead of
    // throwing, so other exceptions fall through to what().
    if (const auto* fileProviderError = dynamic_cast<const FileProviderError*>(&error)) {
        return fileProviderError->fullDescription();
    }
    return error.what();
}

// Takes fractional seconds; the cast cuts off whatever is finer than a tick of runtime::Duration.
// As a coroutine of its own it can be spawned and cancelled beside the activation wait.
asio::awaitable<void> sleepThenEnd(double seconds) {
    co_await runtime::sleepQuietly(
        std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

// Returns the entry the system holds when it could be found, else the one built from the
// arguments. The parameters are taken by value because the coroutine suspends and must not depend
// on the caller's variables. A throw leaves registrationCounts and activeDomains as they were when
// the add itself failed.
asio::awaitable<FileProviderDomain> QuarnAppController::registerDomain(
    std::string identifier, std::string displayName, std::vector<FileProviderDomain> existingDomains,
    std::set<std::string> existingIds) {
    auto& system = context_.fileProvider;
    const FileProviderDomain created{identifier, displayName};
    std::optional<FileProviderDomain> found;

    if (existingIds.contains(identifier)) {
        // The two arguments can disagree: an id in existingIds without an entry in existingDomains
        // leaves this empty. That case takes the update branch below, and the log then shows "?"
        // as the old name.
        const auto existing = firstDomainWithIdentifier(existingDomains, identifier);
        if (existing && existing->displayName == displayName) {
            found = co_await reconnectAndSignal(existingDomains, identifier);
        } else {
            // The failure is kept as text and handled after the try block, because co_await is not
            // allowed inside a catch handler and both outcomes await something. Adding a domain
            // under an id that is already registered is how the display name is changed.
            std::optional<std::string> addFailure;
            try {
                co_await system.addDomain(created);
            } catch (const FileProviderError& error) {
                addFailure = error.fullDescription();
            }
            if (addFailure) {
                QuarnLog::error(LogTag::mainApp, LogText::join("Failed to update displayName for domain ",
                                                               identifier, ": ", *addFailure));
                // The update did not go through, so the domain is reconnected from the old list
                // and keeps its old name in what this method returns.
                found = co_await reconnectAndSignal(existingDomains, identifier);
            } else {
                QuarnLog::info(LogTag::mainApp,
                               LogText::join("Updated domain displayName: ",
                                             existing ? existing->displayName : "?", " -> ", displayName));
                // The domains are listed again because existingDomains still carries the old name,
                // and reconnectAndSignal returns the entry it finds in the list it is given.
                std::optional<std::vector<FileProviderDomain>> fresh;
                std::optional<std::string> listFailure;
                try {
                    fresh = co_await system.getDomains();
                } catch (const FileProviderError& error) {
                    listFailure = error.fullDescription();
                }
                if (listFailure) {
                    QuarnLog::error(LogTag::mainApp,
                                    LogText::join("Failed to refresh domains after displayName update for ",
                                                  identifier, ": ", *listFailure));
                    // reconnectAndSignal looks the id up in its list, so a list holding just the
                    // new entry is enough to go on without a fresh listing.
                    std::vector<FileProviderDomain> onlyCreated{created};
                    found = co_await reconnectAndSignal(std::move(onlyCreated), identifier);
                } else {
                    found = co_await reconnectAndSignal(std::move(*fresh), identifier);
                }
            }
        }
    } else {
        if (context_.hangTracking) {
            context_.hangTracking->pauseHangTracking();
        }
        // Started before the add and not awaited, so tracking comes back after at most about 30
        // seconds even if the add below throws or takes long.
        onMainWhileAlive(weak_from_this(),
                         [](QuarnAppController& self) { return self.resumeHangReportingLater(30.0); });

        // Copied out of the handler for the same reason as above: the branch for an existing
        // domain has to await the enumerator signal.
        std::optional<FileProviderError> addFailure;
        try {
            co_await system.addDomain(created);
        } catch (const FileProviderError& error) {
            addFailure = error;
        }
        if (addFailure) {
            // This code means that the system already has the domain although the caller's ids did
            // not show it, which counts as success. Any other error goes to the caller, with
            // nothing counted and nothing added to activeDomains.
            if (!addFailure->is(platform::CocoaErrorCode::fileWriteFileExists)) {
                throw *addFailure;
            }
            QuarnLog::info(LogTag::mainApp, LogText::join("Domain already exists, signaling: ", displayName));
            if (const auto manager = system.managerForDomain(created)) {
                co_await manager->signalEnumerator(platform::FileProviderContainer::workingSet);
            }
            // This path returns early and so does the bookkeeping of the method's end itself.
            ++registrationCounts[identifier];
            activeDomains.push_back(created);
            co_return created;
        }
        // Counted before the listing suspends, so a removal that wakes up meanwhile already sees a
        // changed number. The end of the method counts once more, for example 0 to 1 here and 2
        // there; removeFromRegistryLater only tests whether the number differs, so the size of the
        // step does not matter.
        ++registrationCounts[identifier];
        QuarnLog::info(LogTag::mainApp, LogText::join("Added new domain: ", displayName));
        std::optional<std::vector<FileProviderDomain>> listed;
        std::optional<std::string> listFailure;
        try {
            listed = co_await system.getDomains();
        } catch (const FileProviderError& error) {
            listFailure = error.fullDescription();
        }
        if (listFailure) {
            QuarnLog::error(LogTag::mainApp, LogText::join("Post-add reconnect/signal failed for ",
                                                           displayName, ": ", *listFailure));
            // The add itself worked, so the domain is active even though it could not be
            // reconnected. The count was raised above already.
            activeDomains.push_back(created);
            co_return created;
        }
        found = co_await reconnectAndSignal(std::move(*listed), identifier);
    }

    // Empty when the list had no such id or the system gave no manager for it; the entry built
    // from the arguments stands in then.
    const FileProviderDomain registered = found ? *found : created;
    ++registrationCounts[identifier];
    activeDomains.push_back(registered);
    co_return registered;
}

// Returns the entry whenever it has a manager, even if reconnecting failed: the failure is logged
// and the domain still counts as registered. An empty result means that the id was not in the list
// or that there was no manager.
asio::awaitable<std::optional<FileProviderDomain>> QuarnAppController::reconnectAndSignal(
    std::vector<FileProviderDomain> domains, std::string identifier) {
    const auto domain = firstDomainWithIdentifier(domains, identifier);
    if (!domain) {
        co_return std::nullopt;
    }
    const auto manager = context_.fileProvider.managerForDomain(*domain);
    if (!manager) {
        co_return std::nullopt;
    }
    std::optional<std::string> failure;
    try {
        // Reconnect comes first, and if it throws the signal is skipped, since both share one try
        // block.
        co_await manager->reconnect();
        co_await manager->signalEnumerator(platform::FileProviderContainer::workingSet);
    } catch (const std::exception& error) {
        failure = fullDescription(error);
    }
    if (failure) {
        QuarnLog::error(LogTag::mainApp,
                        LogText::join("Reconnect/signal failed for ", domain->displayName, ": ", *failure));
    } else {
        QuarnLog::info(LogTag::mainApp,
                       LogText::join("Reconnected & signaled existing domain: ", domain->displayName));
    }
    co_return domain;
}

// The user-visible folder of the domain as a string. A missing manager and a failed query both
// give an empty result with a warning, never an exception of the query itself.
asio::awaitable<std::optional<std::string>> QuarnAppController::rootPath(FileProviderDomain domain) {
    const auto manager = context_.fileProvider.managerForDomain(domain);
    if (!manager) {
        QuarnLog::warn(LogTag::mainApp, LogText::join("No NSFileProviderManager for ", domain.displayName,
                                                      " — rootPath omitted from OVX post"));
        co_return std::nullopt;
    }
    std::optional<std::string> failure;
    std::filesystem::path url;
    try {
        url = co_await manager->userVisibleURL();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        QuarnLog::warn(LogTag::mainApp, LogText::join("getUserVisibleURL failed for ", domain.displayName,
                                                      ": ", *failure, " — rootPath omitted from OVX post"));
        co_return std::nullopt;
    }
    co_return url.string();
}

asio::awaitable<void> QuarnAppController::resumeHangReportingLater(double seconds) {
    // Two children race: the wait for activation and the timer. Both run on the main loop.
    const auto activation =
        runtime::spawn(runtime::MainExecutor(context_.environment.mainLoop), waitForAppDidBecomeActive());
    // The sleeping child only waits, so it may as well be queued on the main loop: its timer is then armed
    // before anything else the main thread does next.
    const auto sleeper =
        runtime::spawn(runtime::MainExecutor(context_.environment.mainLoop), sleepThenEnd(seconds));
    // Both children resume the same continuation, so the first one to end wakes this coroutine.
    const auto firstToEnd = [&activation, &sleeper](runtime::Continuation<void> resume) {
        activation.state()->onFinish([resume] { resume.resume(); });
        sleeper.state()->onFinish([resume] { resume.resume(); });
    };
    co_await runtime::withContinuation<void>(firstToEnd);
    // Which child ended is not recorded, so both are cancelled and then awaited. Awaiting them
    // makes sure that the notification observer is removed before tracking resumes.
    activation.cancel();
    sleeper.cancel();
    co_await activation.finished();
    co_await sleeper.finished();
    mainThread_.check();
    if (context_.hangTracking) {
        context_.hangTracking->resumeHangTracking();
    }
    QuarnLog::info(LogTag::mainApp, "App-hang tracking resumed");
}

asio::awaitable<void> QuarnAppController::waitForAppDidBecomeActive() {
    auto& center = context_.notifications;
    std::optional<platform::ObserverToken> token;
    // The observer goes when the wait ends, whether it was answered or cancelled.
    struct RemoveObserver {
        // The references point at locals of this coroutine. The guard is declared after the token
        // and so is destroyed before it, while the token can still be read.
        platform::NotificationCenter& center;
        std::optional<platform::ObserverToken>& token;
        ~RemoveObserver() {
            // Still empty if addObserver threw, in which case there is nothing to remove.
            if (token) {
                center.removeObserver(*token);
            }
        }
    } remove{center, token};
    const auto start = [&center, &token](runtime::Continuation<void> resume) {
        token = center.addObserver(std::string(platform::applicationDidBecomeActiveNotification),
                                   [resume](const platform::Notification&) { resume.resume(); });
    };
    // A cancel also ends the wait by resuming it, so the coroutine runs to its end and the guard
    // removes the observer.
    co_await runtime::withContinuation<void>(start, runtime::ContinuationCancel::resume);
}

// Searches the map backwards, by value instead of key, and returns the first match. The result is
// a pair of copies, so it stays valid when the map changes during a later co_await.
std::optional<std::pair<std::string, std::string>> QuarnAppController::consoleForDomainId(
    const std::string& domainId) const {
    for (const auto& [consoleId, mappedDomainId] : consoleToDomainMap) {
        if (mappedDomainId == domainId) {
            return std::make_pair(consoleId, mappedDomainId);
        }
    }
    return std::nullopt;
}

}  // namespace quarn
