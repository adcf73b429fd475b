/*
 * Releases a domain's downloaded files in one cancellable run on the main loop: find the domain,
 * list its materialized items page by page, pick the files that may go, and evict a limited number
 * at a time. start() spawns run(), which sets the scanning state, calls runSteps() and turns what
 * it throws into a final state; when nothing is thrown, runSteps() has set the final state itself.
 * Each wait on the system has a time limit. Cancelling only asks the task to stop, and a stored
 * override state lets a domain removal end as a failure instead of a plain cancel.
 */
#include "release/release_offline_storage_view_model.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/items/free_up_space.hpp"
#include "common/log/localized_text.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/system/system_callback_wait.hpp"
#include "fileprovider/localized_description.hpp"
#include "platform/fileprovider/file_provider_enumerator.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/task_group.hpp"

namespace quarn {

using common::LocalizedText;
using common::LogTag;
using common::LogText;
using common::QuarnLog;
using common::SystemCallbackWait;
using platform::FileProviderItem;

namespace {

constexpr std::string_view kDomainWillBeRemoved = "quarnDomainWillBeRemoved";
constexpr std::size_t kShortIdLength = 8;
constexpr std::int64_t kProgressLineEvery = 200;

// "%.1f" without a locale: the decimal point is always ".".
std::string oneDecimal(double value) {
    // The fixed form of a very large double can need over 300 digits; to_chars then reports an
    // error for these 64 characters and the text becomes 0.0. An ordinary 12.34 gives 12.3.
    std::array<char, 64> buffer{};
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 1);
    return error == std::errc() ? std::string(buffer.data(), end) : std::string("0.0");
}

std::string wholeSeconds(double seconds) {
    return std::to_string(std::llround(seconds));
}

std::string failedText(std::string_view key, std::string_view english) {
    return LocalizedText::localized(key, english);
}

// One page of an enumeration as it arrives: the batches gathered so far, and whether the page finished.
// Shared by the collector's callbacks (on a pool thread) and the wait; the first finish moves the list into
// the completion, and whatever comes after it is dropped.
struct PageResult {
    std::vector<FileProviderItem> items;
    std::optional<platform::FileProviderPage> nextPage;
};

// The mutex guards both fields, and batches are added only while finished is false.
struct PageCollection {
    std::mutex mutex;
    std::vector<FileProviderItem> items;
    bool finished = false;
};

// Collects one page for the release (an enumeration observer made only with its three callbacks).
class EvictionItemsCollector : public platform::FileProviderEnumerationObserver {
  public:
    EvictionItemsCollector(std::function<void(std::vector<FileProviderItem>)> onItems,
                           std::function<void(std::optional<platform::FileProviderPage>)> onFinish,
                           std::function<void(std::exception_ptr)> onError)
        : onItems_(std::move(onItems)), onFinish_(std::move(onFinish)), onError_(std::move(onError)) {}

    void didEnumerateItems(std::vector<FileProviderItem> items) override { onItems_(std::move(items)); }
    void finishEnumeratingUpToPage(std::optional<platform::FileProviderPage> nextPage) override {
        onFinish_(std::move(nextPage));
    }
    void finishEnumeratingWithError(std::exception_ptr error) override { onError_(std::move(error)); }

  private:
    const std::function<void(std::vector<FileProviderItem>)> onItems_;
    const std::function<void(std::optional<platform::FileProviderPage>)> onFinish_;
    const std::function<void(std::exception_ptr)> onError_;
};

// Invalidates the enumerator however the run leaves the scope that obtained it.
struct EnumeratorInvalidation {
    // A reference, because the enumerator is obtained only after this guard is made; the
    // destructor reads what the variable holds by then and skips none or a null pointer.
    std::optional<std::shared_ptr<platform::FileProviderEnumerator>>& enumerator;
    ~EnumeratorInvalidation() {
        if (enumerator && *enumerator) {
            (*enumerator)->invalidate();
        }
    }
};

// The domain list, asked on the main loop; its answer goes to the continuation.
asio::awaitable<void> listDomainsInto(platform::FileProviderSystem& fileProvider,
                                      runtime::Continuation<std::vector<platform::FileProviderDomain>> done) {
    // This coroutine runs as a task of its own, so an error has to travel through the continuation
    // to reach the waiting run.
    try {
        done.resume(co_await fileProvider.getDomains());
    } catch (...) {
        done.resumeThrowing(std::current_exception());
    }
}

}  // namespace

