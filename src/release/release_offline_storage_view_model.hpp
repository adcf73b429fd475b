#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/fileprovider/file_provider_item.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/ui/observable_object.hpp"
#include "runtime/asio.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::runtime {
class MainLoop;
}  // namespace quarn::runtime

namespace quarn::platform {
class FileProviderEnumerator;
class FileProviderManager;
class FileProviderSystem;
}  // namespace quarn::platform

namespace quarn {

// What a release uses of the application.
struct ReleaseEnvironment {
    runtime::MainLoop& mainLoop;
    runtime::TimerService& timers;  // the elapsed times of the log lines
    platform::NotificationCenter& notifications;
    platform::FileProviderSystem& fileProvider;
    // The identifiers of the items pinned for offline use, read once per free-up run; none when the pin
    // list cannot be read (the free-up run then fails before any eviction).
    std::function<std::optional<std::unordered_set<std::string>>()> pinnedIds;
};

// Releases the local copies of one File Provider domain's items: lists the domains, scans the domain's
// materialized items page by page, chooses the candidates and evicts them, at most 8 at a time. Progress
// and outcome are one published State. Lives on the main thread; made with make() and held in a
// shared_ptr: the running release task holds the model, the removal observer and the tasks it starts hold
// it weakly, and the destructor removes the observer.
//
// One release task at a time: start() does nothing while a release runs (state enumerating or evicting)
// nor while the task it started last has not finished, so two start() calls before the first task began
// make one run, and cancel() always reaches it. cancel() cancels that task; a run ends where it next meets
// the cancellation, in cancelled (or the override below), or in failed after an eviction time-out.
//
// Every wait for the File Provider system is bounded (SystemCallbackWait): 30 s for the domain list,
// 120 s per page, 120 s per eviction. A free-up run whose pin list cannot be read fails after the scan,
// as a failed scan does, and evicts nothing. The enumerator is invalidated on every path once obtained. Items
// arriving after a page finished are dropped. When quarnDomainWillBeRemoved (userInfo "domainId") names
// this domain while a release runs, the run stops and ends in failed with the "disconnected" text.
class ReleaseOfflineStorageViewModel : public platform::ui::ObservableObject,
                                       public std::enable_shared_from_this<ReleaseOfflineStorageViewModel> {
    struct Token {};

  public:
    struct Evicting {
        std::int64_t current = 0;  // evicted so far (failures not counted)
        std::int64_t total = 0;
        bool operator==(const Evicting&) const = default;
    };
    struct Completed {
        std::int64_t evicted = 0;
        std::int64_t total = 0;
        bool operator==(const Completed&) const = default;
    };
    struct Cancelled {
        std::int64_t evicted = 0;
        std::int64_t total = 0;
        bool operator==(const Cancelled&) const = default;
    };
    struct Failed {
        std::string message;  // already localised
        bool operator==(const Failed&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Enumerating {
        bool operator==(const Enumerating&) const = default;
    };
    using State = std::variant<Evicting, Completed, Cancelled, Failed, Idle, Enumerating>;

    static constexpr int kMaxConcurrentEvictions = 8;
    static constexpr double kDomainListLimitSeconds = 30.0;
    static constexpr double kPageLimitSeconds = 120.0;
    static constexpr double kEvictionLimitSeconds = 120.0;

    // In free-up mode (`skipPinned`) the candidates leave out pinned items; otherwise every materialized item
    // that is not a folder is one. `environment`'s members must outlive the model.
    static std::shared_ptr<ReleaseOfflineStorageViewModel> make(std::string domainId, bool skipPinned,
                                                                ReleaseEnvironment environment);
    ReleaseOfflineStorageViewModel(Token, std::string domainId, bool skipPinned,
                                   ReleaseEnvironment environment);
    ~ReleaseOfflineStorageViewModel() override;

    const std::string& domainId() const { return domainId_; }
    bool skipPinned() const { return skipPinned_; }
    const State& state() const { return state_; }
    // enumerating or evicting.
    bool isRunning() const;
    // The localised status line of the current state.
    std::string statusText() const;

    void start();
    void cancel();

    // The task of the last run (empty before the first start()).
    const runtime::Task<void>& evictionTask() const { return evictionTask_; }
    // The enumerator of materialized items of the current run, once obtained; it expires when the run lets
    // it go, invalidated.
    std::weak_ptr<platform::FileProviderEnumerator> materializedItemsEnumerator() const {
        return enumerator_;
    }

  private:
    enum class EvictResult { evicted, failed, timedOut, cancelled };
    struct EvictTotals {
        std::int64_t evicted = 0;
        std::int64_t failed = 0;
        bool timedOut = false;
    };

    void setState(State state);
    void handleDomainRemoval();
    std::string shortId() const;
    double elapsedSince(runtime::SteadyTime start) const;

    static asio::awaitable<void> run(std::shared_ptr<ReleaseOfflineStorageViewModel> self);
    asio::awaitable<void> runSteps(
        std::optional<std::shared_ptr<platform::FileProviderEnumerator>>& enumerator,
        runtime::SteadyTime started);
    asio::awaitable<std::vector<platform::FileProviderItem>> collectMaterializedItems(
        std::shared_ptr<platform::FileProviderEnumerator> enumerator);
    asio::awaitable<EvictTotals> evictAll(std::shared_ptr<platform::FileProviderManager> manager,
                                          const std::vector<platform::FileProviderItem>& items,
                                          const std::vector<std::size_t>& candidates);
    static asio::awaitable<EvictResult> evictOne(std::shared_ptr<platform::FileProviderManager> manager,
                                                 std::string identifier);

    const std::string domainId_;
    const bool skipPinned_;
    const ReleaseEnvironment environment_;
    State state_ = Idle{};
    runtime::Task<void> evictionTask_;
    std::optional<State> cancellationOverrideState_;
    std::weak_ptr<platform::FileProviderEnumerator> enumerator_;
    platform::ObserverToken domainRemovalObserver_;
};

}  // namespace quarn
