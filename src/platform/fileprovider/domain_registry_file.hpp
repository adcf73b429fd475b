#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider/file_provider_domain.hpp"

namespace quarn::platform {

// One entry of the registry: the domain and the name of its root folder under the domains folder.
struct RegisteredDomain {
    FileProviderDomain domain;
    std::string folderName;

    bool operator==(const RegisteredDomain&) const = default;
};

// What the registry can store: an identifier is valid UTF-8 of 1 to kMaxIdentifierBytes bytes without
// control characters; a display name is valid UTF-8 of at most kMaxDisplayNameBytes bytes (any character;
// its folder name is made safe separately).
inline constexpr std::size_t kMaxIdentifierBytes = 1024;
inline constexpr std::size_t kMaxDisplayNameBytes = 4096;
bool isStorableIdentifier(std::string_view identifier);
bool isStorableDisplayName(std::string_view displayName);

// The bytes of a registry file could not be used; what() says why, never quoting them.
class RegistryFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The registry's text form: {"version": 1, "domains": [{"identifier", "displayName", "folderName"}, ...]}
// in registration order. decode checks everything a later step relies on: each identifier and display name
// storable, each folder name safe, no identifier and no folder name twice; unknown members are ignored.
std::string encodeRegistry(const std::vector<RegisteredDomain>& domains);
std::vector<RegisteredDomain> decodeRegistry(std::string_view bytes);  // throws RegistryFormatError

// The registry file <state dir>/fileprovider/domains.json, mode 0600 in a 0700 folder, replaced atomically.
//
// A file that cannot be trusted or decoded (not a regular file of ours, writable by others, too large, not
// the registry's form) is logged, renamed to domains.json.corrupt (or .corrupt.2, .corrupt.3, ..., numbered
// as keepDamagedFileAside does), and read as an empty registry. When it cannot be moved aside (or cannot be
// read at all), every later save fails, so that the only copy is never overwritten. Not thread-safe: the
// registry serialises its calls.
class DomainRegistryFile {
  public:
    explicit DomainRegistryFile(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // The stored entries; none for a missing (or damaged) file.
    std::vector<RegisteredDomain> load();

    // Replaces the file with `domains`. Throws FileProviderError (Cocoa error fileWriteUnknown) when the
    // folder or the file cannot be written, or while a damaged file is still in the way.
    void save(const std::vector<RegisteredDomain>& domains);

  private:
    void keepAside(const std::string& problem);

    std::filesystem::path file_;
    bool blocked_ = false;
};

}  // namespace quarn::platform