std::shared_ptr<ReleaseOfflineStorageViewModel> ReleaseOfflineStorageViewModel::make(
    std::string domainId, bool skipPinned, ReleaseEnvironment environment) {
    auto model = std::make_shared<ReleaseOfflineStorageViewModel>(Token{}, std::move(domainId), skipPinned,
                                                                  environment);
    // The observer holds the model weakly. A shared pointer would keep the model alive through its
    // own observer, and the destructor, which removes that observer, would not run.
    const std::weak_ptr<ReleaseOfflineStorageViewModel> weakModel = model;
    auto& loop = environment.mainLoop;
    model->domainRemovalObserver_ = environment.notifications.addObserver(
        std::string(kDomainWillBeRemoved), [weakModel, &loop](const platform::Notification& notification) {
            const auto domain = notification.userInfo.find("domainId");
            const auto model = weakModel.lock();
            // The map's end is tested first, since domain->second must not be read from it. A
            // notification without a domain id or for another domain is ignored.
            if (domain == notification.userInfo.end() || !model || domain->second != model->domainId()) {
                return;
            }
            // A task of its own, which sees the state of the moment it runs.
            loop.post([weakModel] {
                if (const auto model = weakModel.lock()) {
                    model->handleDomainRemoval();
                }
            });
        });
    return model;
}

ReleaseOfflineStorageViewModel::ReleaseOfflineStorageViewModel(Token, std::string domainId, bool skipPinned,
                                                               ReleaseEnvironment environment)
    : domainId_(std::move(domainId)), skipPinned_(skipPinned), environment_(std::move(environment)) {}

ReleaseOfflineStorageViewModel::~ReleaseOfflineStorageViewModel() {
    environment_.notifications.removeObserver(domainRemovalObserver_);
}

bool ReleaseOfflineStorageViewModel::isRunning() const {
    return std::holds_alternative<Enumerating>(state_) || std::holds_alternative<Evicting>(state_);
}

// The state is stored before observers are told, so one that reads it at once sees the new value.
// Assigning state_ directly would leave the view showing the old state.
void ReleaseOfflineStorageViewModel::setState(State state) {
    state_ = std::move(state);
    objectDidChange();
}

// substr stops at the end of the text, so an id shorter than eight characters is returned whole.
std::string ReleaseOfflineStorageViewModel::shortId() const {
    return domainId_.substr(0, kShortIdLength);
}

// Reads the same timers that gave the start time, so the two points belong to one clock and can be
// subtracted.
double ReleaseOfflineStorageViewModel::elapsedSince(runtime::SteadyTime start) const {
    return std::chrono::duration<double>(environment_.timers.now() - start).count();
}

// std::visit needs an overload for each state, so a new state without its text does not compile.
std::string ReleaseOfflineStorageViewModel::statusText() const {
    struct Text {
        std::string operator()(const Idle&) const {
            return LocalizedText::localized("releaseStorage.ready", "Ready to release offline storage.");
        }
        std::string operator()(const Enumerating&) const {
            return LocalizedText::localized("releaseStorage.scanning", "Scanning downloaded files...");
        }
        std::string operator()(const Evicting& s) const {
            return LocalizedText::format(
                LocalizedText::localized("releaseStorage.releasing", "Releasing %lld of %lld files..."),
                s.current, s.total);
        }
        std::string operator()(const Completed& s) const {
            return LocalizedText::format(
                LocalizedText::localized("releaseStorage.completed", "Done. Released %lld of %lld files."),
                s.evicted, s.total);
        }
        std::string operator()(const Cancelled& s) const {
            return LocalizedText::format(LocalizedText::localized("releaseStorage.cancelled",
                                                                  "Cancelled. Released %lld of %lld files."),
                                         s.evicted, s.total);
        }
        std::string operator()(const Failed& s) const {
            return LocalizedText::format(LocalizedText::localized("Error: %@", "Error: %@"), s.message);
        }
    };
    return std::visit(Text{}, state_);
}

