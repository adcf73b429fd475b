// Costs of the extension link, each beside what it builds on, measured in one run:
//   encode and decode of a frame that carries 1 MiB of bytes
//   a getItemMetadata round trip: bare ping-pong of the same frame bytes over a Unix socket pair (blocking
//   reads and writes, one thread per end)  vs  the real thing: the extension's typed proxy, a connection
//   pair, the application's XPCBridge exported on it and a console client that answers at once; and, to
//   tell the two apart, the same connections with a service that answers on the spot instead of the bridge.
// The ratio of the two round trips is what the connection layer and the bridge add to the bare socket. Beside
// them, the same ping-pong through Asio's own socket operations on io_contexts run by as many threads as the
// pools: what the scheduler alone costs, the floor of any link built on a pool of several threads.
// Beside each round trip: the process's CPU time and its context switches (every thread) per round trip; the
// bare ping-pong needs two (each end blocks once), a hand-off to another thread adds at least one.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "answering_console.hpp"
#include "common/ipc/sdk_http_response.hpp"
#include "common/ipc/sdk_service_remote_proxy.hpp"
#include "common/ipc/xpc_interface_factory.hpp"
#include "common/service/quarn_service.hpp"
#include "common/sync/shared_transfer_paths.hpp"
#include "fileprovider/xpc_bridge.hpp"
#include "link_ends.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/private_file.hpp"
#include "platform/xpc/xpc_connection.hpp"
#include "platform/xpc/xpc_frame.hpp"
#include "platform/xpc/xpc_frame_reader.hpp"
#include "process_cpu.hpp"
#include "runtime/asio.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"

namespace {

using quarn::bench::processCpuSeconds;

using namespace quarn;
using platform::xpc::XPCBytes;
using platform::xpc::XPCMessage;
using platform::xpc::XPCMessageKind;
using platform::xpc::XPCValue;

// ----- Frame codec

XPCMessage oneMebibyteReply() {
    XPCMessage message{XPCMessageKind::reply, 42, "", {}};
    XPCBytes payload(1024 * 1024);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 31);
    }
    message.values.push_back(XPCValue::bytes(std::move(payload)));
    message.values.push_back(XPCValue::nil());
    return message;
}

void BM_EncodeFrameWith1MiB(benchmark::State& state) {
    const auto message = oneMebibyteReply();
    for (auto _ : state) {
        auto frame = platform::xpc::encodeFrame(message);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(platform::xpc::frameSize(message)));
}
BENCHMARK(BM_EncodeFrameWith1MiB);

