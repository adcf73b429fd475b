// A large folder listed page by page (pages of 1 000) from a stand-in console on loopback, each beside what
// it builds on, measured in one run:
//   the console client alone: enumerateItems, each page read for its items and cursor, as an extension reads
//   it  vs  the same listing through the extension link: the extension's typed proxy, a connection pair, the
//   application's XPCBridge exported on it and the same console client; the extension decodes each reply
//   and reads the page the same way.
// The ratio of the two is what the link and the bridge add to a listing. The argument is the number of files
// in the folder (LISTING_BENCH_FILES, see listedCounts); each count gets a console of its own, its tree made
// once per process in a folder of the temporary directory (TMPDIR) and removed at the end.
//
// The console rescans its tree for every page, so that pair depends on it; the recorded pair
// (BM_RecordedListFolder, BM_BridgeRecordedListFolder) answers the same pages from memory at once, which
// leaves what the link and the bridge add. BM_Page* time the steps of one page on its way through.
//
// And the memory of the stack after such a listing: BM_StackMemoryAfterListing starts three processes of this
// program (see runRole): a console, an application (console client, bridge, its end of the link) and an
// extension (its end of the link, the proxy), the application's and the extension's objects built as the two
// programs build them. It reads the RSS of the application and the extension processes when idle and after
// two listings (and their peaks); then, to tell live memory from what the allocator keeps, what each
// allocator holds in use and freed, and the RSS once each gave its freed memory back (malloc_trim). Separate
// processes, so that what each side keeps is counted apart and the console's own memory is in neither; the
// programs themselves would add their other objects (status, settings, the extension framework) to both
// figures alike, and the real extension lists no folders of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "answering_console.hpp"
#include "bench_support.hpp"
#include "common/console_client/console_client.hpp"
#include "common/ipc/sdk_http_response.hpp"
#include "common/ipc/sdk_service_remote_proxy.hpp"
#include "common/monitors/folder_enumeration_monitor.hpp"
#include "common/sync/shared_transfer_paths.hpp"
#include "console_sim_server.hpp"
#include "fileprovider/xpc_bridge.hpp"
#include "folder_listing.hpp"
#include "link_ends.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/xpc/xpc_connection.hpp"
#include "process_cpu.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"
#include "sim_certificates.hpp"
#include "sim_file_tree.hpp"

extern char** environ;

namespace {

using quarn::bench::waitFor;

using quarn::bench::processCpuSeconds;

using namespace quarn;
using platform::xpc::XPCBytes;
using platform::xpc::XPCError;

constexpr std::int32_t kPageSize = 1000;
constexpr std::size_t kAppPoolThreads = 4;        // as the application runs it
constexpr std::size_t kExtensionPoolThreads = 2;  // as the extension runs it
const std::string kToken = "bench-access-token";
const std::string kFolderName = "Many";

void reportProcessCpu(benchmark::State& state, double startSeconds) {
    if (state.iterations() > 0) {
        state.counters["process_cpu_ms"] =
            (processCpuSeconds() - startSeconds) * 1e3 / static_cast<double>(state.iterations());
    }
}

// `count` small files in root/Many.
void writeListedFolder(const std::filesystem::path& root, std::int64_t count) {
    const auto folder = root / kFolderName;
    std::filesystem::create_directories(folder);
    char name[32];
    for (std::int64_t i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "item-%06lld.txt", static_cast<long long>(i));
        std::ofstream(folder / name, std::ios::binary) << i;
    }
}

std::string listedFolderId() {
    return tools::SimFileTree::idFor(kFolderName);
}

// A stand-in console serving `root`, in this process.
std::unique_ptr<tools::ConsoleSimServer> startConsole(const std::string& consoleId,
                                                      const std::filesystem::path& root,
                                                      const std::filesystem::path& caFile) {
    tools::ConsoleSimConfig config;
    config.consoleId = consoleId;
    config.token = kToken;
    config.root = root;
    config.certificates = tools::SimCertificates::generate(consoleId);
    tools::writePrivateText(caFile, config.certificates.caCertificate);
    return std::make_unique<tools::ConsoleSimServer>(std::move(config));
}

