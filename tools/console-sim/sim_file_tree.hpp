#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quarn::tools {

// One file or folder of the served tree.
struct SimItem {
    std::string id;
    std::string name;
    std::string parentId;
    std::string quarnId;  // the top-level folder it lies in (its own id for a top-level item)
    std::string relativePath;
    bool folder = false;
    std::uint64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;

    std::string ctag() const;  // changes with the content (size, modification time)
    std::string mtag() const;  // changes with the content and with the place (name, parent)
    nlohmann::json toJson() const;
};

// The folder tree that the stand-in console serves ("root" is the tree itself).
//
// Ids: an item first seen at a path gets the id made from that path (idFor), so a tree served again gets the
// same ids. An item renamed or moved through moveItem() keeps its id, and so does everything inside a moved
// folder; the ids so carried to other paths are kept in `idsFile` (when one is given), so they outlive a
// restart too. A path whose made id is carried by another item gets a fresh id instead. A change made to the
// folder behind the tree's back (a file renamed in place by another program) is seen as the old item deleted
// and a new one.
//
// Every rescan compares the folder with the last one and adds what changed (a new, changed, renamed or moved
// item as "upsert", a vanished one as "delete") to the change log; anchors are "<run>.<sequence>", so an
// anchor of an earlier run is expired. Symbolic links are neither followed nor served. Thread-safe: rescans
// and moves take turns.
class SimFileTree {
  public:
    enum class AnchorState { valid, malformed, expired };

    struct ChangePage {
        std::vector<nlohmann::json> changes;
        bool hasMore = false;
        std::string anchor;
    };

    // An unreadable `idsFile` counts as empty (the made ids then apply).
    explicit SimFileTree(std::filesystem::path root, std::filesystem::path idsFile = {});

    static std::string idFor(const std::string& relativePath);

    const std::filesystem::path& root() const { return root_; }
    // Scans the folder; true when something changed since the last scan.
    bool rescan();
    std::string anchor() const;
    AnchorState checkAnchor(const std::string& anchor) const;
    // The changes after a valid anchor, at most `limit`.
    ChangePage changesAfter(const std::string& anchor, std::size_t limit) const;

    std::optional<SimItem> item(const std::string& id) const;
    // The item at a path relative to the tree ("" is the root).
    std::optional<SimItem> itemAt(const std::string& relativePath) const;
    // Sorted by name; with `recursive`, every descendant (folders before their contents).
    std::vector<SimItem> children(const std::string& id, bool recursive) const;
    std::filesystem::path pathOf(const SimItem& item) const { return root_ / item.relativePath; }
    // The sizes of the files below each top-level folder, by its id.
    std::map<std::string, std::uint64_t> usageByQuarn() const;

    // Renames or moves the item `id` to `destination` (a path inside the tree that does not exist yet), its
    // id and the ids of everything inside it kept, then rescans. The rename's error when it fails (nothing
    // changed then); std::errc::no_such_file_or_directory when there is no such item.
    std::error_code moveItem(const std::string& id, const std::filesystem::path& destination);

  private:
    struct Found {
        bool folder = false;
        std::uint64_t size = 0;
        std::int64_t modifiedNanoseconds = 0;
    };

    std::uint64_t sequenceOf(const std::string& anchor) const;
    // The items now in the folder. Takes carried_ under scanMutex_, and may add fresh ids to it.
    std::map<std::string, SimItem> scanLocked();
    bool rescanLocked();
    void loadIds();
    void saveIdsLocked() const;

    const std::filesystem::path root_;
    const std::filesystem::path idsFile_;
    const std::string run_;

    std::mutex scanMutex_;  // one rescan or move at a time
    // Paths whose item has an id other than the one made from the path.
    std::map<std::string, std::string> carried_;

    mutable std::mutex mutex_;  // what the readers see
    std::map<std::string, SimItem> items_;
    std::vector<std::pair<std::uint64_t, nlohmann::json>> log_;
    std::uint64_t sequence_ = 0;
};

}  // namespace quarn::tools