void ReleaseOfflineStorageViewModel::start() {
    // A task started and not yet begun has not set enumerating: it still counts as the running release.
    if (isRunning() || (evictionTask_ && !evictionTask_.isFinished())) {
        return;
    }
    // An override left by an earlier run would otherwise replace this run's own cancelled state.
    cancellationOverrideState_.reset();
    // The run gets a shared pointer to the model, so the model lives until the run ends even when
    // its window has let it go.
    evictionTask_ = runtime::spawn(runtime::MainExecutor(environment_.mainLoop), run(shared_from_this()));
}

void ReleaseOfflineStorageViewModel::cancel() {
    // The state does not change here. The run notices the request at a later check or wait and
    // then sets the final state, with the count released so far.
    evictionTask_.cancel();
}

void ReleaseOfflineStorageViewModel::handleDomainRemoval() {
    if (!isRunning()) {
        return;
    }
    // Stored before the cancel, so that the run finds it when it ends and shows this failure in
    // place of cancelled.
    cancellationOverrideState_ =
        Failed{failedText("releaseStorage.domainChanged",
                          "This quarn was disconnected. Release stopped — please start again.")};
    evictionTask_.cancel();
}

asio::awaitable<void> ReleaseOfflineStorageViewModel::run(
    std::shared_ptr<ReleaseOfflineStorageViewModel> self) {
    const auto started = self->environment_.timers.now();
    self->setState(Enumerating{});
    QuarnLog::info(LogTag::mainApp, LogText::join("Release storage: start domain=", self->shortId(),
                                                  " skipPinned=", LogText::boolean(self->skipPinned_)));
    std::optional<std::shared_ptr<platform::FileProviderEnumerator>> enumerator;
    std::exception_ptr error;
    try {
        // The guard ends with the try block, while the variable it refers to lives on outside, so
        // the enumerator is invalidated on success and on error, before an error's final state is
        // set.
        const EnumeratorInvalidation invalidation{enumerator};
        co_await self->runSteps(enumerator, started);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        co_return;
    }
    const double elapsed = self->elapsedSince(started);
    try {
        // Rethrown only to sort the error by type: cancelled and timed out have their own states,
        // and the last handler takes the rest, including unreadable pins.
        std::rethrow_exception(error);
    } catch (const runtime::CancellationError&) {
        QuarnLog::info(LogTag::mainApp,
                       "Release storage: cancelled while scanning after " + oneDecimal(elapsed) + " s");
        // Nothing has been evicted while scanning, so both counts are 0; a cancel during eviction
        // is settled in runSteps() with the real counts. The override wins when it is set.
        self->setState(self->cancellationOverrideState_.value_or(State{Cancelled{0, 0}}));
    } catch (const SystemCallbackWait::TimedOut& timedOut) {
        QuarnLog::warn(LogTag::mainApp, "Release storage: no reply from fileproviderd within " +
                                            wholeSeconds(timedOut.seconds) + " s while scanning");
        self->setState(Failed{
            failedText("releaseStorage.scanTimedOut",
                       "The system did not respond while scanning downloaded files. Please try again.")});
    } catch (...) {
        const auto description = localizedDescription(std::current_exception());
        QuarnLog::error(LogTag::mainApp, "Release storage: scan failed: " + description);
        self->setState(Failed{description});
    }
}