// The application's side of a listing: its runtime, a console client connected through the console's relay
// (trusting the authority in `caFile`) and the bridge over that client. Folders of its own under `home`.
class ApplicationSide {
  public:
    ApplicationSide(const std::filesystem::path& home, std::string consoleId, const std::string& relayUrl,
                    const std::filesystem::path& caFile)
        : consoleId_(std::move(consoleId)),
          environment_{mainLoop_,
                       pool_,
                       timers_,
                       wallClock_,
                       platform::Folders(home / "config", home / "state", home / "data", home / "run"),
                       platform::Settings{}} {
        environment_.settings.remoteRelayUrl = relayUrl;
        environment_.settings.consoleCaFile = caFile.string();
        client_ = common::ConsoleClient::create(environment_);
        waitFor(runtime::spawn(pool_.executor(), client_->connect(consoleId_, kToken)));
        bridge_ = XPCBridge::create(client_, pool_.executor(), mainLoop_,
                                    common::SharedTransferPaths(environment_));
    }
    // The same with the bridge over `service` in place of the client (which stays connected beside it).
    ApplicationSide(const std::filesystem::path& home, std::string consoleId, const std::string& relayUrl,
                    const std::filesystem::path& caFile, std::shared_ptr<common::QuarnService> service)
        : ApplicationSide(home, std::move(consoleId), relayUrl, caFile) {
        bridge_ = XPCBridge::create(std::move(service), pool_.executor(), mainLoop_,
                                    common::SharedTransferPaths(environment_));
    }
    ~ApplicationSide() {
        if (connection_) {
            connection_->invalidate();
        }
        bridge_.reset();
        client_.reset();
        pool_.shutdown();
    }

    // Exports the bridge on `socketFd`, as the application does on an extension's connection.
    void serve(int socketFd) { connection_ = bench::openApplicationEnd(pool_, socketFd, bridge_); }

    const std::string& consoleId() const { return consoleId_; }
    runtime::Pool& pool() { return pool_; }
    std::shared_ptr<common::ConsoleClient> client() { return client_; }

  private:
    std::string consoleId_;
    runtime::RealTimerService timers_;
    runtime::SystemWallClock wallClock_;
    runtime::MainLoop mainLoop_{timers_};
    runtime::Pool pool_{kAppPoolThreads, timers_};
    platform::Environment environment_;
    std::shared_ptr<common::ConsoleClient> client_;
    std::shared_ptr<XPCBridge> bridge_;
    std::shared_ptr<platform::xpc::XPCConnection> connection_;
};

// The extension's side: its pool, its end of the link and the typed proxy of the service. listFolder()
// lists a folder page by page, each request sent from the reply to the one before (on the connection's
// strand), as an extension that waits for each page; the calling thread only waits for the end.
class ExtensionSide {
  public:
    explicit ExtensionSide(int socketFd) {
        connection_ = bench::openExtensionEnd(pool_, socketFd);
        proxy_ = common::SDKServiceRemoteProxy::forConnection(*connection_,
                                                              [this](const auto&) { complete(false); });
    }
    ~ExtensionSide() {
        connection_->invalidate();
        pool_.shutdown();
    }

    // The number of items listed; none when a page failed.
    std::optional<std::size_t> listFolder(const std::string& consoleId, const std::string& folderId) {
        consoleId_ = consoleId;
        folderId_ = folderId;
        items_ = 0;
        const auto before = completions_.load(std::memory_order_acquire);
        requestPage(std::nullopt);
        completions_.wait(before, std::memory_order_acquire);
        if (!succeeded_.load(std::memory_order_acquire)) {
            return std::nullopt;
        }
        return items_;
    }

  private:
    runtime::RealTimerService timers_;
    runtime::Pool pool_{kExtensionPoolThreads, timers_};
    std::shared_ptr<platform::xpc::XPCConnection> connection_;
    std::unique_ptr<common::SDKServiceRemoteProxy> proxy_;
    std::string consoleId_;
    std::string folderId_;
    std::size_t items_ = 0;  // written by the chain, read once it completed
    std::atomic<bool> succeeded_{false};
    std::atomic<std::uint64_t> completions_{0};

    void requestPage(std::optional<std::string> cursor) {
        proxy_->enumerateItems(consoleId_, folderId_, kPageSize, std::move(cursor), false,
                               [this](std::optional<XPCBytes> json, std::optional<XPCError> error) {
                                   pageReplied(json, error);
                               });
    }

    void pageReplied(const std::optional<XPCBytes>& json, const std::optional<XPCError>& error) {
        if (error || !json) {
            complete(false);
            return;
        }
        try {
            const auto response = common::SDKHTTPResponse::decodeJSON(*json);
            if (!response.success) {
                complete(false);
                return;
            }
            const auto page = bench::readListingPage(response.data);
            items_ += page.items;
            if (page.cursor) {
                requestPage(page.cursor);
            } else {
                complete(true);
            }
        } catch (const std::exception&) {
            complete(false);
        }
    }

