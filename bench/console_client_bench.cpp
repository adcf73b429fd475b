// Costs of the console client against a stand-in console on loopback, each beside what it builds on:
//   download of a 256 MiB file through QuarnService::downloadFile  vs  a bare Boost.Beast HTTPS GET of the
//   same file from the same console, written to a file in the same folder the same way (256 KiB reads)
//   listing of a 10 000- and a 100 000-item folder, page by page through enumerateItems  vs  the same pages
//   by bare GETs
//   the console's CPU while a change-feed long poll waits on it, with 100 000 files  vs  with an empty tree
//   1 000 small GETs one after another through getItemMetadata  vs  bare GETs on one kept connection, and
//   bare GETs each on a new connection
//   300 small GETs at once through getItemMetadata  vs  bare GETs over six kept connections; the counter
//   connections_opened is what the console accepted per pass, and the client's peak_connections the most
//   request connections the console held at once
// Both sides dial the console's relay port on 127.0.0.1, verify its certificate against the generated
// authority and send the same Authorization header. The ratio of the download rates (client / bare) is the
// client's transfer efficiency; process_cpu_ms is the CPU of the whole process (console included) per pass,
// and client_cpu_ms, client_switches and client_migrations what the threads the process had before the
// consoles started (the main thread, the task pool, the timers) cost per pass: their CPU time, context
// switches and CPU migrations.
//
// The download and each listing size are served by consoles of their own, each with a tree of its own, so
// that no figure depends on the size of another's tree. The trees live in a folder of the temporary
// directory (TMPDIR), each made once per process when a benchmark first needs it, and removed at the end.
// On a busy machine, compare runs made with
//   --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
// BENCH_POOL_THREADS=N runs the client's task pool with N threads instead of the application's 4.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/console_client/console_client.hpp"
#include "common/sync/shared_transfer_paths.hpp"
#include "console_sim_server.hpp"
#include "folder_listing.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/private_file.hpp"
#include "process_cpu.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"
#include "sim_certificates.hpp"
#include "sim_file_tree.hpp"
#include "thread_counters.hpp"

namespace {

using quarn::bench::waitFor;

using quarn::bench::processCpuSeconds;

using namespace quarn;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kBigFileBytes = 256ull << 20;
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kPoolThreads = 4;  // as the application runs it
const std::string kToken = "bench-access-token";

// The pool's threads: kPoolThreads, or BENCH_POOL_THREADS from the environment (1 shows what the hand-offs
// between the pool's threads cost).
std::size_t poolThreads() {
    const char* text = std::getenv("BENCH_POOL_THREADS");
    const long threads = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return threads > 0 ? static_cast<std::size_t>(threads) : kPoolThreads;
}

void reportProcessCpu(benchmark::State& state, double startSeconds) {
    if (state.iterations() > 0) {
        state.counters["process_cpu_ms"] =
            (processCpuSeconds() - startSeconds) * 1e3 / static_cast<double>(state.iterations());
    }
}

// The costs of the client's threads over one benchmark, per pass.
class ClientCosts {
  public:
    explicit ClientCosts(const bench::ThreadCounters& counters)
        : counters_(counters), start_(counters.read()) {}

    void report(benchmark::State& state) const {
        if (state.iterations() == 0 || !counters_.available()) {
            return;
        }
        const auto used = counters_.read() - start_;
        const auto passes = static_cast<double>(state.iterations());
        state.counters["client_cpu_ms"] = used.cpuSeconds * 1e3 / passes;
        state.counters["client_switches"] = static_cast<double>(used.contextSwitches) / passes;
        state.counters["client_migrations"] = static_cast<double>(used.migrations) / passes;
    }