// Steps b to j of a run; their errors go to run(), which the enumerator's invalidation also guards.
asio::awaitable<void> ReleaseOfflineStorageViewModel::runSteps(
    std::optional<std::shared_ptr<platform::FileProviderEnumerator>>& enumerator,
    runtime::SteadyTime started) {
    auto& fileProvider = environment_.fileProvider;
    auto& loop = environment_.mainLoop;
    const auto listDomains = [&fileProvider,
                              &loop](runtime::Continuation<std::vector<platform::FileProviderDomain>> done) {
        // The wait hands out a continuation, while getDomains() has to be awaited, so a small task
        // of its own joins the two.
        runtime::spawn(runtime::MainExecutor(loop), listDomainsInto(fileProvider, std::move(done)));
    };
    const auto domains = co_await SystemCallbackWait::run<std::vector<platform::FileProviderDomain>>(
        kDomainListLimitSeconds, listDomains);
    std::shared_ptr<platform::FileProviderManager> manager;
    const auto domain = std::find_if(domains.begin(), domains.end(),
                                     [this](const auto& d) { return d.identifier == domainId_; });
    if (domain != domains.end()) {
        manager = fileProvider.managerForDomain(*domain);
    }
    // Null both when the list lacks this domain and when the lookup gives no manager for it; the
    // two end the same way, as unavailable.
    if (!manager) {
        QuarnLog::warn(LogTag::mainApp, "Release storage: domain " + shortId() + " is not registered");
        setState(
            Failed{failedText("releaseStorage.domainUnavailable", "This quarn is no longer available.")});
        co_return;
    }
    // A cancel that came during the domain lookup ends the run here, before an enumerator is asked
    // for.
    co_await runtime::checkCancellation();

    // The caller's variable is set before the scan begins, so run()'s guard can invalidate the
    // enumerator even when the scan throws.
    enumerator = manager->enumeratorForMaterializedItems();
    enumerator_ = *enumerator;
    const auto items = co_await collectMaterializedItems(*enumerator);
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("Release storage: ", items.size(), " materialized items after ",
                                 oneDecimal(elapsedSince(started)), " s"));

    // Candidates are positions in items, so items must stay unchanged until evictAll() has ended.
    // Without skipPinned, a folder at 0 and files at 1 and 2 give the candidates 1 and 2: a total
    // of 2, with 1 skipped.
    std::vector<std::size_t> candidates;
    if (skipPinned_) {
        const auto pinned = environment_.pinnedIds();
        if (!pinned) {
            // Without the pins every pinned copy would look free: nothing is released.
            throw std::runtime_error(
                failedText("releaseStorage.pinsUnreadable",
                           "The items kept for offline use cannot be read, so no file was released."));
        }
        candidates = common::FreeUpSpace::candidateIndices(items, *pinned);
    } else {
        candidates.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!items[i].conformsToFolder()) {
                candidates.push_back(i);
            }
        }
    }
    const auto total = static_cast<std::int64_t>(candidates.size());
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("Release storage: evicting ", total, " files, ",
                                 static_cast<std::int64_t>(items.size()) - total, " skipped"));
    // Nothing to evict is a success with 0 of 0, and the evicting state is not shown with a total
    // of 0.
    if (candidates.empty()) {
        setState(Completed{0, 0});
        co_return;
    }

    setState(Evicting{0, total});
    // evictAll() reports timeouts and cancelled evictions in its totals instead of throwing them,
    // so the released count survives into the final state.
    const auto totals = co_await evictAll(manager, items, candidates);
    const std::string summary = LogText::join("evicted ", totals.evicted, " of ", total, ", ", totals.failed,
                                              " failed, ", oneDecimal(elapsedSince(started)), " s");
    const bool cancelled = co_await runtime::isCancelled();
    // A timeout outranks a cancel when both happened. A cancel that arrives while the last file
    // settles still ends as cancelled, for example with 12 of 12 released.
    if (totals.timedOut) {
        QuarnLog::warn(LogTag::mainApp, "Release storage: fileproviderd stopped replying — " + summary);
        setState(Failed{LocalizedText::format(
            LocalizedText::localized(
                "releaseStorage.evictTimedOut",
                "The system stopped responding after releasing %lld of %lld files. Please try again."),
            totals.evicted, total)});
    } else if (cancelled) {
        QuarnLog::info(LogTag::mainApp, "Release storage: cancelled — " + summary);
        setState(cancellationOverrideState_.value_or(State{Cancelled{totals.evicted, total}}));
    } else {
        QuarnLog::info(LogTag::mainApp, "Release storage: done — " + summary);
        setState(Completed{totals.evicted, total});
    }
}

