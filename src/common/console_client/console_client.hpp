#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/service/quarn_service.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

class ConsoleClientCore;

// Time limits and sizes of the console client. The defaults are the production values; tests shorten or
// switch off what they do not exercise.
struct ConsoleClientOptions {
    // Every request but transfers, from dialling to the last byte; a change-feed long poll gets its wait on
    // top.
    runtime::Duration requestTimeLimit = std::chrono::seconds(30);
    // Downloads and uploads: the longest time without a byte moving.
    runtime::Duration transferIdleLimit = std::chrono::seconds(60);
    // Opening a console's session and event channel.
    runtime::Duration connectTimeLimit = std::chrono::seconds(15);
    // The LAN probe; a console that has not answered by then is reported unanswered.
    runtime::Duration probeTimeLimit = std::chrono::seconds(3);
    // Pings on the event channel; zero sends none.
    runtime::Duration keepAliveInterval = std::chrono::seconds(15);
    // Re-establishing a lost event channel: the first wait, doubled up to the last.
    runtime::Duration firstRetryDelay = std::chrono::seconds(1);
    runtime::Duration maxRetryDelay = std::chrono::seconds(30);
    // The largest answer read into memory (a listing, a thumbnail).
    std::uint64_t maxAnswerBytes = 16ull << 20;
};

// The console client: QuarnService over the console protocol of docs/console-protocol.md, HTTPS (Boost.Beast
// and OpenSSL, certificates always verified against the console CA file setting) with JSON bodies and a
// WebSocket per console for its events.
//
// Each connected console has one session: the token given to connect() (sent only in the Authorization
// header), the route its requests take (LAN HTTP at the URL that lanDialURLProvider gave, with the LAN
// credential, or else the remote relay of the remote relay URL setting) and its event channel. Requests run
// as tasks on the environment's pool, each on its own TLS connection with a time limit, so that cancelling
// one (cancelTask, cancelAllInFlightRequests, disconnect, or the caller's task) closes its connection. Events
// reach the handlers on the client's own event thread; when a console's event channel drops and cannot be
// re-established at once, the client itself reports CONSOLE_OFFLINE, and CONSOLE_ONLINE once it is back.
// onConsoleReconnected follows every successful connect() and every re-established event channel.
// Downloads and uploads use files of the shared transfer area only (see transfer_files.hpp).
// getQuota remembers each console's last good answer and gives it when a later call fails or is cancelled
// (the empty answer before the first good one).
//
// Tokens, LAN credentials and share-link passwords never reach a log line. Destroying the client drops
// every console: channels close and requests in flight are cancelled.
class ConsoleClient final : public QuarnService {
  public:
    static std::shared_ptr<ConsoleClient> create(const platform::Environment& environment,
                                                 ConsoleClientOptions options = {});

    explicit ConsoleClient(std::shared_ptr<ConsoleClientCore> core);
    ~ConsoleClient() override;

    // The thread that calls the event handlers.
    std::thread::id eventThreadId() const;

