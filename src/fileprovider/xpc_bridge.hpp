#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/ipc/sdk_http_response.hpp"
#include "common/ipc/sdk_service_protocol.hpp"
#include "common/monitors/folder_enumeration_monitor.hpp"
#include "common/sync/shared_transfer_paths.hpp"
#include "platform/xpc/xpc_current_connection.hpp"
#include "runtime/asio.hpp"
#include "runtime/pool.hpp"
#include "runtime/task.hpp"
#include "runtime/unique_function.hpp"

namespace quarn::common {
class QuarnService;
}

namespace quarn::platform {
struct Environment;
}

namespace quarn::runtime {
class MainLoop;
}

namespace quarn {

class XPCBridgeHost;

// The object the application exports on every extension connection: it answers each request of an
// extension through the one console client and replies in the JSON forms of SDKHTTPResponse.
//
// Bound to no thread. Every request method returns at once and calls its reply block exactly once: requests
// 3 (connection state) and 16 (cancel) before they return, the three hand-offs to the application (share
// link, low storage, locked quarn) at once, and every other request from a task of its own on the request
// pool. Downloads, uploads and ranged reads with an operation id run as tracked transfers, which can be
// cancelled one by one or all together when the connection that asked for them drops.
//
// Paths named by an extension (a download's localPath, an upload's filePath) are accepted only inside the
// shared transfer area; any other is refused with the general-failure error before anything is tracked or
// asked of the console client. A staged upload is removed, after the console accepted it, only when it is a
// regular file reached inside the area without following a symbolic link.
//
// Owned by a shared_ptr (create()): request tasks hold the bridge strongly until they reply, tracked
// transfers weakly (one that starts after the bridge is gone replies "Service deallocated").
class XPCBridge final : public common::SDKServiceProtocol, public std::enable_shared_from_this<XPCBridge> {
    struct Passkey {};

  public:
    using XPCConnectionId = platform::xpc::XPCConnectionId;
    // One console request: makes the call to await. Called once, inside the request's task.
    using ResponseOperation = runtime::UniqueFunction<asio::awaitable<common::SDKHTTPResponse>()>;

    // Request tasks on the environment's pool, hand-offs on its main loop, the monitor on its timers and the
    // environment's shared transfer area.
    static std::shared_ptr<XPCBridge> create(std::shared_ptr<common::QuarnService> service,
                                             const platform::Environment& environment);
    // The same with each piece given: request tasks on `requestExecutor` (a pool context with a bound timer
    // service), hand-offs on `mainLoop`, the monitor on the main loop's timers.
    static std::shared_ptr<XPCBridge> create(std::shared_ptr<common::QuarnService> service,
                                             runtime::PoolExecutor requestExecutor,
                                             runtime::MainLoop& mainLoop,
                                             common::SharedTransferPaths transferPaths);

    XPCBridge(Passkey, std::shared_ptr<common::QuarnService> service, runtime::PoolExecutor requestExecutor,
              runtime::MainLoop& mainLoop, common::SharedTransferPaths transferPaths);
    ~XPCBridge() override;
    XPCBridge(const XPCBridge&) = delete;
    XPCBridge& operator=(const XPCBridge&) = delete;

    // The manager that owns the bridge; set once, right after the bridge is made, before any request.
    void setConnectionManager(std::weak_ptr<XPCBridgeHost> manager);
    // Watches the folder listings of request 7 (showAfter 10 s, idleTimeout 15 s).
    common::FolderEnumerationMonitor& folderEnumerationMonitor() { return folderEnumeration; }