asio::awaitable<std::vector<FileProviderItem>> ReleaseOfflineStorageViewModel::collectMaterializedItems(
    std::shared_ptr<platform::FileProviderEnumerator> enumerator) {
    std::vector<FileProviderItem> collected;
    platform::FileProviderPage page(platform::kInitialPageSortedByDate);
    std::int64_t pages = 0;
    // The first request uses the system's initial page; each later one uses the page named by the
    // answer before it, until an answer names none.
    for (;;) {
        const auto askPage = [&enumerator, &page](runtime::Continuation<PageResult> done) {
            // Each page has a collection of its own, so a late callback of an earlier page writes
            // into that old collection and not into the current one.
            const auto collection = std::make_shared<PageCollection>();
            auto collector = std::make_shared<EvictionItemsCollector>(
                [collection](std::vector<FileProviderItem> items) {
                    std::lock_guard lock(collection->mutex);
                    if (!collection->finished) {
                        collection->items.insert(collection->items.end(),
                                                 std::make_move_iterator(items.begin()),
                                                 std::make_move_iterator(items.end()));
                    }
                },
                [collection, done](std::optional<platform::FileProviderPage> next) {
                    PageResult result;
                    {
                        // The lock covers only the flag and the taking of the list. The
                        // continuation is resumed after its release, so no waiting code runs under
                        // the mutex.
                        std::lock_guard lock(collection->mutex);
                        if (collection->finished) {
                            return;
                        }
                        collection->finished = true;
                        result.items = std::move(collection->items);
                    }
                    result.nextPage = std::move(next);
                    done.resume(std::move(result));
                },
                [collection, done](std::exception_ptr error) {
                    {
                        std::lock_guard lock(collection->mutex);
                        // Finish and error share one flag, so whichever comes first resumes the
                        // continuation and the other does nothing; it is not resumed twice.
                        if (collection->finished) {
                            return;
                        }
                        collection->finished = true;
                        collection->items.clear();
                    }
                    done.resumeThrowing(std::move(error));
                });
            enumerator->enumerateItems(std::move(collector), page);
        };
        // The limit applies to each page and not to the whole scan, so a scan of many pages may
        // take longer in all.
        auto result = co_await SystemCallbackWait::run<PageResult>(kPageLimitSeconds, askPage);
        if (collected.empty()) {
            collected = std::move(result.items);
        } else {
            collected.insert(collected.end(), std::make_move_iterator(result.items.begin()),
                             std::make_move_iterator(result.items.end()));
        }
        ++pages;
        if (!result.nextPage) {
            break;
        }
        page = std::move(*result.nextPage);
    }
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("Release storage: materialized set scanned in ", pages, " page(s)"));
    co_return collected;
}