// Through the stream reader, as a connection decodes: the frame arrives in 64 KiB reads.
void BM_DecodeFrameWith1MiB(benchmark::State& state) {
    const auto frame = platform::xpc::encodeFrame(oneMebibyteReply());
    const std::size_t maxValues = common::XPCInterfaceFactory::serviceInterface().largestArity();
    for (auto _ : state) {
        platform::xpc::XPCFrameReader reader;
        std::size_t offset = 0;
        std::optional<XPCMessage> message;
        while (!message) {
            const auto space = reader.prepare();
            const std::size_t count =
                std::min(space.size(), std::min<std::size_t>(64 * 1024, frame.size() - offset));
            std::memcpy(space.data(), frame.data() + offset, count);
            reader.commit(count);
            offset += count;
            message = reader.next(maxValues);
        }
        benchmark::DoNotOptimize(message->values.front().asBytes().data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_DecodeFrameWith1MiB);

// ----- getItemMetadata round trips

common::SDKHTTPResponse metadataAnswer() {
    common::SDKHTTPResponse response;
    response.success = true;
    response.errorCode = 200;
    response.data =
        R"({"id":"file-0123456789","name":"Quarterly report.pdf","parentId":"folder-42","size":1048576,)"
        R"("mtime":"2024-05-01T10:00:00Z","ctag":"c-7","mtag":"m-9","isFolder":false})";
    response.headers = {{"Content-Type", "application/json"}};
    response.taskId = "task-1";
    return response;
}

const std::string kConsoleId = "console-0123456789abcdef";
// Round trips per measured batch of the connection benchmarks.
constexpr std::int64_t kChain = 100;
const std::string kFileId = "file-0123456789";

// The frames of one getItemMetadata exchange, as the connection sends them.
XPCBytes metadataCallFrame() {
    return platform::xpc::encodeFrame(XPCMessage{XPCMessageKind::call,
                                                 1,
                                                 std::string(common::service_selectors::getItemMetadata),
                                                 {XPCValue::text(kConsoleId), XPCValue::text(kFileId)}});
}

XPCBytes metadataReplyFrame() {
    XPCMessage reply{XPCMessageKind::reply, 1, "", {}};
    reply.values.push_back(XPCValue::bytes(metadataAnswer().encodedJSON()));
    reply.values.push_back(XPCValue::nil());
    return platform::xpc::encodeFrame(reply);
}

// Context switches of the whole process so far (every thread, voluntary and involuntary).
long processContextSwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// What the process spent on each iteration since `start`: CPU time (every thread) and context switches
// (every thread, voluntary and involuntary: the hand-offs between threads show here).
struct ProcessCost {
    double cpuSeconds = processCpuSeconds();
    long switches = processContextSwitches();
};

void reportProcessCost(benchmark::State& state, const ProcessCost& start) {
    if (state.iterations() > 0) {
        const auto iterations = static_cast<double>(state.iterations());
        state.counters["process_cpu_us"] = (processCpuSeconds() - start.cpuSeconds) * 1e6 / iterations;
        state.counters["switches"] =
            static_cast<double>(processContextSwitches() - start.switches) / iterations;
    }
}

bool readExactly(int fd, std::uint8_t* into, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, into, size);
        if (n <= 0) {
            return false;
        }
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeExactly(int fd, const XPCBytes& bytes) {
    return platform::writeAll(fd,
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void BM_BareSocketPingPong(benchmark::State& state) {
    const auto call = metadataCallFrame();
    const auto reply = metadataReplyFrame();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    platform::FileDescriptor near(fds[0]);
    platform::FileDescriptor far(fds[1]);
    std::thread echo([&] {
        std::vector<std::uint8_t> request(call.size());
        while (readExactly(far.get(), request.data(), request.size())) {
            if (!writeExactly(far.get(), reply)) {
                return;
            }
        }
    });
    std::vector<std::uint8_t> answer(reply.size());
    const ProcessCost start;
    for (auto _ : state) {
        writeExactly(near.get(), call);
        readExactly(near.get(), answer.data(), answer.size());
    }
    reportProcessCost(state, start);
    ::shutdown(near.get(), SHUT_RDWR);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSocketPingPong)->UseRealTime();

// The same ping-pong through Asio alone: each end a socket on a strand of its own io_context, run by the
// given number of threads (as each side's pool), reading and writing whole frames with Asio's operations and
// nothing of the connection layer. What the scheduler of an io_context run by several threads costs per round
// trip is the floor of any link built on it.
class AsioPingPong {
  public:
    AsioPingPong(std::size_t threads, XPCBytes call, XPCBytes reply)
        : call_(std::move(call)),
          reply_(std::move(reply)),
          farContext_(static_cast<int>(threads)),
          nearContext_(static_cast<int>(threads)),
          far_(asio::make_strand(farContext_)),
          near_(asio::make_strand(nearContext_)),
          farWork_(farContext_.get_executor()),
          nearWork_(nearContext_.get_executor()) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        far_.assign(asio::local::stream_protocol(), fds[0]);
        near_.assign(asio::local::stream_protocol(), fds[1]);
        farRequest_.resize(call_.size());
        nearAnswer_.resize(reply_.size());
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { farContext_.run(); });
            threads_.emplace_back([this] { nearContext_.run(); });
        }
        asio::post(far_.get_executor(), [this] { answerNext(); });
    }
    ~AsioPingPong() {
        asio::post(far_.get_executor(), [this] { far_.close(); });
        asio::post(near_.get_executor(), [this] { near_.close(); });
        farWork_.reset();
        nearWork_.reset();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    void roundTrips(std::int64_t count) {
        const auto before = completions_.load(std::memory_order_acquire);
        remaining_ = count;
        asio::post(near_.get_executor(), [this] { callNext(); });
        completions_.wait(before, std::memory_order_acquire);
    }

  private:
    using Socket = asio::basic_stream_socket<asio::local::stream_protocol,
                                             asio::strand<asio::io_context::executor_type>>;

    const XPCBytes call_;
    const XPCBytes reply_;
    asio::io_context farContext_;
    asio::io_context nearContext_;
    Socket far_;
    Socket near_;
    asio::executor_work_guard<asio::io_context::executor_type> farWork_;
    asio::executor_work_guard<asio::io_context::executor_type> nearWork_;
    std::vector<std::uint8_t> farRequest_;
    std::vector<std::uint8_t> nearAnswer_;
    std::int64_t remaining_ = 0;  // near strand only
    std::atomic<std::uint64_t> completions_{0};
    std::vector<std::thread> threads_;

    void answerNext() {
        asio::async_read(far_, asio::buffer(farRequest_),
                         [this](boost::system::error_code error, std::size_t) {
                             if (error) {
                                 return;
                             }
                             asio::async_write(far_, asio::buffer(reply_),
                                               [this](boost::system::error_code failed, std::size_t) {
                                                   if (!failed) {
                                                       answerNext();
                                                   }
                                               });
                         });
    }

    void callNext() {
        asio::async_write(near_, asio::buffer(call_), [this](boost::system::error_code error, std::size_t) {
            if (error) {
                return;
            }
            asio::async_read(near_, asio::buffer(nearAnswer_),
                             [this](boost::system::error_code failed, std::size_t) {
                                 if (!failed && --remaining_ > 0) {
                                     callNext();
                                     return;
                                 }
                                 completions_.fetch_add(1, std::memory_order_acq_rel);
                                 completions_.notify_one();
                             });
        });
    }
};

// The argument is the number of threads running each end's io_context.
void BM_AsioPoolPingPong(benchmark::State& state) {
    AsioPingPong link(static_cast<std::size_t>(state.range(0)), metadataCallFrame(), metadataReplyFrame());
    const ProcessCost start;
    while (state.KeepRunningBatch(kChain)) {
        link.roundTrips(kChain);
    }
    reportProcessCost(state, start);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsioPoolPingPong)->Arg(1)->Arg(4)->UseRealTime();

// Answers getItemMetadata at once with the encoded answer, on the connection's strand; nothing else is asked.
class InstantService final : public common::SDKServiceProtocol {
  public:
    void getItemMetadata(std::string, std::string, JsonReply reply) override { reply(json_, std::nullopt); }

    void connect(std::string, std::string, ErrorReply) override {}
    void disconnect(std::string, ErrorReply) override {}
    void getConnectionState(std::string, StateReply) override {}
    void getSyncRank(std::string, JsonReply) override {}
    void getRootChildren(std::string, JsonReply) override {}
    void enumerateChanges(std::string, std::string, std::int32_t, JsonReply) override {}
    void enumerateItems(std::string, std::string, std::int32_t, std::optional<std::string>, bool,
                        JsonReply) override {}
    void createFolder(std::string, std::string, std::string, JsonReply) override {}
    void modifyItem(std::string, std::string, std::uint32_t, std::optional<std::string>,
                    std::optional<std::string>, std::optional<std::string>, JsonReply) override {}
    void deleteItem(std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                    JsonReply) override {}
    void getThumbnail(std::string, std::string, ContentReply) override {}
    void downloadFile(std::string, std::string, std::string, std::uint64_t, std::optional<std::string>,
                      std::string, JsonReply) override {}
    void fetchContent(std::string, std::string, std::uint64_t, std::uint64_t, std::optional<std::string>,
                      std::string, ContentReply) override {}
    void uploadFile(std::string, std::string, std::string, std::string, std::uint64_t,
                    std::optional<std::string>, std::optional<std::string>, bool, std::string,
                    JsonReply) override {}
    void cancelTask(std::string, std::string, BoolReply) override {}
    void showShareLinkWindow(std::string, std::string, ErrorReply) override {}
    void notifyLowLocalStorage(bool, ErrorReply) override {}
    void notifyLockedQuarnOpen(std::string, ErrorReply) override {}

  private:
    const XPCBytes json_ = metadataAnswer().encodedJSON();
};

// Private folders for the bridge's transfer area, removed at the end.
class ScratchFolders {
  public:
    ScratchFolders() {
        std::string pattern = (std::filesystem::temp_directory_path() / "xpc-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const auto dir = root_ / name;
            std::filesystem::create_directories(dir);
            ::setenv(name, dir.c_str(), 1);
        }
    }
    ~ScratchFolders() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

  private:
    std::filesystem::path root_;
};

// The application's side (its pool, the bridge exported on its end) and the extension's side (its own pool,
// the typed proxy on its end), over a socket pair, as two processes would have them.
class BridgeLink {
  public:
    // The service exported on the application's end: the real bridge, or (with `bareService`) an object
    // that answers getItemMetadata itself at once, to show what the connections cost without the bridge.
    BridgeLink(std::size_t poolThreads, bool bareService)
        : mainLoop_(timers_),
          appPool_(poolThreads, timers_),
          extensionPool_(poolThreads, timers_),
          environment_{
              mainLoop_,           appPool_, timers_, wallClock_, platform::Folders::fromEnvironment(),
              platform::Settings{}} {
        if (bareService) {
            service_ = std::make_shared<InstantService>();
        } else {
            service_ =
                XPCBridge::create(std::make_shared<bench::AnsweringConsole>(metadataAnswer()),
                                  appPool_.executor(), mainLoop_, common::SharedTransferPaths(environment_));
        }
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        app_ = bench::openApplicationEnd(appPool_, fds[0], service_);
        extension_ = bench::openExtensionEnd(extensionPool_, fds[1]);
        proxy_ = common::SDKServiceRemoteProxy::forConnection(*extension_,
                                                              [this](const auto&) { complete(false); });
    }
    ~BridgeLink() {
        extension_->invalidate();
        app_->invalidate();
        extensionPool_.shutdown();
        appPool_.shutdown();
    }

    // `count` requests one after another, each sent from the reply to the one before (on the extension's
    // strand), as an extension that waits for each answer; false when one failed. The calling thread only
    // waits for the last, so the measure is the round trip between the two ends, as in the bare ping-pong.
    bool roundTrips(std::int64_t count) {
        const auto before = completions_.load(std::memory_order_acquire);
        remaining_.store(count, std::memory_order_release);
        sendNext();
        completions_.wait(before, std::memory_order_acquire);
        return answered_.load(std::memory_order_acquire);
    }

  private:
    ScratchFolders folders_;
    runtime::RealTimerService timers_;
    runtime::SystemWallClock wallClock_;
    runtime::MainLoop mainLoop_;
    runtime::Pool appPool_;
    runtime::Pool extensionPool_;
    platform::Environment environment_;
    std::shared_ptr<common::SDKServiceProtocol> service_;
    std::shared_ptr<platform::xpc::XPCConnection> app_;
    std::shared_ptr<platform::xpc::XPCConnection> extension_;
    std::unique_ptr<common::SDKServiceRemoteProxy> proxy_;
    std::atomic<bool> answered_{false};
    std::atomic<std::uint64_t> completions_{0};
    std::atomic<std::int64_t> remaining_{0};

    void sendNext() {
        proxy_->getItemMetadata(kConsoleId, kFileId,
                                [this](std::optional<XPCBytes> json, std::optional<platform::xpc::XPCError>) {
                                    if (!json) {
                                        complete(false);
                                    } else if (remaining_.fetch_sub(1, std::memory_order_acq_rel) > 1) {
                                        sendNext();
                                    } else {
                                        complete(true);
                                    }
                                });
    }

    void complete(bool answered) {
        answered_.store(answered, std::memory_order_release);
        completions_.fetch_add(1, std::memory_order_acq_rel);
        completions_.notify_one();
    }
};

// The argument is the number of threads of each side's pool (the application runs 4).
void runRoundTrips(benchmark::State& state, bool bareService) {
    BridgeLink link(static_cast<std::size_t>(state.range(0)), bareService);
    const ProcessCost start;
    while (state.KeepRunningBatch(kChain)) {
        if (!link.roundTrips(kChain)) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    reportProcessCost(state, start);
    state.SetItemsProcessed(state.iterations());
}

void BM_BridgeGetItemMetadataRoundTrip(benchmark::State& state) {
    runRoundTrips(state, false);
}
BENCHMARK(BM_BridgeGetItemMetadataRoundTrip)->Arg(1)->Arg(4)->UseRealTime();

// The same through the connections alone: the service answers on the connection's strand, without the
// bridge's request task and console call.
void BM_ConnectionGetItemMetadataRoundTrip(benchmark::State& state) {
    runRoundTrips(state, true);
}
BENCHMARK(BM_ConnectionGetItemMetadataRoundTrip)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
