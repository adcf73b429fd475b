#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/console_client/console_client.hpp"
#include "common/service/quarn_types.hpp"
#include "console_sim_server.hpp"
#include "runtime/task.hpp"
#include "support/environment_fixture.hpp"

namespace quarn::testing {

// A console client against an in-process stand-in console on loopback, on virtual time with private
// folders. The console serves a small tree:
//   Docs/hello.txt ("hello world"), Docs/Sub/, Photos/pic.png (4 KiB), Photos/big.bin (1 MiB)
// and the client trusts the console's certificate authority through the console CA file setting and reaches
// it through the relay (the remote relay URL setting). The client's hooks and its events are recorded.
class ConsoleClientTest : public EnvironmentTest {
  protected:
    static constexpr const char* kConsoleId = "sim-console-1";
    static constexpr const char* kToken = "sim-access-token-7Qx";
    static constexpr const char* kLanUser = "sim-lan-user";
    static constexpr const char* kLanToken = "sim-lan-secret-5Rk";

    struct SeenEvent {
        std::string consoleId;
        std::string messageType;
        std::string eventType;
        std::string payload;
        std::thread::id thread;
    };

    ConsoleClientTest();
    ~ConsoleClientTest() override;
    void SetUp() override;
    void TearDown() override;

    // Replaces the client by one with these options (hooks and event recording installed again).
    void makeClient(common::ConsoleClientOptions options);
    // Client options for tests: no keep-alive pings.
    static common::ConsoleClientOptions testOptions();

    // Runs `operation` on the main loop until it ends (real time at most `limit`); gives its value or
    // rethrows its error.
    template <class T>
    T run(asio::awaitable<T> operation, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        auto task = runtime::spawn(clock_.mainExecutor(), std::move(operation));
        return finish(task, limit);
    }
    template <class T>
    runtime::Task<T> start(asio::awaitable<T> operation) {
        return runtime::spawn(clock_.mainExecutor(), std::move(operation));
    }
    template <class T>
    T finish(const runtime::Task<T>& task,
             std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        if (!clock_.runUntil([&] { return task.isFinished(); }, limit)) {
            throw std::runtime_error("the operation did not finish");
        }
        if (auto error = task.error()) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            return task.takeValue();
        }
    }
    // The SDKError code that `action` throws, or none when it throws nothing or something else.
    static std::optional<common::SDKErrorCode> sdkErrorOf(const std::function<void()>& action);

    // Waits for `condition` (real time), running the main loop.
    bool waitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
    // Advances virtual time by `step` until `condition` holds, at most `steps` times.
    bool advanceUntil(const std::function<bool()>& condition, runtime::Duration step, int steps);

    void connect();
    // Makes the client dial the console's LAN port with its LAN credential.
    void useLan(std::optional<common::LANUserToken> credential = common::LANUserToken{kLanUser, kLanToken});

    std::filesystem::path served() const { return xdg_.root() / "served"; }
    void writeServed(const std::string& relativePath, const std::string& content) const;
    static std::string idOf(const std::string& relativePath);
    std::filesystem::path transferDir() const;
    // The sim's recorded requests whose target begins with `prefix`.
    std::vector<tools::SimRecordedRequest> requestsTo(const std::string& prefix) const;

    std::vector<std::string> reconnects() const;
    std::vector<std::string> lanUnauthorized() const;
    std::vector<std::string> uploadsSucceeded() const;
    std::vector<std::pair<std::string, std::optional<std::string>>> quotaRefusals() const;
    std::vector<SeenEvent> events() const;

    std::filesystem::path caFile_;
    std::unique_ptr<tools::ConsoleSimServer> sim_;
    std::shared_ptr<common::ConsoleClient> client_;

  private:
    void installHooks();

    mutable std::mutex mutex_;
    std::vector<std::string> reconnects_;
    std::vector<std::string> lanUnauthorized_;
    std::vector<std::string> uploadsSucceeded_;
    std::vector<std::pair<std::string, std::optional<std::string>>> quotaRefusals_;
    std::vector<SeenEvent> events_;
};

}  // namespace quarn::testing
