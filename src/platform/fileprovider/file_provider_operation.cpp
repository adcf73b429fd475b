/*
 * Maps an operation to fixed text spelled like its enumerator; FileProviderSystem::begin copies
 * that text into the call record, so changing a spelling here changes the name recorded calls
 * carry.
 */
#include "platform/fileprovider/file_provider_operation.hpp"

namespace quarn::platform {

// The returned view points at a string literal, which lives for the whole program, so a caller may
// keep it without copying.
std::string_view operationName(FileProviderOperation operation) {
    switch (operation) {
        case FileProviderOperation::addDomain:
            return "addDomain";
        case FileProviderOperation::getDomains:
            return "getDomains";
        case FileProviderOperation::removeDomain:
            return "removeDomain";
        case FileProviderOperation::reconnect:
            return "reconnect";
        case FileProviderOperation::disconnect:
            return "disconnect";
        case FileProviderOperation::signalEnumerator:
            return "signalEnumerator";
        case FileProviderOperation::signalErrorResolved:
            return "signalErrorResolved";
        case FileProviderOperation::reimportItems:
            return "reimportItems";
        case FileProviderOperation::userVisibleURL:
            return "userVisibleURL";
        case FileProviderOperation::waitForStabilization:
            return "waitForStabilization";
        case FileProviderOperation::getServiceWithName:
            return "getServiceWithName";
        case FileProviderOperation::getFileProviderConnection:
            return "getFileProviderConnection";
        case FileProviderOperation::enumerateMaterializedItems:
            return "enumerateMaterializedItems";
        case FileProviderOperation::enumeratePendingItems:
            return "enumeratePendingItems";
        case FileProviderOperation::evictItem:
            return "evictItem";
    }
    // Reached only by a value that matches no enumerator, such as the integer 15 cast to the type,
    // since the enumerators run from 0 to 14.
    return "unknown";
}

}  // namespace quarn::platform
