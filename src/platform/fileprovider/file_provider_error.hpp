#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::platform {

// The error domains of the File Provider stand-in's answers, as the application compares them.
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view kFileProviderErrorDomain = "NSFileProviderErrorDomain";

// Codes of the Cocoa error domain that the registry answers with.
enum class CocoaErrorCode : int {
    fileNoSuchFile = 4,
    fileWriteUnknown = 512,          // the registry file or a domain folder could not be written
    fileWriteInvalidFileName = 514,  // an identifier or display name that cannot be stored
    fileWriteFileExists = 516,       // the domain is already registered, unchanged
    featureUnsupported = 3328,       // a removal mode the registry does not know
    xpcConnectionInvalid = 4099,     // nothing accepts at the extension's socket
};

// Codes of the File Provider error domain.
enum class FileProviderErrorCode : int {
    notAuthenticated = -1000,
    pageExpired = -1002,
    insufficientQuota = -1003,
    serverUnreachable = -1004,
    noSuchItem = -1005,
    noSuchDomain = -2013,  // the domain is not (or no longer) in the registry
};

// An error answer of the File Provider stand-in: an error domain, an integer code and a description, like a
// Cocoa error object. what() is the localised description.
class FileProviderError : public std::runtime_error {
  public:
    FileProviderError(std::string domain, int code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    std::string localizedDescription() const { return what(); }
    // The complete text: Error Domain=<domain> Code=<code> "<description>".
    std::string fullDescription() const;

    bool is(std::string_view domain, int code) const noexcept { return domain_ == domain && code_ == code; }
    bool is(CocoaErrorCode code) const noexcept { return is(kCocoaErrorDomain, static_cast<int>(code)); }
    bool is(FileProviderErrorCode code) const noexcept {
        return is(kFileProviderErrorDomain, static_cast<int>(code));
    }

  private:
    std::string domain_;
    int code_;
};

// Errors with the standard description of their code, or with the given one when it is not empty.
FileProviderError makeFileProviderError(FileProviderErrorCode code, const std::string& description = {});
FileProviderError makeCocoaError(CocoaErrorCode code, const std::string& description = {});

}  // namespace quarn::platform
