// The cost of the syncing-count poll while nothing changes, against a sync log of 100 000 rows in 10 domains
// (2 000 current failures, 100 rows in progress, the rest completed over the last 30 days):
//   the application controller's 1 s poll loop on the real clock for 60 s (Arg: seconds), with the identity
//   app's end of the bus counting what reaches it  vs  nothing (the process idling as long)
//   one poll of the controller (its 12 queries on the pool, then the comparison with what was posted), while
//   nothing changes (the sync log answers from its last reading) and right after another connection wrote
//   (every query read anew)  vs  the same queries on a bare SQLite connection on the calling thread
// Counters: process_cpu_percent is the CPU of the whole process (every thread) over the loop's wall time, in
// per cent of one core; polls is how many polls ran; posts_after_first is what reached the identity app after
// the first poll (0 while nothing changes). Goal: under 1 % of a core, a poll under 10 ms and within 1.5
// times the bare queries, no post after the first poll. The sync log lives in a folder of the temporary
// directory (TMPDIR), made once per process and removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/identity_app/ovx_bus_names.hpp"
#include "common/service/quarn_sdk_client.hpp"
#include "common/sync/sqlite_database.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/appkit/application.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/notification_center.hpp"
#include "process_cpu.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/run_loop_mode.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"

namespace {

using namespace quarn;
using namespace std::chrono_literals;
using quarn::bench::processCpuSeconds;

constexpr int kDomains = 10;
constexpr int kRows = 100000;
constexpr int kFailuresPerDomain = 200;
constexpr int kInProgressPerDomain = 10;
constexpr std::size_t kPoolThreads = 4;  // as the application runs it

std::int64_t microseconds(runtime::WallTime time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

constexpr std::string_view kInsert =
    "INSERT INTO sync_entries (id, domain_id, console_id, operation, item_identifier, name, status, "
    "started_at, finished_at, failure_kind, error_code, message) "
    "VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

std::string domainOf(int index) {
    return "quarn_console-" + std::to_string(index) + "_example";
}

// The application's controller on the real runtime, its sync log filled, and the identity app's end of the
// bus.
class World {
  public:
    World()
        : environment_{mainLoop_,
                       pool_,
                       timers_,
                       wallClock_,
                       platform::Folders(folder_.path() / "config", folder_.path() / "state",
                                         folder_.path() / "data", folder_.path() / "run"),
                       platform::Settings{}},
          bus_(environment_, "orvex-quarn"),
          identityApp_(environment_, common::OVXBusParticipant::identityApp),
          application_(mainLoop_, notifications_, [](int) {}),
          fileProvider_(environment_) {
        fillSyncLog();
        for (const auto name : {common::OVXPostName::syncingCount, common::OVXPostName::syncFailures}) {
            identityApp_.addObserver(std::string(name),
                                     [this](const platform::DistributedNotification&) { ++posts_; });
        }
        controller_ = std::make_shared<QuarnAppController>(ControllerContext{
            environment_, bus_, notifications_, application_, fileProvider_, sdk_, [] { return nullptr; }});
        for (int index = 0; index < kDomains; ++index) {
            controller_->consoleToDomainMap["console-" + std::to_string(index)] = domainOf(index);
            controller_->authorizedDomainIds.insert(domainOf(index));
        }
    }
    ~World() {
        controller_->stopSyncingCountPolling();
        controller_.reset();
        pool_.shutdown();
    }

    QuarnAppController& controller() { return *controller_; }
    runtime::MainLoop& mainLoop() { return mainLoop_; }
    int posts() const { return posts_.load(); }
    std::filesystem::path databasePath() const { return common::SyncLogManager::databasePath(environment_); }
    runtime::WallTime now() const { return wallClock_.now(); }

    // Runs the main loop as the application does (asleep until a job comes) for `duration`.
    void runFor(std::chrono::milliseconds duration) {
        bool finished = false;
        std::thread timer([this, duration, &finished] {
            std::this_thread::sleep_for(duration);
            mainLoop_.post([&finished] { finished = true; });
        });
        mainLoop_.runNested(runtime::RunLoopMode::defaultMode, [&] { return finished; });
        timer.join();
    }

    // One poll of the controller, run to its end on the main loop.
    void pollOnce() {
        bool done = false;
        const auto body = [](std::shared_ptr<QuarnAppController> controller,
                             bool* finished) -> asio::awaitable<void> {
            co_await controller->pollSyncingCount();
            *finished = true;
        };
        runtime::spawn(runtime::MainExecutor(mainLoop_), body(controller_, &done));
        if (!mainLoop_.runUntil([&] { return done; }, 10s)) {
            throw std::runtime_error("a poll did not end within 10 s");
        }
    }

  private:
    void fillSyncLog() {
        // The manager makes the schema; the rows go in through one transaction of a bare connection.
        common::SyncLogManager(environment_).count({}, std::nullopt, std::nullopt);
        common::SqliteDatabase db(common::SyncLogManager::databasePath(environment_), 2000ms);
        db.execute("BEGIN");
        const auto now = microseconds(wallClock_.now());
        for (int row = 0; row < kRows; ++row) {
            const int domain = row % kDomains;
            const int inDomain = row / kDomains;
            const bool failed = inDomain < kFailuresPerDomain;
            const bool running = !failed && inDomain < kFailuresPerDomain + kInProgressPerDomain;
            const std::int64_t started = failed || running
                                             ? now - (inDomain + 1) * 1'000'000LL
                                             : now - (static_cast<std::int64_t>(row) * 25'000'000LL);
            // A statement per row: the wrapper has no reset.
            auto insert = db.prepare(kInsert);
            char id[40];
            std::snprintf(id, sizeof(id), "00000000-0000-4000-8000-%012d", row);
            insert.bind(1, std::string_view(id))
                .bind(2, domainOf(domain))
                .bind(3, "console-" + std::to_string(domain))
                .bind(4, "item-" + std::to_string(row))
                .bind(5, "Folder " + std::to_string(inDomain % 50) + "/file-" + std::to_string(row) + ".txt")
                .bind(6, std::string_view(failed    ? "failed"
                                          : running ? "inProgress"
                                                    : "completed"))
                .bind(7, started);
            if (running) {
                insert.bindNull(8);
            } else {
                insert.bind(8, started + 500'000);
            }
            if (failed) {
                insert.bind(9, std::int64_t{0}).bind(10, std::string_view("serverError"));
                insert.bind(11, std::string_view("The console refused the upload"));
            } else {
                insert.bindNull(9).bindNull(10).bind(11, std::string_view(""));
            }
            insert.run();
        }
        db.execute("COMMIT");
    }

    bench::TemporaryFolder folder_{"status-poll-bench"};
    runtime::RealTimerService timers_;
    runtime::SystemWallClock wallClock_;
    runtime::MainLoop mainLoop_{timers_};
    runtime::Pool pool_{kPoolThreads, timers_};
    platform::Environment environment_;
    platform::DistributedNotificationCenter bus_;
    platform::DistributedNotificationCenter identityApp_;
    platform::NotificationCenter notifications_;
    platform::Application application_;
    platform::FileProviderSystem fileProvider_;
    common::QuarnSDKClient sdk_;
    std::shared_ptr<QuarnAppController> controller_;
    std::atomic<int> posts_{0};
};

std::unique_ptr<World> world;

World& theWorld() {
    if (!world) {
        world = std::make_unique<World>();
    }
    return *world;
}

void BM_IdlePollLoop(benchmark::State& state) {
    auto& w = theWorld();
    const auto seconds = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        w.controller().stopSyncingCountPolling();
        w.controller().startSyncingCountPolling();
        // The first poll posts every value once; from then on nothing changes.
        w.mainLoop().runUntil([&] { return w.controller().lastPostedSyncingCount.has_value(); }, 10s);
        w.runFor(200ms);
        const int postsBefore = w.posts();
        const auto pollsBefore = w.controller().syncPollGeneration;
        const double cpuBefore = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        w.runFor(seconds);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["process_cpu_percent"] = (processCpuSeconds() - cpuBefore) / wall * 100.0;
        state.counters["polls"] = static_cast<double>(w.controller().syncPollGeneration - pollsBefore);
        w.runFor(200ms);
        state.counters["posts_after_first"] = w.posts() - postsBefore;
        w.controller().stopSyncingCountPolling();
    }
}
BENCHMARK(BM_IdlePollLoop)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleProcess(benchmark::State& state) {
    auto& w = theWorld();
    const auto seconds = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        w.runFor(seconds);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["process_cpu_percent"] = (processCpuSeconds() - cpuBefore) / wall * 100.0;
    }
}
BENCHMARK(BM_IdleProcess)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ControllerPoll(benchmark::State& state) {
    auto& w = theWorld();
    w.pollOnce();
    for (auto _ : state) {
        w.pollOnce();
    }
}
BENCHMARK(BM_ControllerPoll)->Unit(benchmark::kMillisecond)->UseRealTime();

// One poll right after another connection (the extension) committed a row, so that nothing the sync log
// read before answers it: the cost of a poll while syncing goes on. The write is not timed.
void BM_ControllerPollAfterWrite(benchmark::State& state) {
    auto& w = theWorld();
    common::SqliteDatabase extension(w.databasePath(), 2000ms);
    w.pollOnce();
    static std::int64_t written = 0;  // ids stay unique across the runs of this benchmark
    for (auto _ : state) {
        state.PauseTiming();
        ++written;
        auto insert = extension.prepare(kInsert);
        const auto started = microseconds(w.now()) - 48LL * 3600 * 1'000'000;
        insert.bind(1, "written-" + std::to_string(written))
            .bind(2, domainOf(0))
            .bind(3, std::string_view("console-0"))
            .bind(4, "written-item-" + std::to_string(written))
            .bind(5, std::string_view("written.txt"))
            .bind(6, std::string_view("completed"))
            .bind(7, started)
            .bind(8, started + 500'000)
            .bindNull(9)
            .bindNull(10)
            .bind(11, std::string_view(""));
        insert.run();
        state.ResumeTiming();
        w.pollOnce();
    }
}
BENCHMARK(BM_ControllerPollAfterWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The poll's queries, written out as the sync log runs them: the in-progress count of all domains, the
// current failures of the authorized domains, one in-progress count per domain.
constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM sync_entries WHERE 1 AND status IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kDomainCount =
    "SELECT COUNT(*) FROM sync_entries WHERE 1 AND status IN (SELECT value FROM json_each(?1)) AND domain_id "
    "= ?2";

void BM_BareQueries(benchmark::State& state) {
    auto& w = theWorld();
    common::SqliteDatabase db(w.databasePath(), 2000ms);
    std::set<std::string> domains;
    for (int index = 0; index < kDomains; ++index) {
        domains.insert(domainOf(index));
    }
    const std::string domainList = nlohmann::json(domains).dump();
    for (auto _ : state) {
        const auto now = microseconds(w.now());
        auto total = db.prepare(kCount);
        total.bind(1, std::string_view(R"(["inProgress"])")).step();
        benchmark::DoNotOptimize(total.integer(0));
        auto warnings = db.prepare(
            "SELECT id, domain_id FROM time_mismatch_warnings WHERE dismissed = 0 AND domain_id IN "
            "(SELECT value FROM json_each(?1)) ORDER BY added_at, domain_id");
        warnings.bind(1, domainList);
        while (warnings.step()) {
        }
        auto failures = db.prepare(R"sql(
SELECT f.id, f.domain_id, f.console_id, f.name, f.message, f.failure_kind, f.error_code
FROM sync_entries AS f
WHERE f.status = 'failed' AND f.dismissed = 0
  AND f.domain_id IN (SELECT value FROM json_each(?1))
  AND f.started_at > ?2 AND f.started_at <= ?3
  AND NOT EXISTS (
      SELECT 1 FROM sync_entries AS later
      WHERE later.domain_id = f.domain_id
        AND later.item_identifier = f.item_identifier
        AND later.status IN ('completed', 'failed')
        AND (later.started_at > f.started_at OR (later.started_at = f.started_at AND later.rowid > f.rowid)))
ORDER BY f.started_at DESC, f.rowid DESC
LIMIT -1)sql");
        failures.bind(1, domainList).bind(2, now - 86'400'000'000LL).bind(3, now);
        std::vector<std::string> rows;
        while (failures.step()) {
            rows.push_back(failures.text(3));
        }
        benchmark::DoNotOptimize(rows);
        for (const auto& domain : domains) {
            auto count = db.prepare(kDomainCount);
            count.bind(1, std::string_view(R"(["inProgress"])")).bind(2, domain).step();
            benchmark::DoNotOptimize(count.integer(0));
        }
    }
}
BENCHMARK(BM_BareQueries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return quarn::bench::runBenchmarks(argc, argv, "status_poll_bench", [] { world.reset(); });
}