  private:
    const bench::ThreadCounters& counters_;
    bench::ThreadCosts start_;
};

void writeBigFile(const std::filesystem::path& file) {
    std::vector<char> block(1 << 20);
    std::uint32_t value = 0x9E3779B9u;
    for (auto& byte : block) {
        value = value * 1664525u + 1013904223u;
        byte = static_cast<char>(value >> 24);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::uint64_t written = 0; written < kBigFileBytes; written += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out.flush()) {
        throw std::runtime_error("the big file could not be written");
    }
}

void writeListedFolder(const std::filesystem::path& folder, int items) {
    std::filesystem::create_directories(folder);
    char name[32];
    for (int i = 0; i < items; ++i) {
        std::snprintf(name, sizeof name, "item-%06d.txt", i);
        std::ofstream(folder / name, std::ios::binary) << i;
    }
}

// The process's runtime, as the application has it: real timers, a main loop and the task pool.
struct Runtime {
    runtime::RealTimerService timers;
    runtime::SystemWallClock wallClock;
    runtime::MainLoop mainLoop{timers};
    runtime::Pool pool{poolThreads(), timers};

    ~Runtime() { pool.shutdown(); }
};

// One stand-in console serving `root` on loopback, and a console client connected to it through its relay
// (the remote relay URL setting), trusting its authority through the console CA file setting.
class SimConsole {
  public:
    SimConsole(Runtime& runtime, const std::filesystem::path& home, std::string consoleId,
               const std::filesystem::path& root)
        : consoleId_(std::move(consoleId)),
          environment_{runtime.mainLoop,
                       runtime.pool,
                       runtime.timers,
                       runtime.wallClock,
                       platform::Folders(home / "config", home / "state", home / "data", home / "run"),
                       platform::Settings{}},
          pool_(runtime.pool) {
        tools::ConsoleSimConfig config;
        config.consoleId = consoleId_;
        config.token = kToken;
        config.root = root;
        config.certificates = tools::SimCertificates::generate(consoleId_);
        caFile_ = home / (consoleId_ + "-ca.pem");
        tools::writePrivateText(caFile_, config.certificates.caCertificate);
        sim_ = std::make_unique<tools::ConsoleSimServer>(std::move(config));

        environment_.settings.remoteRelayUrl = sim_->relayBaseUrl();
        environment_.settings.consoleCaFile = caFile_.string();
        client_ = common::ConsoleClient::create(environment_);
        waitFor(runtime::spawn(pool_.executor(), client_->connect(consoleId_, kToken)));
    }
    ~SimConsole() {
        client_.reset();
        sim_->stop();
    }

    const std::string& consoleId() const { return consoleId_; }
    const std::filesystem::path& caFile() const { return caFile_; }
    tools::ConsoleSimServer& sim() { return *sim_; }
    common::ConsoleClient& client() { return *client_; }
    std::shared_ptr<common::ConsoleClient> clientHandle() { return client_; }
    runtime::Pool& pool() { return pool_; }
    std::filesystem::path transferArea() const {
        return common::SharedTransferPaths(environment_).directory();
    }
    // The target of a GET as the relay takes it: the console's path below "/consoles/<id>".
    std::string relayTarget(const std::string& path) const { return "/consoles/" + consoleId_ + path; }

  private:
    std::string consoleId_;
    std::filesystem::path caFile_;
    platform::Environment environment_;
    runtime::Pool& pool_;
    std::unique_ptr<tools::ConsoleSimServer> sim_;
    std::shared_ptr<common::ConsoleClient> client_;
};

// Everything made once per process: the served trees in a temporary folder (removed at the end), the
// runtime and the consoles with their clients. The download's console comes at once; a listing's tree and
// console, and an idle console, when a benchmark first asks for them.
class BenchWorld {
  public:
    BenchWorld() {
        const auto& folder = folder_.path();
        std::filesystem::create_directories(folder / "files" / "Big");
        writeBigFile(folder / "files" / "Big" / "big.bin");
        runtime_ = std::make_unique<Runtime>();
        // The threads there are before the consoles start are the client's.
        clientThreads_ = std::make_unique<bench::ThreadCounters>(bench::currentThreadIds());
        files_ = std::make_unique<SimConsole>(*runtime_, folder, "bench-files", folder / "files");
        std::filesystem::create_directories(files_->transferArea() / "bench");
    }
    // The consoles and their clients go before the pool stops, and the folder last.
    ~BenchWorld() {
        idle_.clear();
        listings_.clear();
        files_.reset();
        runtime_.reset();
    }

