#pragma once

#include <string_view>

namespace quarn::platform {

// The asynchronous calls of the File Provider stand-in, as fault injection and the call records name them.
enum class FileProviderOperation {
    addDomain,
    getDomains,
    removeDomain,
    reconnect,
    disconnect,
    signalEnumerator,
    signalErrorResolved,
    reimportItems,
    userVisibleURL,
    waitForStabilization,
    getServiceWithName,
    getFileProviderConnection,
    enumerateMaterializedItems,  // one page of the materialized items' enumerator
    enumeratePendingItems,       // one page of the pending items' enumerator
    evictItem,
};

// The member's name: "addDomain", "signalEnumerator", ...
std::string_view operationName(FileProviderOperation operation);

}  // namespace quarn::platform
