#pragma once

#include <memory>

#include "common/ipc/sdk_service_protocol.hpp"
#include "platform/xpc/xpc_connection.hpp"
#include "platform/xpc/xpc_remote_proxy.hpp"

namespace quarn::common {

// SDKServiceProtocol over a connection: each request is sent as a call of its selector with its arguments
// unchanged, and the reply values come back through the typed reply block, on the connection's strand.
// When a request fails (not sent, the connection ended, the receiver dropped its reply), the proxy's error
// handler runs and the reply block is released without being called, as on the platform it stands in for.
class SDKServiceRemoteProxy final : public SDKServiceProtocol {
  public:
    explicit SDKServiceRemoteProxy(platform::xpc::XPCRemoteProxy proxy);

    // A proxy over `connection` when its remote interface is the service interface; null otherwise.
    static std::unique_ptr<SDKServiceRemoteProxy> forConnection(
        platform::xpc::XPCConnection& connection, platform::xpc::XPCRemoteProxy::ErrorHandler errorHandler);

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

  private:
    platform::xpc::XPCRemoteProxy proxy_;
};

}  // namespace quarn::common
