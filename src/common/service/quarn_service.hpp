#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/ipc/sdk_http_response.hpp"
#include "common/service/quarn_share_link.hpp"
#include "common/service/quarn_types.hpp"
#include "common/service/status_types.hpp"
#include "runtime/asio.hpp"

namespace quarn::common {

// The connection-state codes of QuarnService::getConnectionState.
struct ConsoleConnectionState {
    static constexpr int disconnected = 0;  // the client holds no connection to the console
    static constexpr int connecting = 1;    // connect() is under way
    static constexpr int remote = 2;        // connected over the remote transport
    static constexpr int lan = 3;           // connected over LAN HTTP
    static constexpr int offline = 4;       // held, but its event channel is down and being re-established
};

// The outcomes of QuarnService::probe.
struct LanProbeOutcome {
    static constexpr std::uint8_t answered = 0;    // the console answered
    static constexpr std::uint8_t unanswered = 1;  // no answer in time
    static constexpr std::uint8_t refused = 2;     // connection refused or failed, or not an https URL
    static constexpr std::uint8_t untrusted = 3;   // the certificate did not verify
    static constexpr std::uint8_t wrongPeer = 4;   // something answered, but not that console
};

// The console client: the one object through which the application talks to its consoles. The application
// makes one instance and shares it; every member takes the console id first.
//
// Asynchronous members are coroutines that may be awaited from any executor and may throw (SDKError, the
// runtime's CancellationError when their task is cancelled, or other errors). A request the console answered
// gives its SDKHTTPResponse whatever the HTTP status. Coroutine parameters are taken by value so that a
// caller's temporaries may end before the request does. The synchronous members answer at once without
// suspending and are safe from any thread.
class QuarnService {
  public:
    // The console's token, or none when the application has no credential for it.
    using TokenProvider = std::function<std::optional<std::string>(const std::string& consoleId)>;
    // The console's LAN credential, or none.
    using LanCredentialProvider = std::function<std::optional<LANUserToken>(const std::string& consoleId)>;
    // The LAN base URL to dial the console on, or none to reach it over the remote transport only.
    using LanDialURLProvider =
        std::function<asio::awaitable<std::optional<std::string>>(std::string consoleId)>;
    // A report about one console (reconnected, unauthorized over the LAN, upload done).
    using ConsoleHook = std::function<void(const std::string& consoleId)>;
    // A request refused for quota, with the quarn it was refused for when the console named one.
    using QuotaRefusedHook =
        std::function<void(const std::string& consoleId, const std::optional<std::string>& quarnId)>;
    // A console event: message type, event type and the event's JSON payload.
    using EventHandler = std::function<void(const std::string& consoleId, const std::string& messageType,
                                            const std::string& eventType, const std::string& payload)>;
    // Transfer progress: bytes done so far and the total.
    using ProgressHandler = std::function<void(std::uint64_t completed, std::uint64_t total)>;

    QuarnService() = default;
    virtual ~QuarnService();
    QuarnService(const QuarnService&) = delete;
    QuarnService& operator=(const QuarnService&) = delete;

    // Lookups and hooks. The application sets them once, before the first use of the client, and never
    // again; the client only reads them afterwards (hence no lock). An empty one is not called. The client
    // calls the lookups when it needs them and the hooks when the event happens, on its own threads: a hook
    // must hand its work to an executor and return.
    TokenProvider tokenProvider;
    LanCredentialProvider lanCredentialProvider;
    LanDialURLProvider lanDialURLProvider;
    ConsoleHook onConsoleReconnected;
    ConsoleHook onLanUnauthorized;
    ConsoleHook onUploadSucceeded;
    QuotaRefusedHook onQuotaRefused;

    // Registers `handler` for every event of every console held, until removed under the same client id; a
    // second registration under an id replaces the first. Handlers are called on the client's own thread,
    // never on the caller's or the main thread, and never while the client holds a lock of its own.
    virtual void addEventHandler(std::string clientId, EventHandler handler) = 0;
    virtual void removeEventHandler(const std::string& clientId) = 0;

    // On return the client holds a connection to the console, made with `token`; throws when it cannot.
    virtual asio::awaitable<void> connect(std::string consoleId, std::string token) = 0;
    // Drops the console's connection; the empty id drops every console's.
    virtual asio::awaitable<void> disconnect(std::string consoleId) = 0;
    // The consoles held, each with the token in use.
    virtual std::map<std::string, std::string> connectedConsoles() = 0;
    // The LAN base URL the console was dialled on, or none (remote transport, or not connected).
    virtual std::optional<std::string> currentLanDialURL(const std::string& consoleId) = 0;
    // The client's connection-state code for the console: one of ConsoleConnectionState.
    virtual int getConnectionState(const std::string& consoleId) = 0;