    void addEventHandler(std::string clientId, EventHandler handler) override;
    void removeEventHandler(const std::string& clientId) override;
    asio::awaitable<void> connect(std::string consoleId, std::string token) override;
    asio::awaitable<void> disconnect(std::string consoleId) override;
    std::map<std::string, std::string> connectedConsoles() override;
    std::optional<std::string> currentLanDialURL(const std::string& consoleId) override;
    int getConnectionState(const std::string& consoleId) override;
    asio::awaitable<SDKHTTPResponse> getSyncRank(std::string consoleId) override;
    asio::awaitable<SDKHTTPResponse> getRootChildren(std::string consoleId) override;
    asio::awaitable<SDKHTTPResponse> getServiceSettings(std::string consoleId,
                                                        std::string serviceName) override;
    asio::awaitable<SDKHTTPResponse> enumerateChanges(std::string consoleId,
                                                      std::optional<std::string> anchor, std::int32_t limit,
                                                      std::int32_t waitSeconds) override;
    asio::awaitable<SDKHTTPResponse> enumerateItems(std::string consoleId, std::string fileId,
                                                    std::int32_t limit, std::optional<std::string> cursor,
                                                    bool recursive) override;
    asio::awaitable<SDKHTTPResponse> getItemMetadata(std::string consoleId, std::string fileId) override;
    asio::awaitable<SDKHTTPResponse> getThumbnail(std::string consoleId, std::string fileId) override;
    asio::awaitable<SDKHTTPResponse> createFolder(std::string consoleId, std::string parentId,
                                                  std::string name) override;
    asio::awaitable<SDKHTTPResponse> modifyItem(std::string consoleId, std::string fileId,
                                                QuarnFileOperation action, std::optional<std::string> name,
                                                std::optional<std::string> parentId,
                                                std::optional<std::string> mtag) override;
    asio::awaitable<SDKHTTPResponse> deleteItem(std::string consoleId, std::string fileId,
                                                std::optional<std::string> ctag,
                                                std::optional<std::string> anchor) override;
    asio::awaitable<SDKHTTPResponse> downloadFile(std::string consoleId, std::string fileId,
                                                  std::string localPath, std::uint64_t fileSize,
                                                  std::optional<std::string> ctag, std::string operationId,
                                                  ProgressHandler progress) override;
    asio::awaitable<SDKHTTPResponse> fetchContent(std::string consoleId, std::string fileId,
                                                  std::uint64_t startByte, std::uint64_t endByte,
                                                  std::optional<std::string> ctag,
                                                  std::string operationId) override;
    asio::awaitable<SDKHTTPResponse> uploadFile(std::string consoleId, std::string parentId, std::string name,
                                                std::string filePath, std::uint64_t fileSize,
                                                std::optional<std::string> ctag,
                                                std::optional<std::string> modifyTime, bool ifNotExists,
                                                std::string operationId, ProgressHandler progress) override;
    bool cancelTask(const std::string& consoleId, const std::string& taskId) override;
    void cancelAllInFlightRequests(const std::string& consoleId) override;
    asio::awaitable<LANUserToken> enableLan(std::string consoleId, std::string baseURL) override;
    asio::awaitable<void> disableLan(std::string consoleId) override;
    asio::awaitable<std::uint8_t> probe(std::string consoleId, std::string baseURL) override;
    bool hadDownloadBytes(const std::string& consoleId, std::chrono::duration<double> within) override;
    asio::awaitable<QuarnQuotaResult> getQuota(std::string consoleId) override;
    asio::awaitable<std::optional<std::vector<StoragePoolInfo>>> getStoragePools(
        std::string consoleId) override;
    asio::awaitable<SDKHTTPResponse> getStorage(std::string consoleId) override;
    asio::awaitable<SDKHTTPResponse> getShareLinkInfo(std::string consoleId) override;
    asio::awaitable<SDKHTTPResponse> getFileShareLinks(std::string consoleId, std::string fileId) override;
    asio::awaitable<SDKHTTPResponse> createShareLink(std::string consoleId, std::string fileId,
                                                     std::int32_t shareKind,
                                                     QuarnShareLinkParams params) override;
    asio::awaitable<SDKHTTPResponse> updateShareLink(std::string consoleId, std::string linkId,
                                                     QuarnShareLinkParams params) override;
    asio::awaitable<SDKHTTPResponse> deleteShareLink(std::string consoleId, std::string linkId) override;

  private:
    std::shared_ptr<ConsoleClientCore> core_;
    // The last quota answer that each console gave: getQuota answers it when the console cannot be asked,
    // so an outage neither clears banners nor looks like a recovery.
    std::mutex quotaMutex_;
    std::map<std::string, QuarnQuotaResult> lastGoodQuota_;
};

// The application's console client, made the way main() wants it (production options).
std::shared_ptr<QuarnService> makeConsoleClient(const platform::Environment& environment);

}  // namespace quarn::common
