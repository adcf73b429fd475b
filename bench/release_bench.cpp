// The release of offline storage against the File Provider stand-in, beside what it builds on:
//   scan and release of 10 000 materialized items by ReleaseOfflineStorageViewModel (domain list, pages of
//   the materialized set, candidates, at most 8 evictions outstanding, each through the stand-in's safe walk
//   and the item table)  vs  the removal of the same 10 000 files by the same safe walk (openat with
//   O_NOFOLLOW at each step, size and modification time checked, unlinkat), one after the other.
// Each pass writes the files and records them (not timed). The ratio release / baseline is the overhead of
// the model and the stand-in; the goal is at most 1.5. Folders live in a temporary directory (TMPDIR), made
// once per process and removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/log/quarn_log.hpp"
#include "platform/fileprovider/domain_registry.hpp"
#include "platform/fileprovider/file_provider_item.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "platform/fileprovider/item_copy.hpp"
#include "platform/fileprovider/item_table.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/folders.hpp"
#include "platform/foundation/notification_center.hpp"
#include "release/release_offline_storage_view_model.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn;

constexpr int kItems = 10'000;
constexpr int kFolders = 20;
const platform::FileProviderDomain kDomain{"quarn_bench_domain", "Bench"};

// Private XDG folders for the whole process.
class BenchFolders {
  public:
    BenchFolders() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/quarn-release-bench.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no temporary folder");
        }
        root_ = pattern;
        for (const auto& [variable, sub] :
             {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
              std::pair{"XDG_STATE_HOME", "state"}, std::pair{"XDG_RUNTIME_DIR", "run"}}) {
            fs::create_directories(root_ / sub);
            fs::permissions(root_ / sub, fs::perms::owner_all);
            ::setenv(variable, (root_ / sub).c_str(), 1);
        }
    }
    ~BenchFolders() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

  private:
    fs::path root_;
};

BenchFolders& benchFolders() {
    static BenchFolders folders;
    return folders;
}

// Writes kItems files in kFolders folders under `root` and answers their items (folders first).
std::vector<platform::FileProviderItem> writeItems(const fs::path& root) {
    std::vector<platform::FileProviderItem> items;
    for (int f = 0; f < kFolders; ++f) {
        platform::FileProviderItem folder;
        folder.itemIdentifier = "folder-" + std::to_string(f);
        folder.parentItemIdentifier = std::string(platform::kRootContainerItemIdentifier);
        folder.filename = "folder-" + std::to_string(f);
        folder.contentType = std::string(platform::kFolderContentType);
        folder.isFolder = true;
        folder.materialized = true;
        fs::create_directories(root / folder.filename);
        items.push_back(folder);
    }
    for (int i = 0; i < kItems; ++i) {
        const int f = i % kFolders;
        platform::FileProviderItem item;
        item.itemIdentifier = "file-" + std::to_string(i);
        item.parentItemIdentifier = "folder-" + std::to_string(f);
        item.filename = "file-" + std::to_string(i) + ".bin";
        item.contentType = "public.data";
        item.lastUsedDate = i;
        item.materialized = true;
        const auto path = root / ("folder-" + std::to_string(f)) / item.filename;
        std::ofstream(path) << "contents of " << i;
        struct ::stat status {};
        ::stat(path.c_str(), &status);
        item.syncedSize = static_cast<std::uint64_t>(status.st_size);
        item.syncedModificationNanoseconds = platform::modificationNanoseconds(status);
        items.push_back(item);
    }
    return items;
}

// The stand-in and a model on a real main loop, timers and pool.
struct ReleaseStack {
    runtime::RealTimerService timers;
    runtime::MainLoop loop{timers};
    runtime::Pool pool{2, timers};
    platform::Environment environment{loop,
                                      pool,
                                      timers,
                                      runtime::SystemWallClock::instance(),
                                      platform::Folders::fromEnvironment(),
                                      platform::Settings{}};
    platform::NotificationCenter notifications;
    std::unique_ptr<platform::FileProviderSystem> fileProvider =
        std::make_unique<platform::FileProviderSystem>(environment);

    ReleaseStack() = default;
    ReleaseStack(const ReleaseStack&) = delete;
    ReleaseStack& operator=(const ReleaseStack&) = delete;
    ~ReleaseStack() {
        fileProvider.reset();
        pool.shutdown();
    }

    template <class T>
    void run(asio::awaitable<T> body) {
        auto task = runtime::spawn(runtime::MainExecutor(loop), std::move(body));
        if (!loop.runUntil([&] { return task.isFinished(); }, std::chrono::minutes(5))) {
            throw std::runtime_error("the call did not end");
        }
    }

    // Leaves the folders as they were before prepare(): no domain, no item table.
    void clear() {
        const auto table = fileProvider->itemTable(kDomain.identifier)->file();
        run(fileProvider->removeDomain(kDomain, platform::kDomainRemovalModeRemoveAll));
        fileProvider.reset();
        fs::remove(table);
        fileProvider = std::make_unique<platform::FileProviderSystem>(environment);
    }

    fs::path prepare() {
        run(fileProvider->addDomain(kDomain));
        const auto root = environment.folders.domainsDir() / kDomain.displayName;
        fileProvider->itemTable(kDomain.identifier)->record(writeItems(root));
        return root;
    }
};

void BM_ReleaseModel(benchmark::State& state) {
    benchFolders();
    common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::warn, false);
    for (auto _ : state) {
        state.PauseTiming();
        ReleaseStack stack;
        stack.prepare();
        ReleaseEnvironment release{stack.loop, stack.timers, stack.notifications, *stack.fileProvider,
                                   [] { return std::unordered_set<std::string>{}; }};
        const auto model = ReleaseOfflineStorageViewModel::make(kDomain.identifier, false, release);
        state.ResumeTiming();

        model->start();
        if (!stack.loop.runUntil([&] { return model->evictionTask() && model->evictionTask().isFinished(); },
                                 std::chrono::minutes(5))) {
            state.SkipWithError("the release did not end");
            return;
        }

        state.PauseTiming();
        if (model->state() != ReleaseOfflineStorageViewModel::State{
                                  ReleaseOfflineStorageViewModel::Completed{kItems, kItems}}) {
            state.SkipWithError(("the release ended as " + model->statusText()).c_str());
            return;
        }
        stack.clear();
        state.ResumeTiming();
    }
    common::QuarnLog::shutdown();
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_SafeWalkBaseline(benchmark::State& state) {
    benchFolders();
    for (auto _ : state) {
        state.PauseTiming();
        ReleaseStack stack;
        const auto root = stack.prepare();
        const auto items =
            stack.fileProvider->itemTable(kDomain.identifier)
                ->select([](const platform::FileProviderItem& item) { return !item.isFolder; });
        state.ResumeTiming();

        for (const auto& item : items) {
            const platform::ItemCopyPlace place{root, {item.parentItemIdentifier, item.filename}};
            const auto removed =
                platform::removeItemCopy(place, item.syncedSize, item.syncedModificationNanoseconds);
            if (removed.state != platform::ItemCopyState::synced) {
                state.SkipWithError("a copy was not removed");
                return;
            }
        }

        state.PauseTiming();
        stack.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

}  // namespace

BENCHMARK(BM_ReleaseModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SafeWalkBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