    void complete(bool succeeded) {
        succeeded_.store(succeeded, std::memory_order_release);
        completions_.fetch_add(1, std::memory_order_acq_rel);
        completions_.notify_one();
    }
};

// A console service that answers the listing of one folder from pages recorded from a real console, at once
// and without suspending: the listing through the bridge without the console's own cost. Nothing else is
// asked of it.
class RecordedConsole final : public bench::AnsweringConsole {
  public:
    // The pages of `folderId` by the cursor that asks for each ("" for the first).
    explicit RecordedConsole(std::map<std::string, Response> pages)
        : AnsweringConsole(Response{}), pages_(std::move(pages)) {}

    asio::awaitable<Response> enumerateItems(std::string, std::string, std::int32_t,
                                             std::optional<std::string> cursor, bool) override {
        const auto page = pages_.find(cursor.value_or(""));
        if (page == pages_.end()) {
            throw std::runtime_error("no page recorded for that cursor");
        }
        co_return page->second;
    }

    // The first page.
    const Response& firstPage() const { return pages_.at(""); }

  private:
    const std::map<std::string, Response> pages_;
};

// The pages of a whole listing of `folderId` through `client`, by the cursor that asks for each.
asio::awaitable<std::map<std::string, common::SDKHTTPResponse>> recordListing(
    std::shared_ptr<common::ConsoleClient> client, std::string consoleId, std::string folderId) {
    std::map<std::string, common::SDKHTTPResponse> pages;
    std::optional<std::string> cursor;
    do {
        auto request = client->enumerateItems(consoleId, folderId, kPageSize, cursor, false);
        auto response = co_await std::move(request);
        const auto next = bench::readListingPage(response.data).cursor;
        pages.emplace(cursor.value_or(""), std::move(response));
        cursor = next;
    } while (cursor);
    co_return pages;
}

// ----- The listing: the client alone vs through the link and the bridge

// One console with a folder of `count` files, both sides of a link over a socket pair, made once per count.
class ListingWorld {
  public:
    explicit ListingWorld(std::int64_t count) : count_(count) {
        const auto& home = folder_.path();
        writeListedFolder(home / "tree", count);
        const std::string consoleId = "bench-listing-" + std::to_string(count);
        console_ = startConsole(consoleId, home / "tree", home / "ca.pem");
        relayUrl_ = console_->relayBaseUrl();
        application_ = std::make_unique<ApplicationSide>(home / "app", consoleId, relayUrl_, home / "ca.pem");
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        application_->serve(fds[0]);
        extension_ = std::make_unique<ExtensionSide>(fds[1]);
    }
    ~ListingWorld() {
        recordedExtension_.reset();
        recordedApplication_.reset();
        extension_.reset();
        application_.reset();
        console_->stop();
    }

    std::size_t count() const { return static_cast<std::size_t>(count_); }
    ApplicationSide& application() { return *application_; }
    ExtensionSide& extension() { return *extension_; }

    // The service with the folder's pages recorded, and an extension linked to a bridge over it; made on
    // first use.
    const std::shared_ptr<RecordedConsole>& recorded() {
        makeRecorded();
        return recorded_;
    }
    ExtensionSide& recordedExtension() {
        makeRecorded();
        return *recordedExtension_;
    }

  private:
    std::int64_t count_;
    bench::TemporaryFolder folder_{"listing-bench"};
    std::string relayUrl_;
    std::unique_ptr<tools::ConsoleSimServer> console_;
    std::unique_ptr<ApplicationSide> application_;
    std::unique_ptr<ExtensionSide> extension_;
    std::shared_ptr<RecordedConsole> recorded_;
    std::unique_ptr<ApplicationSide> recordedApplication_;
    std::unique_ptr<ExtensionSide> recordedExtension_;

    void makeRecorded() {
        if (recorded_) {
            return;
        }
        auto listing = recordListing(application_->client(), application_->consoleId(), listedFolderId());
        recorded_ = std::make_shared<RecordedConsole>(
            waitFor(runtime::spawn(application_->pool().executor(), std::move(listing))));
        const auto& home = folder_.path();
        recordedApplication_ = std::make_unique<ApplicationSide>(home / "recorded", application_->consoleId(),
                                                                 relayUrl_, home / "ca.pem", recorded_);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        recordedApplication_->serve(fds[0]);
        recordedExtension_ = std::make_unique<ExtensionSide>(fds[1]);
    }
};

