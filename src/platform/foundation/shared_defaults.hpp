#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace quarn::platform {

class Folders;

// The defaults of one app group, shared by the programs in it: a JSON object in
// <group dir>/defaults.json, one member per key.
//
// Reads take the file afresh each time (another program may have changed it), without a lock: writes
// replace the file atomically, so a reader sees the old or the new object, never a mix. A missing file
// holds no values. A damaged file (not JSON, not an object, too large, not a regular file of ours) is kept
// aside by the first reader or writer that finds it, under the lock below (defaults.json.corrupt, numbered
// as keepDamagedFileAside does, the oldest copy giving way once enough are kept), with one logged error,
// and the values start from the defaults (none). A file that cannot be moved aside stays as it is: it reads
// as no values, with a logged error, and every change fails, so its bytes are never written over. A file
// that cannot be read for a passing reason (out of descriptors, say) reads as no values, with a logged error.
//
// Every change takes an exclusive flock on <group dir>/defaults.lock, reads the file again under it,
// changes only its own key and writes the result to a temporary file that is renamed over the old one, so
// concurrent writers in any process keep each other's keys.
//
// Safe from any thread.
class SharedDefaults {
  public:
    // Throws FolderError when `group` is not a plain group name.
    SharedDefaults(const Folders& folders, std::string_view group);

    const std::filesystem::path& file() const { return file_; }

    std::optional<nlohmann::json> value(std::string_view key) const;
    // The whole object (empty when missing or damaged).
    nlohmann::json::object_t values() const;

    // False, with a logged error, when the change could not be stored.
    bool setValue(std::string_view key, nlohmann::json value);
    bool removeValue(std::string_view key);

  private:
    // Applies `change` to the current object under both locks and writes it back.
    template <typename Change>
    bool update(std::string_view key, Change&& change);

    std::filesystem::path directory_;
    std::filesystem::path file_;
    std::filesystem::path lockFile_;
    // Serialises this object's writers; the flock serialises them with every other writer.
    mutable std::mutex mutex_;
};

}  // namespace quarn::platform