    // Requests. Optional texts may be none; limits are 32-bit; sizes and offsets unsigned 64-bit.
    virtual asio::awaitable<SDKHTTPResponse> getSyncRank(std::string consoleId) = 0;
    virtual asio::awaitable<SDKHTTPResponse> getRootChildren(std::string consoleId) = 0;
    virtual asio::awaitable<SDKHTTPResponse> getServiceSettings(std::string consoleId,
                                                                std::string serviceName) = 0;
    virtual asio::awaitable<SDKHTTPResponse> enumerateChanges(std::string consoleId,
                                                              std::optional<std::string> anchor,
                                                              std::int32_t limit,
                                                              std::int32_t waitSeconds) = 0;
    virtual asio::awaitable<SDKHTTPResponse> enumerateItems(std::string consoleId, std::string fileId,
                                                            std::int32_t limit,
                                                            std::optional<std::string> cursor,
                                                            bool recursive) = 0;
    virtual asio::awaitable<SDKHTTPResponse> getItemMetadata(std::string consoleId, std::string fileId) = 0;
    virtual asio::awaitable<SDKHTTPResponse> getThumbnail(std::string consoleId, std::string fileId) = 0;
    virtual asio::awaitable<SDKHTTPResponse> createFolder(std::string consoleId, std::string parentId,
                                                          std::string name) = 0;
    virtual asio::awaitable<SDKHTTPResponse> modifyItem(std::string consoleId, std::string fileId,
                                                        QuarnFileOperation action,
                                                        std::optional<std::string> name,
                                                        std::optional<std::string> parentId,
                                                        std::optional<std::string> mtag) = 0;
    virtual asio::awaitable<SDKHTTPResponse> deleteItem(std::string consoleId, std::string fileId,
                                                        std::optional<std::string> ctag,
                                                        std::optional<std::string> anchor) = 0;
    virtual asio::awaitable<SDKHTTPResponse> downloadFile(std::string consoleId, std::string fileId,
                                                          std::string localPath, std::uint64_t fileSize,
                                                          std::optional<std::string> ctag,
                                                          std::string operationId,
                                                          ProgressHandler progress) = 0;
    // The bytes from startByte to endByte of the file, in the answer's rawData.
    virtual asio::awaitable<SDKHTTPResponse> fetchContent(std::string consoleId, std::string fileId,
                                                          std::uint64_t startByte, std::uint64_t endByte,
                                                          std::optional<std::string> ctag,
                                                          std::string operationId) = 0;
    virtual asio::awaitable<SDKHTTPResponse> uploadFile(
        std::string consoleId, std::string parentId, std::string name, std::string filePath,
        std::uint64_t fileSize, std::optional<std::string> ctag, std::optional<std::string> modifyTime,
        bool ifNotExists, std::string operationId, ProgressHandler progress) = 0;

    // Cancels the console's request with that task id (SDKHTTPResponse::taskId); true when there was one.
    // A download or upload's task id is its operationId. The cancelled request throws SDKError(cancelled).
    virtual bool cancelTask(const std::string& consoleId, const std::string& taskId) = 0;
    // Cancels every request of the console still in flight.
    virtual void cancelAllInFlightRequests(const std::string& consoleId) = 0;

    // LAN transport. enableLan: on return the client talks to the console over LAN HTTP at `baseURL` (an
    // https URL) with the console's LAN credential from lanCredentialProvider, which it returns; throws, and
    // leaves the transport as it was, when there is no credential, the URL is unusable or the console does
    // not accept the credential there. disableLan: afterwards the client talks to the console over the remote
    // transport; never throws. Both need a connected console (enableLan throws SDKError(notConnected)
    // otherwise; disableLan then does nothing).
    virtual asio::awaitable<LANUserToken> enableLan(std::string consoleId, std::string baseURL) = 0;
    virtual asio::awaitable<void> disableLan(std::string consoleId) = 0;
    // An unauthenticated check that the console answers at `baseURL` (no credential is sent): one of
    // LanProbeOutcome. Never throws; a cancelled probe answers `refused`. Waits at most a few seconds.
    virtual asio::awaitable<std::uint8_t> probe(std::string consoleId, std::string baseURL) = 0;
    // Whether bytes of a download from the console arrived within the last `within`.
    virtual bool hadDownloadBytes(const std::string& consoleId, std::chrono::duration<double> within) = 0;

    // Storage. getQuota and getStoragePools never throw: a console that cannot be asked (or a cancelled
    // call) gives the console's last good quota answer (the empty QuarnQuotaResult before the first one),
    // respectively none. getStorage gives the console's storage answer like the requests above.
    virtual asio::awaitable<QuarnQuotaResult> getQuota(std::string consoleId) = 0;
    virtual asio::awaitable<std::optional<std::vector<StoragePoolInfo>>> getStoragePools(
        std::string consoleId) = 0;
    virtual asio::awaitable<SDKHTTPResponse> getStorage(std::string consoleId) = 0;

    // Share links. Like the requests above, except that a call that gets no answer throws QuarnError (what
    // went wrong wrapped in it). `shareKind` of createShareLink is 0, the only kind this system creates.
    virtual asio::awaitable<SDKHTTPResponse> getShareLinkInfo(std::string consoleId) = 0;
    virtual asio::awaitable<SDKHTTPResponse> getFileShareLinks(std::string consoleId, std::string fileId) = 0;
    virtual asio::awaitable<SDKHTTPResponse> createShareLink(std::string consoleId, std::string fileId,
                                                             std::int32_t shareKind,
                                                             QuarnShareLinkParams params) = 0;
    virtual asio::awaitable<SDKHTTPResponse> updateShareLink(std::string consoleId, std::string linkId,
                                                             QuarnShareLinkParams params) = 0;
    virtual asio::awaitable<SDKHTTPResponse> deleteShareLink(std::string consoleId, std::string linkId) = 0;
};

}  // namespace quarn::common
