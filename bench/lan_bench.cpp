// Costs of the LAN transport against a stand-in console on loopback, each beside what it builds on:
//   the LAN probe (QuarnService::probe: an unauthenticated HTTPS GET of the health path, the console's
//   certificate name checked)  vs  a bare Boost.Beast HTTPS GET of the same path on the same port
//   (as bench/console_client_bench.cpp makes it)
//   the switch to LAN HTTP from a network path change to the console's row reading "LAN · HTTP" (the
//   manager's probe, enableLan's session check, the row's main-loop job)  vs  the client calls alone
//   (probe, then enableLan)
// Goals: the probe within 1.5 times the bare GET; the switch within its client calls plus 5 ms.
// Between two switches (timing paused) the console's health check is made to fail, and a path change moves
// the console back to the relay.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "common/console_client/console_client.hpp"
#include "common/network/lan_credential_gate.hpp"
#include "console_sim_server.hpp"
#include "lan/lan_transport_manager.hpp"
#include "lan/lan_transport_status.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/private_file.hpp"
#include "platform/network/name_lookup.hpp"
#include "platform/network/path_monitor.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"
#include "sim_certificates.hpp"

namespace {

using quarn::bench::waitFor;

using namespace quarn;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using State = LanTransportStatus::State;

const std::string kConsoleId = "bench-lan-console";
const std::string kToken = "bench-access-token";
const common::LANUserToken kLanCredential{"bench-lan-user", "bench-lan-secret"};

// A path monitor whose changes the benchmark makes.
class BenchPathMonitor final : public platform::PathMonitor {
  public:
    void start(Handler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void change() {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) {
            handler(platform::NetworkPath{});
        }
    }

  private:
    std::mutex mutex_;
    Handler handler_;
};

// Everything made once: a folder, the runtime, one console, a client connected to it over the relay with
// the console's LAN credential, and a LAN transport manager with the console as its target.
class LanWorld {
  public:
    LanWorld() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lan-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        folder_ = pattern;
        std::filesystem::create_directories(folder_ / "tree");
        std::ofstream(folder_ / "tree" / "file.txt") << "served";

        tools::ConsoleSimConfig config;
        config.consoleId = kConsoleId;
        config.token = kToken;
        config.lanUser = kLanCredential.user;
        config.lanToken = kLanCredential.token;
        config.root = folder_ / "tree";
        config.certificates = tools::SimCertificates::generate(kConsoleId);
        caFile_ = folder_ / "ca.pem";
        tools::writePrivateText(caFile_, config.certificates.caCertificate);
        sim_ = std::make_unique<tools::ConsoleSimServer>(std::move(config));

        environment_ = std::make_unique<platform::Environment>(platform::Environment{
            mainLoop_, pool_, timers_, wallClock_,
            platform::Folders(folder_ / "config", folder_ / "state", folder_ / "data", folder_ / "run"),
            platform::Settings{}});
        environment_->settings.remoteRelayUrl = sim_->relayBaseUrl();
        environment_->settings.consoleCaFile = caFile_.string();
        client_ = common::ConsoleClient::create(*environment_);
        client_->lanCredentialProvider = [](const std::string&) {
            return std::optional<common::LANUserToken>(kLanCredential);
        };
        waitFor(runtime::spawn(pool_.executor(), client_->connect(kConsoleId, kToken)));

