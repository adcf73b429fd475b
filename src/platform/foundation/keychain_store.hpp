#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::platform {

class Folders;

// The keychain group's file exists but cannot be trusted or read: unreadable, not JSON, not a regular file,
// a symbolic link, owned by another user, writable by others, or too large. The message names the file and
// the reason, never the contents.
class KeychainReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writing the keychain group's file failed; nothing was changed.
class KeychainWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The shared keychain of one keychain group: the JSON file <keychain dir>/<group>.json, in a 0700 folder,
// mode 0600. The store knows nothing of what the items mean. Contents are never logged and never put into
// an error message. Each call reads or writes the file afresh; safe from any thread.
class KeychainStore {
  public:
    // Throws std::invalid_argument when `group` is not a single plain file name.
    KeychainStore(const Folders& folders, std::string_view group);

    const std::filesystem::path& file() const { return file_; }

    // Nothing when the group has no file (no items); the items otherwise. Throws KeychainReadError when the
    // file exists but cannot be read or is not JSON: a damaged keychain never reads as an empty one.
    std::optional<nlohmann::json> read() const;

    // Replaces the file atomically (a 0600 temporary file, synced, then renamed over it), creating the
    // folder when missing. Throws KeychainWriteError (or FolderError for the folder).
    void write(const nlohmann::json& items) const;

  private:
    std::filesystem::path directory_;
    std::filesystem::path file_;
};

}  // namespace quarn::platform
