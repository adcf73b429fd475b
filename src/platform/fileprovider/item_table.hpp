#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fileprovider/file_provider_item.hpp"

namespace quarn::platform {

class Folders;

// The items of one domain, kept in a JSON file beside the domain registry
// (<state dir>/fileprovider/items/<encoded domain id>.json, 0600). Both the application's File Provider
// system and the domain's extension program change it: every write happens under an exclusive flock(2) on
// the file's ".lock" companion, re-reads the file when it changed and replaces it atomically.
//
// The parsed table is kept and read again only when the file changed (its inode, size or times differ), so
// every query sees what the other program wrote without parsing the file each time. Evictions are applied
// to the kept table at once and written in batches (markEvicted, then flush, which the manager runs half a
// second after the first eviction that waits, and the destructor runs for those still waiting), so a
// release of thousands of items rewrites the file a few times, not once per item.
//
// A file that is not the table's form (or not a regular file of ours, or too large) is kept aside under the
// file lock (<file>.corrupt, numbered as keepDamagedFileAside does), with one error line saying that the
// domain's downloaded copies are no longer known to a release, and an empty table starts at once: downloads
// and releases work again, and no copy on disk is touched. A file that cannot be moved aside, or that
// cannot be read for a passing reason (the process is out of descriptors, say), is reported once, read as
// no items and left in place: nothing is written over it until it is mended or removed. Safe from any thread.
class ItemTable {
  public:
    // `domainId` names the domain in the lines about a damaged table (the file's name when empty).
    explicit ItemTable(std::filesystem::path file, std::string domainId = {});
    // Writes the evictions still waiting.
    ~ItemTable();
    ItemTable(const ItemTable&) = delete;
    ItemTable& operator=(const ItemTable&) = delete;

    // The table file of a domain; the identifier is encoded as the extension's socket name is.
    static std::filesystem::path fileFor(const Folders& folders, std::string_view domainId);

    const std::filesystem::path& file() const { return file_; }

    // Adds the items, replacing those with the same identifiers, and writes the table at once. Throws
    // std::runtime_error when the file cannot be written or is damaged.
    void record(const std::vector<FileProviderItem>& items);

    // The items for which `keep` holds, in table order.
    std::vector<FileProviderItem> select(const std::function<bool(const FileProviderItem&)>& keep);
    std::optional<FileProviderItem> item(const std::string& identifier);
    // The names from the root folder down to the item, or none when an ancestor is unknown or the chain
    // loops.
    std::optional<std::vector<std::string>> pathComponents(const std::string& identifier);

    // An item with the names from the root folder down to it (none when an ancestor is unknown or the chain
    // loops), both read from one look at the file.
    struct Placed {
        FileProviderItem item;
        std::optional<std::vector<std::string>> components;
    };
    std::optional<Placed> placedItem(const std::string& identifier);
    // The items for which `keep` holds, in table order, each with its names as placedItem gives them.
    std::vector<Placed> selectPlaced(const std::function<bool(const FileProviderItem&)>& keep);

    // Marks the item's copy gone in the kept table; the file follows with the next flush(), which the caller
    // arranges. Answers whether this is the first eviction waiting for a flush. When the file changes before
    // that flush, the eviction holds for the item only while it still names the same synced copy.
    bool markEvicted(const std::string& identifier);
    // Writes the evictions that wait. Errors are reported through runtime::diagnostic; the evictions stay
    // in the kept table.
    void flush();
    std::size_t evictionsWaiting() const;

  private:
    struct Signature {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        bool operator==(const Signature&) const = default;
    };

    // Whether the caller holds the file lock (writers do, readers do not).
    enum class FileLock { held, notHeld };

    void refreshLocked(FileLock fileLock);
    std::optional<std::vector<std::string>> pathComponentsLocked(const std::string& identifier) const;
    void loadLocked(const std::optional<Signature>& signature, FileLock fileLock);
    // Moves the damaged file aside and starts an empty table; false when it stays in place.
    bool setAsideLocked(const std::optional<Signature>& signature, FileLock fileLock,
                        const std::string& problem);
    void writeLocked();
    void reindexLocked();
    void applyEvictionsLocked();
    std::optional<Signature> signatureOfFile() const;

    const std::filesystem::path file_;
    const std::filesystem::path lockFile_;
    const std::string domainId_;

    // Serialises the writers of this process (each also holds the file lock while it writes); taken before
    // mutex_, never after it.
    std::mutex writeMutex_;
    mutable std::mutex mutex_;
    std::vector<FileProviderItem> items_;
    std::unordered_map<std::string, std::size_t> index_;
    std::optional<Signature> signature_;  // of the file the kept table came from; none: no file
    bool loaded_ = false;
    bool damaged_ = false;
    bool ownWriteUnderWay_ = false;  // a flush of ours is writing the file
    // The evictions not yet written, each with the synced copy it removed: read back from a file that
    // another program changed meanwhile, an eviction applies only to that same copy, not to one recorded
    // anew since (a fresh download keeps its record).
    struct EvictedCopy {
        std::uint64_t syncedSize = 0;
        std::int64_t syncedModificationNanoseconds = 0;
    };
    std::map<std::string, EvictedCopy> evictionsWaiting_;
};

}  // namespace quarn::platform