        status_.setRows({LanTransportStatus::Row{kConsoleId, "Bench", "—", State::wanWebRTC}});
        common::LanCredentialGate gate([timers = timers_.ref()] { return timers.now(); });
        manager_ = std::make_shared<LanTransportManager>(
            client_, std::move(gate), nullptr,
            LanTransportManager::Services{pool_.makeStrand(), mainLoop_, timers_, monitor_,
                                          std::make_shared<platform::BlockingNameLookup>(), status_});
        std::vector<LanTransportManager::Target> targets{{kConsoleId, {sim_->lanBaseUrl()}}};
        waitFor(runtime::spawn(pool_.executor(), manager_->setTargets(std::move(targets))));
        awaitRow(State::lanHTTP);
    }
    ~LanWorld() {
        manager_.reset();
        client_.reset();
        sim_->stop();
        pool_.shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Runs the main loop until the console's row shows `state`.
    void awaitRow(State state) {
        const auto shows = [&] {
            const auto index = status_.rowIndex(kConsoleId);
            return index && status_.rows()[*index].state == state;
        };
        if (!mainLoop_.runUntil(shows, std::chrono::milliseconds(10000))) {
            throw std::runtime_error("the row did not change");
        }
    }
    // Moves the console back to the relay: its health check fails, and a path change demotes it.
    void leaveLan() {
        sim_->state().apply({{"command", "fault"}, {"route", "health"}, {"status", 503}});
        monitor_->change();
        awaitRow(State::wanWebRTC);
        while (client_->currentLanDialURL(kConsoleId)) {
            mainLoop_.runUntil([] { return false; }, std::chrono::milliseconds(1));
        }
        sim_->state().apply({{"command", "clearFaults"}});
    }

    tools::ConsoleSimServer& sim() { return *sim_; }
    common::ConsoleClient& client() { return *client_; }
    runtime::Pool& pool() { return pool_; }
    BenchPathMonitor& monitor() { return *monitor_; }
    const std::filesystem::path& caFile() const { return caFile_; }

  private:
    std::filesystem::path folder_;
    std::filesystem::path caFile_;
    runtime::RealTimerService timers_;
    runtime::SystemWallClock wallClock_;
    runtime::MainLoop mainLoop_{timers_};
    runtime::Pool pool_{4, timers_};
    std::unique_ptr<tools::ConsoleSimServer> sim_;
    std::unique_ptr<platform::Environment> environment_;
    std::shared_ptr<common::ConsoleClient> client_;
    std::shared_ptr<BenchPathMonitor> monitor_ = std::make_shared<BenchPathMonitor>();
    LanTransportStatus status_;
    std::shared_ptr<LanTransportManager> manager_;
};

std::unique_ptr<LanWorld> world;

LanWorld& theWorld() {
    if (!world) {
        world = std::make_unique<LanWorld>();
    }
    return *world;
}

// A bare HTTPS GET of the health path, a fresh TLS connection each time, the authority verified.
int bareHealthGet(const std::filesystem::path& caFile, std::uint16_t port) {
    asio::io_context io;
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_peer);
    tls.load_verify_file(caFile.string());
    ssl::stream<tcp::socket> stream(io, tls);
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    stream.handshake(ssl::stream_base::client);
    http::request<http::empty_body> request{http::verb::get, "/v1/health", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::connection, "close");
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    return static_cast<int>(response.result_int());
}

void BM_LanProbe(benchmark::State& state) {
    auto& world = theWorld();
    const auto url = world.sim().lanBaseUrl();
    for (auto _ : state) {
        const auto outcome =
            waitFor(runtime::spawn(world.pool().executor(), world.client().probe(kConsoleId, url)));
        if (outcome != common::LanProbeOutcome::answered) {
            state.SkipWithError("the probe was not answered");
            break;
        }
    }
}
BENCHMARK(BM_LanProbe)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareHealthGet(benchmark::State& state) {
    auto& world = theWorld();
    const auto port = world.sim().lanPort();
    for (auto _ : state) {
        if (bareHealthGet(world.caFile(), port) != 200) {
            state.SkipWithError("the health check failed");
            break;
        }
    }
}
BENCHMARK(BM_BareHealthGet)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SwitchToLanFromPathChange(benchmark::State& state) {
    auto& world = theWorld();
    for (auto _ : state) {
        state.PauseTiming();
        world.leaveLan();
        state.ResumeTiming();
        world.monitor().change();
        world.awaitRow(State::lanHTTP);
    }
}
BENCHMARK(BM_SwitchToLanFromPathChange)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SwitchClientCallsAlone(benchmark::State& state) {
    auto& world = theWorld();
    const auto url = world.sim().lanBaseUrl();
    for (auto _ : state) {
        state.PauseTiming();
        waitFor(runtime::spawn(world.pool().executor(), world.client().disableLan(kConsoleId)));
        state.ResumeTiming();
        waitFor(runtime::spawn(world.pool().executor(), world.client().probe(kConsoleId, url)));
        waitFor(runtime::spawn(world.pool().executor(), world.client().enableLan(kConsoleId, url)));
    }
}
BENCHMARK(BM_SwitchClientCallsAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return quarn::bench::runBenchmarks(argc, argv, "lan_bench", [] { world.reset(); });
}
