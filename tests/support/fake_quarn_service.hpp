#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/ipc/sdk_http_response.hpp"
#include "common/service/quarn_service.hpp"
#include "runtime/asio.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::testing {

// An answer with `status` and a JSON body; success follows the status (2xx).
common::SDKHTTPResponse jsonResponse(int status, std::string body = "{}");

// The service-settings bodies of a console whose on-demand-sync switch is on, and off.
inline const std::string kSwitchOn = R"({"data":{"enable":true}})";
inline const std::string kSwitchOff = R"({"data":{"enable":false}})";

// What one call of a scripted operation does: report the progress steps (downloads and uploads), wait
// `delay` on the runtime's clock, then throw `error` when it is set or else answer `response` (connect and
// disconnect ignore the response). Built as, for example,
//   ScriptedOutcome::answering(jsonResponse(503, "")).after(30s)
//   ScriptedOutcome::failing(common::SDKError(common::SDKErrorCode::notReady, "not ready"))
//
// The operations that answer something else than an SDKHTTPResponse take their answer from the member
// named for them: enableLan the `lanCredential` (when none, the credential of lanCredentialProvider, or
// SDKError(invalidArgument) without one), probe `probeOutcome`, getQuota `quota` and getStoragePools
// `storagePools`. The operations that never fail (disableLan, probe, getQuota, getStoragePools) cannot be
// scripted with an error, and a cancellation ends their delay quietly with the scripted answer (a probe's
// with LanProbeOutcome::refused).
struct ScriptedOutcome {
    common::SDKHTTPResponse response = jsonResponse(200);
    std::exception_ptr error;
    runtime::Duration delay{};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    std::optional<common::LANUserToken> lanCredential;
    std::uint8_t probeOutcome = common::LanProbeOutcome::answered;
    common::QuarnQuotaResult quota;
    std::optional<std::vector<common::StoragePoolInfo>> storagePools;

    static ScriptedOutcome answering(common::SDKHTTPResponse response);
    static ScriptedOutcome enablingLan(common::LANUserToken credential);
    static ScriptedOutcome probing(std::uint8_t outcome);
    static ScriptedOutcome answeringQuota(common::QuarnQuotaResult quota);
    static ScriptedOutcome answeringPools(std::optional<std::vector<common::StoragePoolInfo>> pools);
    template <class E>
    static ScriptedOutcome failing(E error) {
        ScriptedOutcome outcome;
        outcome.error = std::make_exception_ptr(std::move(error));
        return outcome;
    }
    ScriptedOutcome after(runtime::Duration wait) const;
    ScriptedOutcome reporting(std::vector<std::pair<std::uint64_t, std::uint64_t>> steps) const;
};

// One call the fake received. `arguments` is a readable "name=value" list, "<none>" for an absent value.
struct RecordedCall {
    std::string operation;
    std::string consoleId;
    std::string arguments;

    bool operator==(const RecordedCall&) const = default;
};

// A console client for tests. Each asynchronous operation (named as its member: "connect",
// "getRootChildren", "enableLan", "getQuota", "createShareLink", ...) plays scripted outcomes, in order:
// first those scripted for the call's console, then those scripted for any console, then the operation's
// default (200 with "{}", an answered probe, an empty quota and no pools unless set). enableLan makes the
// client report its URL as the console's currentLanDialURL, disableLan takes it away. Delays wait on the
// clock of the calling task's executor, so a test on ManualClockTest advances them, and a cancelled task ends
// them with runtime::CancellationError. Every member call is recorded in call order, including the answer of
// lanDialURLProvider during connect (as operation "lanDialURLProvider", before the connect itself). A delayed
// call is recorded once its delay's timer is armed, so a test that waits for a call may then move the clock
// on past its delay. Thread-safe.
class FakeQuarnService final : public common::QuarnService {
  public:
    FakeQuarnService();
    ~FakeQuarnService() override;

    // Scripting. An unknown operation name throws std::invalid_argument, so that a typo cannot go unnoticed.
    void script(const std::string& operation, ScriptedOutcome outcome);
    void script(const std::string& operation, const std::string& consoleId, ScriptedOutcome outcome);
    void setDefault(const std::string& operation, ScriptedOutcome outcome);
    void setCancelTaskResult(bool found);
    // getConnectionState answers 0 for a console without a scripted state.
    void setConnectionState(const std::string& consoleId, int state);
    // hadDownloadBytes answers false for a console without a scripted answer.
    void setHadDownloadBytes(const std::string& consoleId, bool flowed);

    // Recorded calls.
    std::vector<RecordedCall> calls() const;
    std::vector<RecordedCall> calls(std::string_view operation) const;
    std::size_t callCount(std::string_view operation) const;
    std::size_t callCount(std::string_view operation, std::string_view consoleId) const;
    void clearCalls();

    // Delivers the event to every registered handler, in registration order, on the fake's event thread, and
    // returns once they all ran; an exception thrown by a handler is rethrown here.
    void emitEvent(const std::string& consoleId, const std::string& messageType, const std::string& eventType,
                   const std::string& payload);
    std::thread::id eventThreadId() const;
    std::vector<std::string> eventHandlerIds() const;

