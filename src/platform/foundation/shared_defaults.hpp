#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/private_file.hpp"

namespace quarn::platform {

class Folders;

// The defaults of one app group, shared by the programs in it: a JSON object in
// <group dir>/defaults.json, one member per key.
//
// Reads take the file afresh each time (another program may have changed it), without a lock: writes
// replace the file atomically, so a reader sees the old or the new object, never a mix. A missing file
// holds no values. A damaged file (not JSON, not an object, too large, not a regular file of ours) is kept
// aside by the first reader or writer that finds it, under the lock below (defaults.json.corrupt, numbered
// as keepDamagedFileAside does), with one logged error, and the values start from the defaults (none). A
// file that cannot be moved aside stays as it is: it reads as no values, with a logged error, and every
// change fails, so its bytes are never written over. A file that cannot be read for a passing reason (out of
// descriptors, say) is neither damaged nor empty: it stays as it is, reads as no values with a logged error
// (snapshot() tells it apart), and every change fails with a logged error, since writing the one key would
// drop every other value of the group.
//
// Every change takes an exclusive flock on <group dir>/defaults.lock, reads the file again under it,
// changes only its own key and writes the result to a temporary file that is renamed over the old one, so
// concurrent writers in any process keep each other's keys.
//
// Safe from any thread.
class SharedDefaults {
  public:
    // Reads the file as readPrivateFile() does; a test gives one that fails as the system may.
    using FileReader =
        std::function<std::optional<std::string>(const std::filesystem::path&, const PrivateFileRules&)>;

    // The values as read now, for a caller that must tell a file that cannot be read from one without values.
    struct Snapshot {
        // Empty when the file is missing, damaged or cannot be read.
        nlohmann::json::object_t values;
        // Why the file cannot be read for a passing reason, "'<file>' cannot be read (<reason>)", for the
        // caller's own error line (none is logged for it here).
        std::optional<std::string> unreadable;
    };

    // Throws FolderError when `group` is not a plain group name.
    SharedDefaults(const Folders& folders, std::string_view group, FileReader reader = readPrivateFile);

    const std::filesystem::path& file() const { return file_; }

    std::optional<nlohmann::json> value(std::string_view key) const;
    // The whole object (empty when missing, damaged or unreadable).
    nlohmann::json::object_t values() const;
    Snapshot snapshot() const;

    // False, with a logged error, when the change could not be stored.
    bool setValue(std::string_view key, nlohmann::json value);
    bool removeValue(std::string_view key);

  private:
    // Applies `change` to the current object under both locks and writes it back; `verb` ("store",
    // "remove") names the change in an error line.
    template <typename Change>
    bool update(std::string_view key, std::string_view verb, Change&& change);

    FileReader reader_;
    std::filesystem::path directory_;
    std::filesystem::path file_;
    std::filesystem::path lockFile_;
    // Serialises this object's writers; the flock serialises them with every other writer.
    mutable std::mutex mutex_;
};

}  // namespace quarn::platform