    SimConsole& files() { return *files_; }
    const bench::ThreadCounters& clientThreads() const { return *clientThreads_; }
    std::filesystem::path bigFile() const { return folder_.path() / "files" / "Big" / "big.bin"; }
    std::string bigFileId() const { return tools::SimFileTree::idFor("Big/big.bin"); }

    // The tree whose folder "Many" holds `items` files (0: an empty tree), made on first use.
    std::filesystem::path listedTree(int items) {
        const auto root = folder_.path() / ("listing-" + std::to_string(items));
        if (!std::filesystem::exists(root)) {
            std::filesystem::create_directories(root);
            if (items > 0) {
                writeListedFolder(root / "Many", items);
            }
        }
        return root;
    }
    // A console serving listedTree(items), for listings.
    SimConsole& listing(int items) { return consoleFor(listings_, items, "bench-listing-"); }
    // Another console serving the same tree, that only waits (its change feed).
    SimConsole& idle(int items) { return consoleFor(idle_, items, "bench-idle-"); }
    std::string listedFolderId() const { return tools::SimFileTree::idFor("Many"); }

  private:
    SimConsole& consoleFor(std::map<int, std::unique_ptr<SimConsole>>& consoles, int items,
                           const std::string& prefix) {
        auto& console = consoles[items];
        if (!console) {
            const auto tree = listedTree(items);
            console =
                std::make_unique<SimConsole>(*runtime_, folder_.path(), prefix + std::to_string(items), tree);
        }
        return *console;
    }

    bench::TemporaryFolder folder_{"console-client-bench"};
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<bench::ThreadCounters> clientThreads_;
    std::unique_ptr<SimConsole> files_;
    std::map<int, std::unique_ptr<SimConsole>> listings_;
    std::map<int, std::unique_ptr<SimConsole>> idle_;
};

std::unique_ptr<BenchWorld> world;

BenchWorld& theWorld() {
    if (!world) {
        world = std::make_unique<BenchWorld>();
    }
    return *world;
}

// A plain HTTPS GET with Boost.Beast on the calling thread: a fresh TLS connection to 127.0.0.1 per
// request (as the client makes one per request), the console's authority verified, the body read through
// a 256 KiB buffer and handed to `sink` piece by piece.
class BareHttpsGet {
  public:
    BareHttpsGet(const std::filesystem::path& caFile, std::uint16_t port)
        : tls_(ssl::context::tls_client), endpoint_(asio::ip::make_address_v4("127.0.0.1"), port) {
        tls_.set_verify_mode(ssl::verify_peer);
        tls_.load_verify_file(caFile.string());
    }

    // Returns the status; throws boost::system::system_error when the exchange fails.
    template <class Sink>
    int get(const std::string& target, Sink&& sink) {
        ssl::stream<tcp::socket> stream(io_, tls_);
        stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
        stream.next_layer().connect(endpoint_);
        stream.handshake(ssl::stream_base::client);

        http::request<http::empty_body> request{http::verb::get, target, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(endpoint_.port()));
        request.set(http::field::authorization, "Bearer " + kToken);
        request.set(http::field::connection, "close");
        http::write(stream, request);

        boost::beast::flat_buffer buffer;
        http::response_parser<http::buffer_body> parser;
        parser.body_limit(boost::none);
        http::read_header(stream, buffer, parser);
        while (!parser.is_done()) {
            parser.get().body().data = chunk_.data();
            parser.get().body().size = chunk_.size();
            boost::system::error_code error;
            http::read(stream, buffer, parser, error);
            if (error == http::error::need_buffer) {
                error = {};
            }
            if (error) {
                throw boost::system::system_error(error);
            }
            sink(chunk_.data(), chunk_.size() - parser.get().body().size);
        }
        boost::system::error_code ignored;
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream.next_layer().close(ignored);
        return static_cast<int>(parser.get().result_int());
    }

