#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/private_file.hpp"

namespace quarn::platform {

// What is at the place of an item's copy.
enum class ItemCopyState {
    missing,         // nothing there (or a folder on the way is missing)
    synced,          // a regular file of the synced size and modification time
    edited,          // a regular file whose size or modification time differs from the synced one
    notRegularFile,  // a symbolic link, a folder or anything else in the file's place or on the way
    unreadable,      // the walk failed for another reason (see errorNumber)
};

struct ItemCopyCheck {
    ItemCopyState state = ItemCopyState::missing;
    int errorNumber = 0;
};

// Where an item's copy lives: the names of its ancestors and its own, below the domain's root folder.
struct ItemCopyPlace {
    std::filesystem::path root;
    std::vector<std::string> components;  // each one safe (isSafeItemName), at least one
};

// The walk used for every copy: it opens the root folder and each folder below it with openat(2), never
// following a symbolic link (O_NOFOLLOW at each step), so nothing outside the root folder is ever reached.
ItemCopyCheck inspectItemCopy(const ItemCopyPlace& place, std::uint64_t syncedSize,
                              std::int64_t syncedModificationNanoseconds);

// Removes the copy when it is a synced regular file (unlinkat(2) in the folder the walk opened); anything
// else stays as it is and the answer says what was there. A missing copy answers missing.
ItemCopyCheck removeItemCopy(const ItemCopyPlace& place, std::uint64_t syncedSize,
                             std::int64_t syncedModificationNanoseconds);

// Inspects many copies below one root folder with the walk of inspectItemCopy, keeping the folder it
// reached for the last copy open: the next copy in that same folder is checked from it, without walking
// again. Copies inspected in the order of their folders walk each folder once. One thread at a time.
class ItemCopyScan {
  public:
    explicit ItemCopyScan(std::filesystem::path root) : root_(std::move(root)) {}

    ItemCopyCheck inspect(const std::vector<std::string>& components, std::uint64_t syncedSize,
                          std::int64_t syncedModificationNanoseconds);

  private:
    std::filesystem::path root_;
    bool walked_ = false;
    std::vector<std::string> parent_;  // the components of the folder walked last
    FileDescriptor folder_;            // that folder, or closed when the walk failed
    ItemCopyCheck failure_;            // why the walk failed
};

// The modification time of a stat result in nanoseconds, as the item table stores it.
std::int64_t modificationNanoseconds(const struct ::stat& status);

}  // namespace quarn::platform