    // QuarnService
    void addEventHandler(std::string clientId, EventHandler handler) override;
    void removeEventHandler(const std::string& clientId) override;
    asio::awaitable<void> connect(std::string consoleId, std::string token) override;
    asio::awaitable<void> disconnect(std::string consoleId) override;
    std::map<std::string, std::string> connectedConsoles() override;
    std::optional<std::string> currentLanDialURL(const std::string& consoleId) override;
    int getConnectionState(const std::string& consoleId) override;
    asio::awaitable<common::SDKHTTPResponse> getSyncRank(std::string consoleId) override;
    asio::awaitable<common::SDKHTTPResponse> getRootChildren(std::string consoleId) override;
    asio::awaitable<common::SDKHTTPResponse> getServiceSettings(std::string consoleId,
                                                                std::string serviceName) override;
    asio::awaitable<common::SDKHTTPResponse> enumerateChanges(std::string consoleId,
                                                              std::optional<std::string> anchor,
                                                              std::int32_t limit,
                                                              std::int32_t waitSeconds) override;
    asio::awaitable<common::SDKHTTPResponse> enumerateItems(std::string consoleId, std::string fileId,
                                                            std::int32_t limit,
                                                            std::optional<std::string> cursor,
                                                            bool recursive) override;
    asio::awaitable<common::SDKHTTPResponse> getItemMetadata(std::string consoleId,
                                                             std::string fileId) override;
    asio::awaitable<common::SDKHTTPResponse> getThumbnail(std::string consoleId, std::string fileId) override;
    asio::awaitable<common::SDKHTTPResponse> createFolder(std::string consoleId, std::string parentId,
                                                          std::string name) override;
    asio::awaitable<common::SDKHTTPResponse> modifyItem(std::string consoleId, std::string fileId,
                                                        common::QuarnFileOperation action,
                                                        std::optional<std::string> name,
                                                        std::optional<std::string> parentId,
                                                        std::optional<std::string> mtag) override;
    asio::awaitable<common::SDKHTTPResponse> deleteItem(std::string consoleId, std::string fileId,
                                                        std::optional<std::string> ctag,
                                                        std::optional<std::string> anchor) override;
    asio::awaitable<common::SDKHTTPResponse> downloadFile(std::string consoleId, std::string fileId,
                                                          std::string localPath, std::uint64_t fileSize,
                                                          std::optional<std::string> ctag,
                                                          std::string operationId,
                                                          ProgressHandler progress) override;
    asio::awaitable<common::SDKHTTPResponse> fetchContent(std::string consoleId, std::string fileId,
                                                          std::uint64_t startByte, std::uint64_t endByte,
                                                          std::optional<std::string> ctag,
                                                          std::string operationId) override;
    asio::awaitable<common::SDKHTTPResponse> uploadFile(
        std::string consoleId, std::string parentId, std::string name, std::string filePath,
        std::uint64_t fileSize, std::optional<std::string> ctag, std::optional<std::string> modifyTime,
        bool ifNotExists, std::string operationId, ProgressHandler progress) override;
    bool cancelTask(const std::string& consoleId, const std::string& taskId) override;
    void cancelAllInFlightRequests(const std::string& consoleId) override;
    asio::awaitable<common::LANUserToken> enableLan(std::string consoleId, std::string baseURL) override;
    asio::awaitable<void> disableLan(std::string consoleId) override;
    asio::awaitable<std::uint8_t> probe(std::string consoleId, std::string baseURL) override;
    bool hadDownloadBytes(const std::string& consoleId, std::chrono::duration<double> within) override;
    asio::awaitable<common::QuarnQuotaResult> getQuota(std::string consoleId) override;
    asio::awaitable<std::optional<std::vector<common::StoragePoolInfo>>> getStoragePools(
        std::string consoleId) override;
    asio::awaitable<common::SDKHTTPResponse> getStorage(std::string consoleId) override;
    asio::awaitable<common::SDKHTTPResponse> getShareLinkInfo(std::string consoleId) override;
    asio::awaitable<common::SDKHTTPResponse> getFileShareLinks(std::string consoleId,
                                                               std::string fileId) override;
    asio::awaitable<common::SDKHTTPResponse> createShareLink(std::string consoleId, std::string fileId,
                                                             std::int32_t shareKind,
                                                             common::QuarnShareLinkParams params) override;
    asio::awaitable<common::SDKHTTPResponse> updateShareLink(std::string consoleId, std::string linkId,
                                                             common::QuarnShareLinkParams params) override;
    asio::awaitable<common::SDKHTTPResponse> deleteShareLink(std::string consoleId,
                                                             std::string linkId) override;

  private:
    class EventThread;
    using QueueKey = std::pair<std::string, std::optional<std::string>>;  // operation, console (none = any)

    void record(std::string operation, std::string consoleId, std::string arguments);
    void record(RecordedCall call);
    // Takes the call's outcome: the first scripted for its console, else for any console, else the default.
    ScriptedOutcome take(const std::string& operation, const std::string& consoleId);
    // Records `call` and waits `delay`; false when a cancellation cut the wait short. A delayed call is
    // recorded only once its timer is armed.
    asio::awaitable<bool> recordAndWait(RecordedCall call, runtime::Duration delay);
    // Records `call`, then plays the outcome: progress, delay, then the error or the response.
    asio::awaitable<common::SDKHTTPResponse> play(RecordedCall call, ScriptedOutcome outcome,
                                                  ProgressHandler progress);
    asio::awaitable<common::SDKHTTPResponse> answer(std::string operation, std::string consoleId,
                                                    std::string arguments, ProgressHandler progress = {});

    mutable std::mutex mutex_;
    std::map<QueueKey, std::deque<ScriptedOutcome>> scripted_;
    std::map<std::string, ScriptedOutcome> defaults_;
    std::vector<RecordedCall> calls_;
    std::vector<std::pair<std::string, EventHandler>> handlers_;
    std::map<std::string, std::string> connected_;
    std::map<std::string, std::string> dialURLs_;
    std::map<std::string, int> connectionStates_;
    std::map<std::string, bool> downloadBytesFlowed_;
    bool cancelTaskResult_ = false;
    std::unique_ptr<EventThread> eventThread_;
};

}  // namespace quarn::testing