  private:
    asio::io_context io_;
    ssl::context tls_;
    tcp::endpoint endpoint_;
    std::vector<char> chunk_ = std::vector<char>(kChunkBytes);
};

// Plain HTTPS GETs with Boost.Beast on the calling thread, all on one connection kept open between them
// (dialled on the first), the console's authority verified.
class BareKeptHttps {
  public:
    BareKeptHttps(const std::filesystem::path& caFile, std::uint16_t port)
        : tls_(ssl::context::tls_client), endpoint_(asio::ip::make_address_v4("127.0.0.1"), port) {
        tls_.set_verify_mode(ssl::verify_peer);
        tls_.load_verify_file(caFile.string());
    }

    // Returns the status; throws boost::system::system_error when the exchange fails.
    int get(const std::string& target, std::string& body) {
        if (!stream_) {
            stream_.emplace(io_, tls_);
            stream_->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
            stream_->next_layer().connect(endpoint_);
            stream_->next_layer().set_option(tcp::no_delay(true));
            stream_->handshake(ssl::stream_base::client);
        }
        http::request<http::empty_body> request{http::verb::get, target, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(endpoint_.port()));
        request.set(http::field::authorization, "Bearer " + kToken);
        http::write(*stream_, request);
        http::response<http::string_body> response;
        http::read(*stream_, buffer_, response);
        body = std::move(response.body());
        if (!response.keep_alive()) {
            stream_.reset();
        }
        return static_cast<int>(response.result_int());
    }