std::map<std::int64_t, std::unique_ptr<ListingWorld>> worlds;

ListingWorld& worldFor(std::int64_t count) {
    auto& world = worlds[count];
    if (!world) {
        world = std::make_unique<ListingWorld>(count);
    }
    return *world;
}

void BM_ClientListFolder(benchmark::State& state) {
    auto& world = worldFor(state.range(0));
    auto& application = world.application();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        auto listing = bench::listWholeFolder(application.client(), application.consoleId(), listedFolderId(),
                                              kPageSize);
        const auto count = waitFor(runtime::spawn(application.pool().executor(), std::move(listing)));
        if (count != world.count()) {
            state.SkipWithError("the listing missed items");
            break;
        }
    }
    reportProcessCpu(state, cpuStart);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BridgeListFolder(benchmark::State& state) {
    auto& world = worldFor(state.range(0));
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const auto count = world.extension().listFolder(world.application().consoleId(), listedFolderId());
        if (count != world.count()) {
            state.SkipWithError("the listing through the bridge failed or missed items");
            break;
        }
    }
    reportProcessCpu(state, cpuStart);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same pages answered by the recorded console at once: what the link and the bridge cost a listing
// without the console's own time. The service alone: its answers awaited in a task on the application's pool.
void BM_RecordedListFolder(benchmark::State& state) {
    auto& world = worldFor(state.range(0));
    const auto console = world.recorded();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        auto listing = bench::listWholeFolder(console, "", listedFolderId(), kPageSize);
        const auto count = waitFor(runtime::spawn(world.application().pool().executor(), std::move(listing)));
        if (count != world.count()) {
            state.SkipWithError("the listing missed items");
            break;
        }
    }
    reportProcessCpu(state, cpuStart);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BridgeRecordedListFolder(benchmark::State& state) {
    auto& world = worldFor(state.range(0));
    auto& extension = world.recordedExtension();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const auto count = extension.listFolder(world.application().consoleId(), listedFolderId());
        if (count != world.count()) {
            state.SkipWithError("the listing through the bridge failed or missed items");
            break;
        }
    }
    reportProcessCpu(state, cpuStart);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ----- The steps of one page of 1 000 items on its way through the bridge, beside the reading of the page
// that every reader of a listing pays (the extension, or a client alone)

const common::SDKHTTPResponse& onePage() {
    return worldFor(10000).recorded()->firstPage();
}

void BM_PageRead(benchmark::State& state) {
    const auto& page = onePage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::readListingPage(page.data));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.data.size()));
}
BENCHMARK(BM_PageRead)->Unit(benchmark::kMicrosecond);

// The bridge's count of the page for the folder-loading monitor.
void BM_PageCountedForTheMonitor(benchmark::State& state) {
    const auto& page = onePage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(common::FolderEnumerationMonitor::Page::fromResponseData(page.data));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.data.size()));
}
BENCHMARK(BM_PageCountedForTheMonitor)->Unit(benchmark::kMicrosecond);

// The bridge's reply (the response's JSON form) and the extension's reading of it.
void BM_PageReplyEncoded(benchmark::State& state) {
    const auto& page = onePage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(page.encodedJSON());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.data.size()));
}
BENCHMARK(BM_PageReplyEncoded)->Unit(benchmark::kMicrosecond);

void BM_PageReplyDecoded(benchmark::State& state) {
    const auto& page = onePage();
    const auto json = page.encodedJSON();
    for (auto _ : state) {
        benchmark::DoNotOptimize(common::SDKHTTPResponse::decodeJSON(json));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.data.size()));
}
BENCHMARK(BM_PageReplyDecoded)->Unit(benchmark::kMicrosecond);

// ----- The stack's memory after a listing

// The RSS and its peak of a process, in MiB, from /proc/PID/status.
struct ProcessMemory {
    double rssMiB = 0;
    double peakMiB = 0;
};

ProcessMemory memoryOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    ProcessMemory memory;
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string name;
        double kib = 0;
        fields >> name >> kib;
        if (name == "VmRSS:") {
            memory.rssMiB = kib / 1024;
        } else if (name == "VmHWM:") {
            memory.peakMiB = kib / 1024;
        }
    }
    return memory;
}

