/*
 * Builds the error objects that the File Provider code answers with, pairing an error domain with
 * an integer code and a text. Both factories work alike: they turn the enum value into its number
 * and fill in a standard sentence when the caller gives none.
 */
#include "platform/fileprovider/file_provider_error.hpp"

namespace quarn::platform {
namespace {

// The switch names each enumerator and has no default, so a compiler can warn when a new one lacks
// a sentence. The text after it serves a number cast to the enum without being listed: -1 gives
// "The operation could not be completed. (NSFileProviderErrorDomain error -1.)".
std::string standardDescription(FileProviderErrorCode code) {
    switch (code) {
        case FileProviderErrorCode::notAuthenticated:
            return "The user is not authenticated.";
        case FileProviderErrorCode::pageExpired:
            return "The page of the enumeration has expired.";
        case FileProviderErrorCode::insufficientQuota:
            return "There is not enough quota left on the server.";
        case FileProviderErrorCode::serverUnreachable:
            return "The server cannot be reached.";
        case FileProviderErrorCode::noSuchItem:
            return "The item does not exist.";
        case FileProviderErrorCode::noSuchDomain:
            return "The domain is not registered.";
    }
    return "The operation could not be completed. (" + std::string(kFileProviderErrorDomain) + " error " +
           std::to_string(static_cast<int>(code)) + ".)";
}

std::string standardDescription(CocoaErrorCode code) {
    switch (code) {
        case CocoaErrorCode::fileNoSuchFile:
            return "The file does not exist.";
        case CocoaErrorCode::fileWriteUnknown:
            return "The file could not be written.";
        case CocoaErrorCode::fileWriteInvalidFileName:
            return "The name is not valid.";
        case CocoaErrorCode::fileWriteFileExists:
            return "The item already exists.";
        case CocoaErrorCode::featureUnsupported:
            return "The feature is not supported.";
        case CocoaErrorCode::xpcConnectionInvalid:
            return "The connection to the service is not valid.";
    }
    return "The operation could not be completed. (" + std::string(kCocoaErrorDomain) + " error " +
           std::to_string(static_cast<int>(code)) + ".)";
}

}  // namespace

std::string FileProviderError::fullDescription() const {
    // For noSuchItem with its standard text: Error Domain=NSFileProviderErrorDomain Code=-1005
    // "The item does not exist."
    return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + what() + "\"";
}

// An empty description means "use the standard one", so an error made here or by makeCocoaError()
// never has an empty what().
FileProviderError makeFileProviderError(FileProviderErrorCode code, const std::string& description) {
    return FileProviderError(std::string(kFileProviderErrorDomain), static_cast<int>(code),
                             description.empty() ? standardDescription(code) : description);
}

FileProviderError makeCocoaError(CocoaErrorCode code, const std::string& description) {
    return FileProviderError(std::string(kCocoaErrorDomain), static_cast<int>(code),
                             description.empty() ? standardDescription(code) : description);
}

}  // namespace quarn::platform