  private:
    asio::io_context io_;
    ssl::context tls_;
    tcp::endpoint endpoint_;
    std::optional<ssl::stream<tcp::socket>> stream_;
    boost::beast::flat_buffer buffer_;
};

std::uint64_t fileSize(const std::filesystem::path& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

bool sameContent(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::vector<char> leftBlock(1 << 20);
    std::vector<char> rightBlock(1 << 20);
    while (left && right) {
        left.read(leftBlock.data(), static_cast<std::streamsize>(leftBlock.size()));
        right.read(rightBlock.data(), static_cast<std::streamsize>(rightBlock.size()));
        if (left.gcount() != right.gcount() ||
            !std::equal(leftBlock.begin(), leftBlock.begin() + left.gcount(), rightBlock.begin())) {
            return false;
        }
    }
    return left.eof() && right.eof();
}

// ----- 256 MiB download

// After each download (timing paused): the first copy is compared byte for byte with the served file, and
// every copy is removed so that no iteration pays for replacing the previous one. False when the first copy
// differs.
bool checkAndRemove(benchmark::State& state, const std::filesystem::path& target, bool& compared) {
    state.PauseTiming();
    const bool same = compared || sameContent(target, theWorld().bigFile());
    compared = true;
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    state.ResumeTiming();
    return same;
}

void BM_ClientDownload256MiB(benchmark::State& state) {
    auto& bench = theWorld();
    auto& console = bench.files();
    const auto target = console.transferArea() / "bench" / "client-big.bin";
    const auto ctag = console.sim().tree().item(bench.bigFileId())->ctag();
    auto progressSeen = std::make_shared<std::atomic<std::uint64_t>>(0);
    common::QuarnService::ProgressHandler progress = [progressSeen](std::uint64_t done, std::uint64_t) {
        progressSeen->store(done, std::memory_order_relaxed);
    };
    std::uint64_t operation = 0;
    bool compared = false;
    const double cpuStart = processCpuSeconds();
    const ClientCosts clientCosts(bench.clientThreads());
    for (auto _ : state) {
        auto download = console.client().downloadFile(console.consoleId(), bench.bigFileId(), target.string(),
                                                      kBigFileBytes, ctag,
                                                      "op-bench-" + std::to_string(++operation), progress);
        const auto response = waitFor(runtime::spawn(console.pool().executor(), std::move(download)));
        if (!response.success || fileSize(target) != kBigFileBytes ||
            progressSeen->load(std::memory_order_relaxed) != kBigFileBytes) {
            state.SkipWithError("the download failed");
            break;
        }
        if (!checkAndRemove(state, target, compared)) {
            state.SkipWithError("the downloaded copy differs from the served file");
            break;
        }
    }
    reportProcessCpu(state, cpuStart);
    clientCosts.report(state);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigFileBytes));
}
BENCHMARK(BM_ClientDownload256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_BareHttpsGet256MiB(benchmark::State& state) {
    auto& bench = theWorld();
    auto& console = bench.files();
    const auto target = console.transferArea() / "bench" / "bare-big.bin";
    const auto path = console.relayTarget("/v1/items/" + bench.bigFileId() + "/content");
    BareHttpsGet bare(console.caFile(), console.sim().relayPort());
    bool compared = false;
    const double cpuStart = processCpuSeconds();
    const ClientCosts clientCosts(bench.clientThreads());
    for (auto _ : state) {
        platform::FileDescriptor file(
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        std::uint64_t received = 0;
        bool written = true;
        const int status = bare.get(path, [&](const char* data, std::size_t size) {
            written = written && platform::writeAll(file.get(), std::string_view(data, size));
            received += size;
        });
        file.close();
        if (status != 200 || !written || received != kBigFileBytes) {
            state.SkipWithError("the bare GET failed");
            break;
        }
        if (!checkAndRemove(state, target, compared)) {
            state.SkipWithError("the bare copy differs from the served file");
            break;
        }
    }
    reportProcessCpu(state, cpuStart);
    clientCosts.report(state);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigFileBytes));
}
BENCHMARK(BM_BareHttpsGet256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// ----- folder listings

// The arguments are the number of files in the folder and the page size. The folder and its console are
// made before the first pass, outside the timing.
void BM_ClientListFolder(benchmark::State& state) {
    auto& bench = theWorld();
    const auto items = static_cast<int>(state.range(0));
    auto& console = bench.listing(items);
    const auto pageSize = static_cast<std::int32_t>(state.range(1));
    const double cpuStart = processCpuSeconds();
    const ClientCosts clientCosts(bench.clientThreads());
    for (auto _ : state) {
        auto listing = bench::listWholeFolder(console.clientHandle(), console.consoleId(),
                                              bench.listedFolderId(), pageSize);
        const auto count = waitFor(runtime::spawn(console.pool().executor(), std::move(listing)));
        if (count != static_cast<std::size_t>(items)) {
            state.SkipWithError("the listing missed items");
            break;
        }
    }
    reportProcessCpu(state, cpuStart);
    clientCosts.report(state);
    state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_ClientListFolder)
    ->ArgNames({"items", "page"})
    ->Args({10'000, 1000})
    ->Args({100'000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BareHttpsListFolder(benchmark::State& state) {
    auto& bench = theWorld();
    const auto items = static_cast<int>(state.range(0));
    auto& console = bench.listing(items);
    const auto pageSize = std::to_string(state.range(1));
    const auto children = console.relayTarget("/v1/items/" + bench.listedFolderId() + "/children");
    BareHttpsGet bare(console.caFile(), console.sim().relayPort());
    const double cpuStart = processCpuSeconds();
    const ClientCosts clientCosts(bench.clientThreads());
    for (auto _ : state) {
        std::size_t count = 0;
        std::optional<std::string> cursor;
        bool failed = false;
        do {
            std::string target = children + "?limit=" + pageSize;
            if (cursor) {
                target += "&cursor=" + *cursor;
            }
            target += "&recursive=false";
            std::string body;
            const int status =
                bare.get(target, [&body](const char* data, std::size_t size) { body.append(data, size); });
            if (status != 200) {
                failed = true;
                break;
            }
            const auto page = bench::readListingPage(body);
            count += page.items;
            cursor = page.cursor;
        } while (cursor);
        if (failed || count != static_cast<std::size_t>(items)) {
            state.SkipWithError("the bare listing failed");
            break;
        }
    }
    reportProcessCpu(state, cpuStart);
    clientCosts.report(state);
    state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_BareHttpsListFolder)
    ->ArgNames({"items", "page"})
    ->Args({10'000, 1000})
    ->Args({100'000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ----- small requests: one after another, and many at once

constexpr int kSequentialGets = 1000;
constexpr int kConcurrentGets = 300;
constexpr int kBareConnections = 6;

std::string smallItemId() {
    return tools::SimFileTree::idFor("Many/item-000000.txt");
}

void reportOpened(benchmark::State& state, std::size_t acceptedBefore, std::size_t acceptedAfter) {
    if (state.iterations() > 0) {
        state.counters["connections_opened"] =
            static_cast<double>(acceptedAfter - acceptedBefore) / static_cast<double>(state.iterations());
    }
}

void BM_ClientSmallGetsInTurn(benchmark::State& state) {
    auto& bench = theWorld();
    auto& console = bench.listing(10);
    const auto accepted = console.sim().acceptedConnections();
    const ClientCosts clientCosts(bench.clientThreads());
    for (auto _ : state) {
        auto gets = [](std::shared_ptr<common::ConsoleClient> client, std::string consoleId,
                       std::string itemId) -> asio::awaitable<int> {
            int answered = 0;
            for (int i = 0; i < kSequentialGets; ++i) {
                const auto response = co_await client->getItemMetadata(consoleId, itemId);
                answered += response.success ? 1 : 0;
            }
            co_return answered;
        };
        const int answered = waitFor(runtime::spawn(
            console.pool().executor(), gets(console.clientHandle(), console.consoleId(), smallItemId())));
        if (answered != kSequentialGets) {
            state.SkipWithError("a GET failed");
            break;
        }
    }
    clientCosts.report(state);
    reportOpened(state, accepted, console.sim().acceptedConnections());
    state.SetItemsProcessed(state.iterations() * kSequentialGets);
}
BENCHMARK(BM_ClientSmallGetsInTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same GETs, bare: `kept` on one connection, or else each on a new one.
void BM_BareSmallGetsInTurn(benchmark::State& state) {
    auto& bench = theWorld();
    auto& console = bench.listing(10);
    const bool kept = state.range(0) != 0;
    const auto target = console.relayTarget("/v1/items/" + smallItemId());
    BareKeptHttps keptConnection(console.caFile(), console.sim().relayPort());
    BareHttpsGet newConnections(console.caFile(), console.sim().relayPort());
    const auto accepted = console.sim().acceptedConnections();
    for (auto _ : state) {
        for (int i = 0; i < kSequentialGets; ++i) {
            std::string body;
            const int status = kept ? keptConnection.get(target, body)
                                    : newConnections.get(target, [&body](const char* data, std::size_t size) {
                                          body.append(data, size);
                                      });
            if (status != 200 || body.empty()) {
                state.SkipWithError("a bare GET failed");
                return;
            }
        }
    }
    reportOpened(state, accepted, console.sim().acceptedConnections());
    state.SetItemsProcessed(state.iterations() * kSequentialGets);
}
BENCHMARK(BM_BareSmallGetsInTurn)
    ->ArgName("kept")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ClientSmallGetsAtOnce(benchmark::State& state) {
    auto& bench = theWorld();
    auto& console = bench.listing(10);
    const auto accepted = console.sim().acceptedConnections();
    console.sim().resetPeakRequestConnections();
    const ClientCosts clientCosts(bench.clientThreads());
    for (auto _ : state) {
        std::vector<runtime::Task<common::SDKHTTPResponse>> calls;
        calls.reserve(kConcurrentGets);
        for (int i = 0; i < kConcurrentGets; ++i) {
            calls.push_back(
                runtime::spawn(console.pool().executor(),
                               console.client().getItemMetadata(console.consoleId(), smallItemId())));
        }
        bool failed = false;
        for (auto& call : calls) {
            failed = !waitFor(std::move(call)).success || failed;
        }
        if (failed) {
            state.SkipWithError("a GET failed");
            break;
        }
    }
    clientCosts.report(state);
    reportOpened(state, accepted, console.sim().acceptedConnections());
    state.counters["peak_connections"] = static_cast<double>(console.sim().peakRequestConnections());
    state.SetItemsProcessed(state.iterations() * kConcurrentGets);
}
BENCHMARK(BM_ClientSmallGetsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same GETs, bare, over six kept connections, each on a thread of its own that sends its share in turn.
void BM_BareSmallGetsOnSixKeptConnections(benchmark::State& state) {
    auto& bench = theWorld();
    auto& console = bench.listing(10);
    const auto target = console.relayTarget("/v1/items/" + smallItemId());
    std::vector<std::unique_ptr<BareKeptHttps>> connections;
    for (int i = 0; i < kBareConnections; ++i) {
        connections.push_back(std::make_unique<BareKeptHttps>(console.caFile(), console.sim().relayPort()));
    }
    const auto accepted = console.sim().acceptedConnections();
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (auto& connection : connections) {
            threads.emplace_back([&, bare = connection.get()] {
                while (next.fetch_add(1) < kConcurrentGets) {
                    std::string body;
                    answered += bare->get(target, body) == 200 ? 1 : 0;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        if (answered != kConcurrentGets) {
            state.SkipWithError("a bare GET failed");
            break;
        }
    }
    reportOpened(state, accepted, console.sim().acceptedConnections());
    state.SetItemsProcessed(state.iterations() * kConcurrentGets);
}
BENCHMARK(BM_BareSmallGetsOnSixKeptConnections)->Unit(benchmark::kMillisecond)->UseRealTime();

// ----- a console at rest while a change-feed long poll waits

constexpr auto kIdleWindow = std::chrono::seconds(2);
constexpr auto kPollSettles = std::chrono::milliseconds(300);

// The argument is the number of files in the console's tree (0, an empty tree, is the baseline). One bare
// client asks for the changes after the current anchor with the longest wait; each pass sleeps through a
// window and counts the process's CPU over it (the consoles' threads; every client is idle), scaled to CPU
// seconds per minute. At the end a file written into the tree must end the poll with a change.
void BM_SimIdleWhileLongPolling(benchmark::State& state) {
    auto& bench = theWorld();
    const auto items = static_cast<int>(state.range(0));
    auto& console = bench.idle(items);
    const auto root = bench.listedTree(items);
    BareHttpsGet bare(console.caFile(), console.sim().relayPort());
    std::string rank;
    if (bare.get(console.relayTarget("/v1/sync/rank"),
                 [&rank](const char* data, std::size_t size) { rank.append(data, size); }) != 200) {
        state.SkipWithError("no anchor");
        return;
    }
    const auto anchor = nlohmann::json::parse(rank).at("anchor").get<std::string>();
    const auto changes = console.relayTarget("/v1/changes?anchor=" + anchor + "&limit=100&wait=60");
    auto poll = std::async(std::launch::async, [&console, changes] {
        BareHttpsGet waiting(console.caFile(), console.sim().relayPort());
        std::string body;
        const int status =
            waiting.get(changes, [&body](const char* data, std::size_t size) { body.append(data, size); });
        return status == 200 && !nlohmann::json::parse(body).at("changes").empty();
    });
    std::this_thread::sleep_for(kPollSettles);

    double cpuPerMinute = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = processCpuSeconds();
        std::this_thread::sleep_for(kIdleWindow);
        const double cpu = processCpuSeconds() - cpuStart;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        cpuPerMinute += cpu * 60.0 / elapsed.count();
    }
    state.counters["cpu_s_per_min"] = cpuPerMinute / static_cast<double>(state.iterations());

    const auto wake = root / "wake.txt";
    std::ofstream(wake) << "wake";
    const bool woken = poll.wait_for(std::chrono::seconds(10)) == std::future_status::ready && poll.get();
    std::error_code ignored;
    std::filesystem::remove(wake, ignored);
    if (!woken) {
        state.SkipWithError("the long poll did not answer the change");
    }
}
BENCHMARK(BM_SimIdleWhileLongPolling)
    ->ArgName("files")
    ->Arg(0)
    ->Arg(100'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return quarn::bench::runBenchmarks(argc, argv, "console_client_bench", [] { world.reset(); });
}