// One process of this program in a role (see runRole), its stdin and stdout piped to us and, when given, a
// socket as its fd 3. Closing its stdin ends it; the destructor does so and waits for it.
class RoleProcess {
  public:
    RoleProcess(const std::vector<std::string>& arguments, int socketFd = -1) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        if (socketFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, socketFd, 3);
        }
        std::vector<std::string> argv{"/proc/self/exe", "--role"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        for (auto& argument : argv) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        const int failed =
            ::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
        if (failed != 0) {
            pid_ = -1;
            throw std::runtime_error("posix_spawn failed");
        }
    }
    ~RoleProcess() {
        ::close(input_);
        ::close(output_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    RoleProcess(const RoleProcess&) = delete;
    RoleProcess& operator=(const RoleProcess&) = delete;

    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("a role process went away");
        }
    }
    // The next line it wrote; throws when it ended first.
    std::string receive() {
        std::string line;
        char c = 0;
        while (true) {
            const ssize_t n = ::read(output_, &c, 1);
            if (n <= 0) {
                throw std::runtime_error("a role process ended early");
            }
            if (c == '\n') {
                return line;
            }
            line.push_back(c);
        }
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// A socket pair's end moved above the standard descriptors, close-on-exec (the spawn's dup2 makes fd 3).
int highDescriptor(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

std::string waitForLine() {
    std::string line;
    std::getline(std::cin, line);
    return line;
}

// What the process's allocator holds: the bytes in use and the freed bytes it keeps, in MiB.
std::string allocatorHolding() {
    const auto info = ::mallinfo2();
    const auto mib = [](std::size_t bytes) { return std::to_string(static_cast<double>(bytes) / (1 << 20)); };
    return mib(info.uordblks + info.hblkhd) + " " + mib(info.fordblks);
}

// Answers the requests common to the application and the extension: "allocator" (allocatorHolding) and
// "trim" (gives the freed memory back to the system, then "trimmed"); false for any other.
bool answerCommon(const std::string& line) {
    if (line == "allocator") {
        std::cout << allocatorHolding() << std::endl;
    } else if (line == "trim") {
        ::malloc_trim(0);
        std::cout << "trimmed" << std::endl;
    } else {
        return false;
    }
    return true;
}

// The roles of BM_StackMemoryAfterListing, each in a process of its own:
//   console HOME CONSOLE_ID              serves HOME/tree, its authority in HOME/ca.pem; writes its relay URL
//   application HOME CONSOLE_ID URL      console client, bridge, its end of the link on fd 3; writes "ready"
//   extension CONSOLE_ID FOLDER_ID       its end of the link on fd 3; lists the folder for every "list" line
//                                        read and writes the number of items (or "failed")
// The application and the extension also answer "allocator" and "trim" (answerCommon). Each ends at the end
// of its input (or any other line).
int runRole(const std::vector<std::string>& arguments) {
    const auto& role = arguments.at(0);
    if (role == "console") {
        const std::filesystem::path home = arguments.at(1);
        auto console = startConsole(arguments.at(2), home / "tree", home / "ca.pem");
        std::cout << console->relayBaseUrl() << std::endl;
        waitForLine();
        console->stop();
    } else if (role == "application") {
        const std::filesystem::path home = arguments.at(1);
        ApplicationSide application(home / "app", arguments.at(2), arguments.at(3), home / "ca.pem");
        application.serve(3);
        std::cout << "ready" << std::endl;
        for (auto line = waitForLine(); answerCommon(line); line = waitForLine()) {
        }
    } else if (role == "extension") {
        ExtensionSide extension(3);
        for (auto line = waitForLine(); line == "list" || answerCommon(line); line = waitForLine()) {
            if (line == "list") {
                const auto count = extension.listFolder(arguments.at(1), arguments.at(2));
                std::cout << (count ? std::to_string(*count) : std::string("failed")) << std::endl;
            }
        }
    } else {
        std::cerr << "unknown role " << role << std::endl;
        return 2;
    }
    return 0;
}

// How long the processes are left alone before their memory is read: whatever the end of a listing lets go
// is let go by then.
constexpr auto kSettle = std::chrono::milliseconds(500);

// The argument is the number of files; each iteration is one whole listing. The counters are the RSS of the
// application and the extension processes when idle (connected, nothing listed yet), after the listings
// (once they settled) and the peak of each.
void BM_StackMemoryAfterListing(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    bench::TemporaryFolder folder("listing-bench");
    const auto& home = folder.path();
    writeListedFolder(home / "tree", state.range(0));
    const std::string consoleId = "bench-stack-" + std::to_string(state.range(0));
    RoleProcess console({"console", home.string(), consoleId});
    const auto relayUrl = console.receive();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const int appEnd = highDescriptor(fds[0]);
    const int extensionEnd = highDescriptor(fds[1]);
    RoleProcess application({"application", home.string(), consoleId, relayUrl}, appEnd);
    RoleProcess extension({"extension", consoleId, listedFolderId()}, extensionEnd);
    ::close(appEnd);
    ::close(extensionEnd);
    if (application.receive() != "ready") {
        state.SkipWithError("the application did not start");
        return;
    }
    std::this_thread::sleep_for(kSettle);
    const auto appIdle = memoryOf(application.pid());
    const auto extensionIdle = memoryOf(extension.pid());
    for (auto _ : state) {
        extension.send("list");
        if (extension.receive() != std::to_string(state.range(0))) {
            state.SkipWithError("the listing failed or missed items");
            break;
        }
    }
    std::this_thread::sleep_for(kSettle);
    const auto appAfter = memoryOf(application.pid());
    const auto extensionAfter = memoryOf(extension.pid());
    // What the allocators hold (in use, freed and kept), and the RSS once they gave the freed memory back.
    const auto holding = [](RoleProcess& process) {
        process.send("allocator");
        std::istringstream fields(process.receive());
        double inUse = 0;
        double kept = 0;
        fields >> inUse >> kept;
        return std::pair{inUse, kept};
    };
    const auto [appInUse, appKept] = holding(application);
    const auto [extensionInUse, extensionKept] = holding(extension);
    for (auto* process : {&application, &extension}) {
        process->send("trim");
        process->receive();
    }
    state.counters["app_trimmed_MiB"] = memoryOf(application.pid()).rssMiB;
    state.counters["ext_trimmed_MiB"] = memoryOf(extension.pid()).rssMiB;
    state.counters["app_malloc_used_MiB"] = appInUse;
    state.counters["app_malloc_kept_MiB"] = appKept;
    state.counters["ext_malloc_used_MiB"] = extensionInUse;
    state.counters["ext_malloc_kept_MiB"] = extensionKept;
    state.counters["app_idle_MiB"] = appIdle.rssMiB;
    state.counters["app_after_MiB"] = appAfter.rssMiB;
    state.counters["app_peak_MiB"] = appAfter.peakMiB;
    state.counters["ext_idle_MiB"] = extensionIdle.rssMiB;
    state.counters["ext_after_MiB"] = extensionAfter.rssMiB;
    state.counters["ext_peak_MiB"] = extensionAfter.peakMiB;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The numbers of files listed: LISTING_BENCH_FILES, a comma-separated list (say "10000,20000,100000"), or
// 10 000 and 20 000.
std::vector<std::int64_t> listedCounts() {
    const char* setting = std::getenv("LISTING_BENCH_FILES");
    std::vector<std::int64_t> counts;
    std::istringstream list(setting != nullptr ? setting : "10000,20000");
    for (std::string count; std::getline(list, count, ',');) {
        counts.push_back(std::stoll(count));
    }
    return counts;
}

// The listings, each service alone beside it through the bridge, for each count.
void registerListings() {
    const auto counts = listedCounts();
    const std::pair<const char*, void (*)(benchmark::State&)> listings[] = {
        {"BM_RecordedListFolder", BM_RecordedListFolder},
        {"BM_BridgeRecordedListFolder", BM_BridgeRecordedListFolder},
        {"BM_ClientListFolder", BM_ClientListFolder},
        {"BM_BridgeListFolder", BM_BridgeListFolder},
    };
    for (const auto& [name, function] : listings) {
        auto* listing =
            benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->UseRealTime();
        for (const auto count : counts) {
            listing->Arg(count);
        }
    }
    auto* memory = benchmark::RegisterBenchmark("BM_StackMemoryAfterListing", BM_StackMemoryAfterListing)
                       ->Iterations(2)
                       ->Unit(benchmark::kMillisecond)
                       ->UseRealTime();
    for (const auto count : counts) {
        memory->Arg(count);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string_view(argv[1]) == "--role") {
        return runRole(std::vector<std::string>(argv + 2, argv + argc));
    }
    registerListings();
    return quarn::bench::runBenchmarks(argc, argv, "listing_bench", [] { worlds.clear(); });
}
