/*
 * Declares a QuarnService for use where there is no console to talk to. Its synchronous lookups
 * are answered inline with empty or negative values, while the asynchronous calls return
 * awaitables whose error or value appears only when they are awaited. No call changes what a later
 * one answers: connect() never succeeds, so the lookups stay the same for the life of the object.
 * The handler map is the only data it keeps, under its own mutex.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "common/quarn_service.hpp"

namespace quarn::common {

// The console client of a program that reaches no console: every connection and request fails with
// SDKError(notConnected) (share-link calls with a QuarnError wrapping it), a probe is refused, and the
// calls that never fail answer as for a console that cannot be asked. It holds event handlers and answers
// the lookups as a client without consoles.
class OfflineQuarnService final : public QuarnService {
  public:
    // The handler is kept until it is removed, replaced under the same client id, or destroyed
    // with the service, so whatever it refers to must live that long.
    void addEventHandler(std::string clientId, EventHandler handler) override;
    void removeEventHandler(const std::string& clientId) override;
    // Never completes normally: code after a co_await of it runs only if the error is caught. The
    // token is ignored.
    asio::awaitable<void> connect(std::string consoleId, std::string token) override;
    // Needs no earlier connect() and may be repeated.
    asio::awaitable<void> disconnect(std::string consoleId) override;
    // Stays empty because connect() has no way to add an entry.
    std::map<std::string, std::string> connectedConsoles() override { return {}; }
    // There is never a value, so callers must check before they use the address.
    std::optional<std::string> currentLanDialURL(const std::string&) override { return std::nullopt; }
    // The same 0 for any id, also after a failed connect().
    int getConnectionState(const std::string&) override { return 0; }
    // From here to uploadFile() the requests throw SDKError when awaited. They never yield an
    // SDKHTTPResponse, so code that looks only at success or errorCode does not notice the
    // failure.
    asio::awaitable<SDKHTTPResponse> getSyncRank(std::string consoleId) override;
    asio::awaitable<SDKHTTPResponse> getRootChildren(std::string consoleId) override;
    asio::awaitable<SDKHTTPResponse> getServiceSettings(std::string consoleId,
                                                        std::string serviceName) override;
    // Fails at once instead of waiting for waitSeconds, so a loop that polls for changes needs a
    // delay of its own after an error or it spins.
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
    // The range is not checked: a reversed one, say startByte 10 and endByte 5, fails with the
    // same SDKError as a valid one.
    asio::awaitable<SDKHTTPResponse> fetchContent(std::string consoleId, std::string fileId,
                                                  std::uint64_t startByte, std::uint64_t endByte,
                                                  std::optional<std::string> ctag,
                                                  std::string operationId) override;
    asio::awaitable<SDKHTTPResponse> uploadFile(std::string consoleId, std::string parentId, std::string name,
                                                std::string filePath, std::uint64_t fileSize,
                                                std::optional<std::string> ctag,
                                                std::optional<std::string> modifyTime, bool ifNotExists,
                                                std::string operationId, ProgressHandler progress) override;
    // False for any task, since no request gets far enough to be cancelled.
    bool cancelTask(const std::string&, const std::string&) override { return false; }
    void cancelAllInFlightRequests(const std::string&) override {}
    asio::awaitable<LANUserToken> enableLan(std::string consoleId, std::string baseURL) override;
    asio::awaitable<void> disableLan(std::string consoleId) override;
    // The base URL is not contacted; any address gives LanProbeOutcome::refused.
    asio::awaitable<std::uint8_t> probe(std::string consoleId, std::string baseURL) override;
    // False whatever the time span, as no download receives a byte.
    bool hadDownloadBytes(const std::string&, std::chrono::duration<double>) override { return false; }
    asio::awaitable<QuarnQuotaResult> getQuota(std::string consoleId) override;
    // The outer optional has no value here, so callers must test it before they walk the vector.
    asio::awaitable<std::optional<std::vector<StoragePoolInfo>>> getStoragePools(
        std::string consoleId) override;
    // Throws when awaited, unlike getQuota() and getStoragePools(), which complete normally.
    asio::awaitable<SDKHTTPResponse> getStorage(std::string consoleId) override;
    // The share-link calls throw QuarnError, which does not derive from SDKError, so a catch for
    // SDKError alone misses them.
    asio::awaitable<SDKHTTPResponse> getShareLinkInfo(std::string consoleId) override;
    asio::awaitable<SDKHTTPResponse> getFileShareLinks(std::string consoleId, std::string fileId) override;
    asio::awaitable<SDKHTTPResponse> createShareLink(std::string consoleId, std::string fileId,
                                                     std::int32_t shareKind,
                                                     QuarnShareLinkParams params) override;
    asio::awaitable<SDKHTTPResponse> updateShareLink(std::string consoleId, std::string linkId,
                                                     QuarnShareLinkParams params) override;
    asio::awaitable<SDKHTTPResponse> deleteShareLink(std::string consoleId, std::string linkId) override;

  private:
    // Guards handlers_, so that handlers can be added and removed from different threads. It is
    // not recursive: code that holds it must not call either method.
    std::mutex mutex_;
    // Keyed by client id; any access, reads included, needs mutex_.
    std::map<std::string, EventHandler> handlers_;
};

}  // namespace quarn::common