asio::awaitable<ReleaseOfflineStorageViewModel::EvictTotals> ReleaseOfflineStorageViewModel::evictAll(
    std::shared_ptr<platform::FileProviderManager> manager, const std::vector<FileProviderItem>& items,
    const std::vector<std::size_t>& candidates) {
    EvictTotals totals;
    const bool cancelledBefore = co_await runtime::isCancelled();
    // A cancel before the first eviction starts no file; the zero totals go back to runSteps(),
    // which asks again and sets the cancelled state.
    if (cancelledBefore) {
        co_return totals;
    }
    const auto total = static_cast<std::int64_t>(candidates.size());
    runtime::TaskGroup<EvictResult> group(co_await asio::this_coro::executor);
    std::size_t nextIndex = 0;
    const auto startNext = [&] {
        // nextIndex counts candidates, not items: with the candidates 1 and 4, the second start
        // evicts item 4. It must be below candidates.size() before each call.
        group.add(evictOne(manager, items[candidates[nextIndex]].itemIdentifier));
        ++nextIndex;
    };
    // This fills the first slots: if the limit were 4, then of 10 files four would start here, and
    // each of the other six when an earlier one reports.
    const std::size_t first = std::min<std::size_t>(candidates.size(), kMaxConcurrentEvictions);
    while (nextIndex < first) {
        startNext();
    }
    for (;;) {
        const auto result = co_await group.next();
        // None means the group has no task left. After a cancel or a timeout nothing new is
        // started, so the loop drains the running evictions and then ends here too.
        if (!result) {
            break;
        }
        switch (*result) {
            case EvictResult::evicted:
                ++totals.evicted;
                break;
            case EvictResult::failed:
                ++totals.failed;
                break;
            case EvictResult::timedOut:
                totals.timedOut = true;
                // Running evictions are asked to stop, but the loop goes on until each has
                // reported, so a file evicted in the meantime still counts.
                group.cancelAll();
                break;
            // Counted neither as evicted nor as failed, so the two counts need not add up to the
            // total.
            case EvictResult::cancelled:
                break;
        }
        setState(Evicting{totals.evicted, total});
        // Failed files count as settled: 150 evicted and 50 failed give the progress line for 200.
        // Timed-out and cancelled ones do not count.
        const auto settled = totals.evicted + totals.failed;
        if (settled % kProgressLineEvery == 0) {
            QuarnLog::info(LogTag::mainApp, LogText::join("Release storage: ", settled, " of ", total,
                                                          " files settled, ", totals.failed, " failed"));
        }
        const bool cancelled = co_await runtime::isCancelled();
        // One result frees one slot, so starting at most one file here keeps the number of running
        // evictions within the limit.
        if (!cancelled && !totals.timedOut && nextIndex < candidates.size()) {
            startNext();
        }
    }
    co_return totals;
}

asio::awaitable<ReleaseOfflineStorageViewModel::EvictResult> ReleaseOfflineStorageViewModel::evictOne(
    std::shared_ptr<platform::FileProviderManager> manager, std::string identifier) {
    // manager and identifier stay in this coroutine's frame and are captured by reference. The
    // inner callback may come after a timeout, when that frame is gone, so it holds only its own
    // copy of done.
    const auto evict = [&manager, &identifier](runtime::Continuation<void> done) {
        manager->evictItemWithIdentifier(identifier, [done](std::exception_ptr error) {
            if (error) {
                done.resumeThrowing(std::move(error));
            } else {
                done.resume();
            }
        });
    };
    // Each outcome becomes a result value, so one bad file does not end the run: a failure is
    // logged and counted, while a timeout makes evictAll() stop the others.
    try {
        co_await SystemCallbackWait::run<void>(kEvictionLimitSeconds, evict);
        co_return EvictResult::evicted;
    } catch (const runtime::CancellationError&) {
        co_return EvictResult::cancelled;
    } catch (const SystemCallbackWait::TimedOut& timedOut) {
        QuarnLog::warn(LogTag::mainApp, "Evict stalled for " + identifier + ": no reply within " +
                                            wholeSeconds(timedOut.seconds) + " s");
        co_return EvictResult::timedOut;
    } catch (...) {
        QuarnLog::warn(LogTag::mainApp, "Evict failed for " + identifier + ": " +
                                            localizedDescription(std::current_exception()));
        co_return EvictResult::failed;
    }
}

}  // namespace quarn
