#pragma once

#include <string_view>

#include "platform/xpc/xpc_interface.hpp"

namespace quarn::common {

// The selectors of SDKServiceProtocol as they cross a connection, in declaration order.
namespace service_selectors {
inline constexpr std::string_view connect = "connectWithConsoleId:token:reply:";
inline constexpr std::string_view disconnect = "disconnectWithConsoleId:reply:";
inline constexpr std::string_view getConnectionState = "getConnectionStateWithConsoleId:reply:";
inline constexpr std::string_view getSyncRank = "getSyncRankWithConsoleId:reply:";
inline constexpr std::string_view getRootChildren = "getRootChildrenWithConsoleId:reply:";
inline constexpr std::string_view enumerateChanges = "enumerateChangesWithConsoleId:anchor:limit:reply:";
inline constexpr std::string_view enumerateItems =
    "enumerateItemsWithConsoleId:fileId:limit:cursor:recursive:reply:";
inline constexpr std::string_view getItemMetadata = "getItemMetadataWithConsoleId:fileId:reply:";
inline constexpr std::string_view createFolder = "createFolderWithConsoleId:parentId:name:reply:";
inline constexpr std::string_view modifyItem =
    "modifyItemWithConsoleId:fileId:action:name:parentId:mtag:reply:";
inline constexpr std::string_view deleteItem = "deleteItemWithConsoleId:fileId:ctag:anchor:reply:";
inline constexpr std::string_view getThumbnail = "getThumbnailWithConsoleId:fileId:reply:";
inline constexpr std::string_view downloadFile =
    "downloadFileWithConsoleId:fileId:localPath:fileSize:ctag:operationId:reply:";
inline constexpr std::string_view fetchContent =
    "fetchContentWithConsoleId:fileId:startByte:endByte:ctag:operationId:reply:";
inline constexpr std::string_view uploadFile =
    "uploadFileWithConsoleId:parentId:name:filePath:fileSize:ctag:modifyTime:ifNotExists:operationId:reply:";
inline constexpr std::string_view cancelTask = "cancelTaskWithConsoleId:taskId:reply:";
inline constexpr std::string_view showShareLinkWindow = "showShareLinkWindowWithConsoleId:fileId:reply:";
inline constexpr std::string_view notifyLowLocalStorage = "notifyLowLocalStorageFromFileViewer:reply:";
inline constexpr std::string_view notifyLockedQuarnOpen = "notifyLockedQuarnOpenWithFileName:reply:";
}  // namespace service_selectors

// The selectors of SDKClientProtocol as they cross a connection, in declaration order.
namespace client_selectors {
inline constexpr std::string_view progressDidUpdate = "progressDidUpdateWithOperationId:current:total:";
inline constexpr std::string_view quarnNotificationDidOccur =
    "quarnNotificationDidOccurWithConsoleId:messageType:eventType:payloadJson:";
inline constexpr std::string_view ping = "pingWithReply:";
inline constexpr std::string_view cancelAllInFlightRequests = "cancelAllInFlightRequestsWithReply:";
}  // namespace client_selectors

// The wire interfaces of the two protocols between the application and an extension: the service interface
// is what the application exports and the extension calls; the client interface the reverse. Each lists
// its selectors in declaration order with their argument types (optional texts may be nil) and reply types
// (the JSON, content and error slots of a reply may be nil; a state, a boolean and a ping answer may not).
class XPCInterfaceFactory {
  public:
    static platform::xpc::XPCInterface serviceInterface();
    static platform::xpc::XPCInterface clientInterface();
};

}  // namespace quarn::common