    // SDKServiceProtocol
    void connect(std::string consoleId, std::string token, ErrorReply reply) override;
    void disconnect(std::string consoleId, ErrorReply reply) override;
    void getConnectionState(std::string consoleId, StateReply reply) override;
    void getSyncRank(std::string consoleId, JsonReply reply) override;
    void getRootChildren(std::string consoleId, JsonReply reply) override;
    void enumerateChanges(std::string consoleId, std::string anchor, std::int32_t limit,
                          JsonReply reply) override;
    void enumerateItems(std::string consoleId, std::string fileId, std::int32_t limit,
                        std::optional<std::string> cursor, bool recursive, JsonReply reply) override;
    void getItemMetadata(std::string consoleId, std::string fileId, JsonReply reply) override;
    void createFolder(std::string consoleId, std::string parentId, std::string name,
                      JsonReply reply) override;
    void modifyItem(std::string consoleId, std::string fileId, std::uint32_t action,
                    std::optional<std::string> name, std::optional<std::string> parentId,
                    std::optional<std::string> mtag, JsonReply reply) override;
    void deleteItem(std::string consoleId, std::string fileId, std::optional<std::string> ctag,
                    std::optional<std::string> anchor, JsonReply reply) override;
    void getThumbnail(std::string consoleId, std::string fileId, ContentReply reply) override;
    void downloadFile(std::string consoleId, std::string fileId, std::string localPath,
                      std::uint64_t fileSize, std::optional<std::string> ctag, std::string operationId,
                      JsonReply reply) override;
    void fetchContent(std::string consoleId, std::string fileId, std::uint64_t startByte,
                      std::uint64_t endByte, std::optional<std::string> ctag, std::string operationId,
                      ContentReply reply) override;
    void uploadFile(std::string consoleId, std::string parentId, std::string name, std::string filePath,
                    std::uint64_t fileSize, std::optional<std::string> ctag,
                    std::optional<std::string> modifyTime, bool ifNotExists, std::string operationId,
                    JsonReply reply) override;
    void cancelTask(std::string consoleId, std::string taskId, BoolReply reply) override;
    void showShareLinkWindow(std::string consoleId, std::string fileId, ErrorReply reply) override;
    void notifyLowLocalStorage(bool fromFileViewer, ErrorReply reply) override;
    void notifyLockedQuarnOpen(std::string fileName, ErrorReply reply) override;

    // Starts a task (holding the bridge) that awaits `operation` and replies in the full form: the response's
    // JSON, or the general-failure error with the description of what the call threw or why encoding failed.
    void runAndReply(ResponseOperation operation, JsonReply reply);
    // The same in the content form: the JSON of the response's content copy and its raw data.
    void runAndReplyWithContent(ResponseOperation operation, ContentReply reply);

    // Transfer tracking. trackTransfer registers `operation` (which replies itself) under the operation id
    // and starts it as a task; the task removes its own entries when the operation ends. An id already in
    // use is taken over by the new transfer; the earlier one runs on untracked and, when it ends, leaves the
    // new one's entries alone.
    void trackTransfer(std::string operationId, std::string consoleId,
                       std::optional<XPCConnectionId> connection, asio::awaitable<void> operation);
    // Cancels the tracked transfer with that id; false when there is none.
    bool cancelTransfer(const std::string& operationId);
    // Cancels every transfer that the connection started, here and in the console client.
    void cancelOrphanedTransfers(XPCConnectionId connection);
    // A transfer's progress, passed to the manager's broadcast while there is a manager.
    void forwardProgress(const std::string& operationId, std::uint64_t current, std::uint64_t total);

    // What the transfer tables hold for an operation id: whether a task is registered, the connection that
    // started it and its console. None when the id is in no table.
    struct TrackedTransfer {
        bool hasTask = false;
        std::optional<XPCConnectionId> connection;
        std::optional<std::string> consoleId;

        bool operator==(const TrackedTransfer&) const = default;
    };
    std::optional<TrackedTransfer> trackedTransfer(const std::string& operationId) const;
    // The number of operation ids in any of the tables.
    std::size_t trackedTransferCount() const;

  private:
    // The request tasks, defined beside the requests.
    struct Tasks;
    friend struct Tasks;

    // The clean-up of a tracked transfer's task: removes the id's entries unless another task owns them.
    void transferEnded(const std::string& operationId, std::uint64_t taskId);
    // Refuses (and logs) a path named by an extension that lies outside the shared transfer area.
    bool isInTransferArea(const std::string& path, const char* request, const char* argument,
                          const std::string& consoleId) const;

    // A console entry of the transfer tables, with the task it belongs to, so that the clean-up of a task
    // whose id was taken over leaves the new transfer's entry alone.
    struct TransferConsole {
        std::string consoleId;
        std::uint64_t taskId = 0;
    };

    const std::shared_ptr<common::QuarnService> service;
    std::atomic<std::weak_ptr<XPCBridgeHost>> connectionManager;
    common::FolderEnumerationMonitor folderEnumeration;
    mutable std::mutex transferLock;
    std::map<std::string, runtime::TaskHandle> transferTasks;
    std::map<std::string, XPCConnectionId> transferConnections;
    std::map<std::string, TransferConsole> transferConsoles;

    const runtime::PoolExecutor requestExecutor;
    runtime::MainLoop& mainLoop;
    const common::SharedTransferPaths transferPaths;
};

}  // namespace quarn
