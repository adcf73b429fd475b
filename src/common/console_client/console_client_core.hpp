#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/console_client/console_client.hpp"
#include "common/console_client/console_connection_pool.hpp"
#include "common/console_client/console_event_dispatcher.hpp"
#include "common/console_client/console_request.hpp"
#include "common/console_client/console_route.hpp"
#include "common/console_client/https_exchange.hpp"
#include "common/console_client/request_guard.hpp"
#include "common/sync/shared_transfer_paths.hpp"
#include "runtime/asio.hpp"
#include "runtime/pool.hpp"

namespace quarn::common {

class ConsoleEventChannel;
class ConsoleSession;
class ConsoleTls;

// What one request needs besides its ConsoleRequest.
struct RequestExtras {
    std::string operationId;   // the task id when not empty
    std::string downloadPath;  // a download's target in the transfer area
    std::string uploadPath;    // an upload's file in the transfer area
    QuarnService::ProgressHandler progress;
};

// The working part of ConsoleClient, shared with the tasks and channels it starts (they hold it, so it
// outlives the facade while they wind down). Hooks and lookups are read from the facade, which it holds
// weakly: once the facade is gone no hook is called.
class ConsoleClientCore : public std::enable_shared_from_this<ConsoleClientCore> {
  public:
    ConsoleClientCore(const platform::Environment& environment, ConsoleClientOptions options);
    ~ConsoleClientCore();

    void attach(const std::shared_ptr<ConsoleClient>& owner) { owner_ = owner; }
    // Drops every console; called by the facade's destructor.
    void shutdown();

    ConsoleEventDispatcher& dispatcher() { return dispatcher_; }

    // Sessions.
    asio::awaitable<void> connect(std::string consoleId, std::string token);
    asio::awaitable<void> disconnect(std::string consoleId);
    std::map<std::string, std::string> connectedConsoles() const;
    std::optional<std::string> currentLanDialURL(const std::string& consoleId) const;
    int connectionState(const std::string& consoleId) const;
    bool cancelTask(const std::string& consoleId, const std::string& taskId) const;
    void cancelAll(const std::string& consoleId) const;

    // LAN.
    asio::awaitable<LANUserToken> enableLan(std::string consoleId, std::string baseURL);
    void disableLan(const std::string& consoleId);
    asio::awaitable<std::uint8_t> probe(std::string consoleId, std::string baseURL);
    bool hadDownloadBytes(const std::string& consoleId, runtime::Duration within) const;

    // Sends one request to a connected console and gives its answer; see QuarnService for what is thrown.
    asio::awaitable<SDKHTTPResponse> send(std::string consoleId, ConsoleRequest request,
                                          RequestExtras extras);
    asio::awaitable<SDKHTTPResponse> send(std::string consoleId, ConsoleRequest request);

  private:
    std::shared_ptr<ConsoleSession> findSession(const std::string& consoleId) const;
    std::shared_ptr<ConsoleSession> requireSession(const std::string& consoleId) const;
    std::string newTaskId();

    // Routes.
    ConsoleRoute remoteRoute(const std::string& consoleId, const std::string& token) const;
    asio::awaitable<ConsoleRoute> chooseRoute(std::string consoleId, std::string token);
    static asio::awaitable<std::optional<ConsoleRoute>> redial(std::weak_ptr<ConsoleClientCore> weakCore,
                                                               std::weak_ptr<ConsoleSession> weakSession);

    // Connecting.
    static asio::awaitable<ConsoleRoute> openConsole(std::shared_ptr<ConsoleClientCore> self,
                                                     std::shared_ptr<ConsoleSession> session,
                                                     ConsoleRoute route);
    asio::awaitable<void> openSession(const ConsoleRoute& route);
    static asio::awaitable<void> openSessionTask(std::shared_ptr<ConsoleClientCore> self, ConsoleRoute route);
    std::shared_ptr<ConsoleEventChannel> makeChannel(const std::shared_ptr<ConsoleSession>& session);
    void close(const std::shared_ptr<ConsoleSession>& session, const char* why);

    // Requests.
    static asio::awaitable<SDKHTTPResponse> perform(std::shared_ptr<ConsoleClientCore> self,
                                                    std::shared_ptr<ConsoleSession> session,
                                                    ConsoleRequest request, RequestExtras extras,
                                                    std::string taskId);
    // One exchange on the calling task's executor, within `limit` (from the start of this call): on a kept
    // connection of the slot's route when there is one, else on a new one; an unpooled request (no slot)
    // always on a new one, closed after. `generation` is the slot's, read before `route`.
    asio::awaitable<HttpAnswer> exchangeOn(ConsoleConnectionPool::Slot& slot, std::uint64_t generation,
                                           const ConsoleRoute& route, const ConsoleRequest& request,
                                           TransferIO& transfer, RequestGuard::Mode mode,
                                           runtime::Duration limit);
    static asio::awaitable<HttpAnswer> exchangeTask(std::shared_ptr<ConsoleClientCore> self,
                                                    ConsoleRoute route, ConsoleRequest request,
                                                    runtime::Duration limit);

    // Hooks of the facade, called without any lock held.
    void reportReconnected(const std::string& consoleId) const;
    void reportLanUnauthorized(const std::string& consoleId) const;
    void reportUploadSucceeded(const std::string& consoleId) const;
    void reportQuotaRefused(const std::string& consoleId, const std::optional<std::string>& quarnId) const;
    void emitClientEvent(const std::string& consoleId, const char* messageType);

    runtime::Pool& pool_;
    runtime::TimerService& timers_;
    const ConsoleClientOptions options_;
    const std::string relayUrl_;
    const std::shared_ptr<ConsoleTls> tls_;
    const SharedTransferPaths transferArea_;
    ExchangeLimits limits_;
    std::unique_ptr<ConsoleConnectionPool> connections_;
    std::weak_ptr<ConsoleClient> owner_;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ConsoleSession>> sessions_;
    std::map<std::string, int> connecting_;
    bool shutDown_ = false;
    std::atomic<std::uint64_t> nextTaskId_{1};

    ConsoleEventDispatcher dispatcher_;  // last: its thread goes first
};

}  // namespace quarn::common
