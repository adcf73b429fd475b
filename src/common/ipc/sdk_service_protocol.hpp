/*
 * Declares the typed requests that both ends of the connection share. SDKServiceRemoteProxy
 * implements them on the sending side by packing the arguments into wire values, and
 * SDKServiceExport unpacks those values and calls an implementation on the receiving side. The
 * methods return nothing; each answer comes through the reply passed as the last parameter.
 * Parameter order is also wire order, so changing a signature means changing both adapters and the
 * declaration in XPCInterfaceFactory.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/xpc/xpc_error.hpp"
#include "runtime/unique_function.hpp"

namespace quarn::common {

// The requests an extension sends to the application over its connection, in the order they are declared
// on the wire. Every request ends with a reply block that the receiver calls exactly once, now or later and
// from any thread, on success and on failure alike. Optional texts may arrive as none; an empty text is a
// value.
class SDKServiceProtocol {
  public:
    using Bytes = platform::xpc::XPCBytes;
    using Error = platform::xpc::XPCError;
    using ErrorReply = runtime::UniqueFunction<void(std::optional<Error> error)>;
    using StateReply = runtime::UniqueFunction<void(std::int32_t state)>;
    using JsonReply = runtime::UniqueFunction<void(std::optional<Bytes> json, std::optional<Error> error)>;
    using ContentReply = runtime::UniqueFunction<void(std::optional<Bytes> json, std::optional<Bytes> content,
                                                      std::optional<Error> error)>;
    using BoolReply = runtime::UniqueFunction<void(bool answer)>;

    // Virtual so that an implementation can be destroyed through a pointer to this interface.
    virtual ~SDKServiceProtocol() = default;

    virtual void connect(std::string consoleId, std::string token, ErrorReply reply) = 0;
    virtual void disconnect(std::string consoleId, ErrorReply reply) = 0;
    virtual void getConnectionState(std::string consoleId, StateReply reply) = 0;
    virtual void getSyncRank(std::string consoleId, JsonReply reply) = 0;
    virtual void getRootChildren(std::string consoleId, JsonReply reply) = 0;
    // Both adapters pass limit on unchanged, zero and negative values included, so the
    // implementation decides what those mean.
    virtual void enumerateChanges(std::string consoleId, std::string anchor, std::int32_t limit,
                                  JsonReply reply) = 0;
    virtual void enumerateItems(std::string consoleId, std::string fileId, std::int32_t limit,
                                std::optional<std::string> cursor, bool recursive, JsonReply reply) = 0;
    virtual void getItemMetadata(std::string consoleId, std::string fileId, JsonReply reply) = 0;
    virtual void createFolder(std::string consoleId, std::string parentId, std::string name,
                              JsonReply reply) = 0;
    // action travels as a plain number rather than an enum, so an implementation has to be ready
    // for a value it does not know.
    virtual void modifyItem(std::string consoleId, std::string fileId, std::uint32_t action,
                            std::optional<std::string> name, std::optional<std::string> parentId,
                            std::optional<std::string> mtag, JsonReply reply) = 0;
    virtual void deleteItem(std::string consoleId, std::string fileId, std::optional<std::string> ctag,
                            std::optional<std::string> anchor, JsonReply reply) = 0;
    virtual void getThumbnail(std::string consoleId, std::string fileId, ContentReply reply) = 0;
    // The reply has room for JSON and an error but no content slot, unlike that of fetchContent.
    virtual void downloadFile(std::string consoleId, std::string fileId, std::string localPath,
                              std::uint64_t fileSize, std::optional<std::string> ctag,
                              std::string operationId, JsonReply reply) = 0;
    // JSON and content have to fit in one frame together, since SDKServiceExport replaces a larger
    // answer with an error. A caller that wants a lot of data therefore has to ask for it in
    // smaller ranges.
    virtual void fetchContent(std::string consoleId, std::string fileId, std::uint64_t startByte,
                              std::uint64_t endByte, std::optional<std::string> ctag, std::string operationId,
                              ContentReply reply) = 0;
    virtual void uploadFile(std::string consoleId, std::string parentId, std::string name,
                            std::string filePath, std::uint64_t fileSize, std::optional<std::string> ctag,
                            std::optional<std::string> modifyTime, bool ifNotExists, std::string operationId,
                            JsonReply reply) = 0;
    // The boolean is the whole answer; there is no slot for an error that explains a false.
    virtual void cancelTask(std::string consoleId, std::string taskId, BoolReply reply) = 0;
    virtual void showShareLinkWindow(std::string consoleId, std::string fileId, ErrorReply reply) = 0;
    virtual void notifyLowLocalStorage(bool fromFileViewer, ErrorReply reply) = 0;
    virtual void notifyLockedQuarnOpen(std::string fileName, ErrorReply reply) = 0;
};

}  // namespace quarn::common
