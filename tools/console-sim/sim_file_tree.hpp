#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sim_change_signal.hpp"
#include "sim_folder_watch.hpp"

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

// The folder tree that the stand-in console serves ("root" is the tree itself), as an index kept current.
//
// Ids: an item first seen at a path gets the id made from that path (idFor), so a tree served again gets the
// same ids. An item renamed or moved through moveItem() keeps its id, and so does everything inside a moved
// folder; the ids so carried to other paths are kept in `idsFile` (when one is given), so they outlive a
// restart too. A path whose made id is carried by another item gets a fresh id instead. A change made to the
// folder behind the tree's back (a file renamed in place by another program) is seen as the old item deleted
// and a new one.
//
// The index is read from the folder once, then kept current from inotify: every folder of the tree is
// watched, and a thread of the tree looks again at what the watches name as they report it (at everything
// after the watches overflowed). When a folder cannot be watched (the user's watches used up, or no
// inotify), every rescan() reads the whole folder again instead. Each look compares the folder with the
// index and adds what changed (a new, changed, renamed or moved item as "upsert", a vanished one as
// "delete") to the change log, the upserts then the deletes, each in the order of their ids; anchors are
// "<run>.<sequence>", so an anchor of an earlier run is expired. Symbolic links are neither followed nor
// served. Thread-safe: the watching thread, rescans and moves take turns; readers see one state at a time.
class SimFileTree {
  public:
    enum class AnchorState { valid, malformed, expired };

    struct ChangePage {
        std::vector<nlohmann::json> changes;
        bool hasMore = false;
        std::string anchor;
    };

    // Part of a listing (children()) and the number of items the whole listing holds.
    struct ListingPage {
        std::vector<SimItem> items;
        std::size_t total = 0;
    };

    // An unreadable `idsFile` counts as empty (the made ids then apply).
    explicit SimFileTree(std::filesystem::path root, std::filesystem::path idsFile = {});
    ~SimFileTree();
    SimFileTree(const SimFileTree&) = delete;
    SimFileTree& operator=(const SimFileTree&) = delete;

    static std::string idFor(const std::string& relativePath);

    const std::filesystem::path& root() const { return root_; }
    // Brings the index up to date with the folder: what the watches reported and the watching thread has not
    // taken yet (a change made before the call is in), or the whole folder when it is not watched whole. True
    // when something changed.
    bool rescan();
    // True while every folder of the tree is watched, so that changes reach the change log without rescan().
    bool watching() const;
    // Ends the watching thread (the destructor does too): from then on changes are found by rescan() alone,
    // and no callback of onChange() runs on that thread any more. For an owner whose callbacks post to an
    // executor that goes away before the tree.
    void stopWatching();
    // Calls `wake` after each step that added to the change log, on the thread that took it (see
    // SimChangeSignal), until the subscription is destroyed.
    [[nodiscard]] SimChangeSignal::Subscription onChange(std::function<void()> wake);
    std::string anchor() const;
    AnchorState checkAnchor(const std::string& anchor) const;
    // The changes after a valid anchor, at most `limit`.
    ChangePage changesAfter(const std::string& anchor, std::size_t limit) const;

    std::optional<SimItem> item(const std::string& id) const;
    // The item at a path relative to the tree ("" is the root).
    std::optional<SimItem> itemAt(const std::string& relativePath) const;
    // Sorted by name; with `recursive`, every descendant, level by level (a folder's entries, then the
    // entries of each of its folders in turn).
    std::vector<SimItem> children(const std::string& id, bool recursive) const;
    // The items of children(id, recursive) from position `start` on, at most `limit` of them. The order of
    // a listing is kept from one call to the next while the tree does not change.
    ListingPage childrenPage(const std::string& id, bool recursive, std::size_t start,
                             std::size_t limit) const;
    std::filesystem::path pathOf(const SimItem& item) const { return root_ / item.relativePath; }
    // The sizes of the files below each top-level folder, by its id.
    std::map<std::string, std::uint64_t> usageByQuarn() const;

    // Renames or moves the item `id` to `destination` (a path inside the tree that does not exist yet), its
    // id and the ids of everything inside it kept. The rename's error when it fails (nothing changed then);
    // std::errc::no_such_file_or_directory when there is no such item.
    std::error_code moveItem(const std::string& id, const std::filesystem::path& destination);

  private:
    struct Found {
        bool folder = false;
        std::uint64_t size = 0;
        std::int64_t modifiedNanoseconds = 0;
    };

    std::uint64_t sequenceOf(const std::string& anchor) const;
    // All of these run under scanMutex_; they change the index under mutex_.
    std::optional<Found> look(const std::string& relativePath) const;
    void loadIds();
    void saveIdsLocked() const;
    std::string newIdLocked(const std::string& relativePath);
    void touchLocked(const std::string& id);
    void putLocked(const std::string& relativePath, const Found& found);
    void removeLocked(const std::string& relativePath);
    void syncFolderLocked(const std::string& relativePath);
    void refreshLocked(const std::string& relativePath, bool wholeFolder);
    void moveLocked(const std::string& id, const std::string& from, const std::string& to);
    void applyWatchEventsLocked();
    // Brings the index up to the tree: the queued watch events, or a rescan where the tree is not watched
    // whole.
    void catchUpLocked();
    void dropListingsLocked(const std::string& parentId) const;
    bool logChangesLocked();
    // Runs `update` (one of the two above) under the scan lock, logs what it changed and, outside the lock,
    // wakes whoever waits for changes; true when something changed.
    bool updateAndSignal(void (SimFileTree::*update)());
    // Under mutex_.
    const std::vector<const SimItem*>& listingLocked(const std::string& id, bool recursive) const;
    void watchLoop();

    const std::filesystem::path root_;
    const std::filesystem::path idsFile_;
    const std::string run_;

    std::mutex scanMutex_;  // one look at the folder, or one move, at a time
    // Paths whose item has an id other than the one made from the path, and the other way round.
    std::map<std::string, std::string> carried_;
    std::unordered_map<std::string, std::string> carriedPaths_;
    bool idsChanged_ = false;
    SimFolderWatch watch_;
    std::atomic<bool> watchedWhole_{true};
    // The items touched since the last log entry, as they were before.
    std::map<std::string, std::optional<SimItem>> touched_;

    mutable std::mutex mutex_;  // what the readers see
    std::map<std::string, SimItem> items_;
    std::unordered_map<std::string, std::string> idAt_;                            // by relative path
    std::unordered_map<std::string, std::map<std::string, std::string>> entries_;  // by folder id: id by name
    // Listings made by children(), by folder id: pointers into items_, dropped when the folder changes.
    mutable std::unordered_map<std::string, std::vector<const SimItem*>> flatListings_;
    mutable std::unordered_map<std::string, std::vector<const SimItem*>> deepListings_;
    std::vector<std::pair<std::uint64_t, nlohmann::json>> log_;
    std::uint64_t sequence_ = 0;

    SimChangeSignal changed_;
    std::thread watcher_;  // last: started once the rest is made
};

}  // namespace quarn::tools
