#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Points inside removeItemCopy where a test acts as another program would, to race it. Each is called at
// most once, on the calling thread.
struct ItemCopyRemovalHooks {
    std::function<void()> beforeMoveAside;  // the copy at its place looked synced; it is not moved yet
    std::function<void()> afterCheck;       // what was moved aside was checked; it is not removed yet
};

// Removes the copy when it is a synced regular file; anything else stays as it is and the answer says what
// was there. A missing copy answers missing.
//
// A program may save a newer file in the copy's place at any moment (by writing it, or by renaming its own
// temporary file over the name), so the copy is never removed by name. It is first moved aside within its
// folder to a private name (renameat2 with RENAME_NOREPLACE, a dot-name with a random part), then what was
// moved is checked, and removed only when it is the synced copy; whatever lands at the name meanwhile is
// left alone. A moved file that is not the synced copy goes back to its name, never over another: when a
// file has taken the name meanwhile, both are kept, the moved one under a visible name of its own
// ("<name> (kept <random>)<extension>", or its private name when that cannot be made), and a warning line
// says where it is. Nothing of the release stays behind under a private name otherwise.
ItemCopyCheck removeItemCopy(const ItemCopyPlace& place, std::uint64_t syncedSize,
                             std::int64_t syncedModificationNanoseconds,
                             const ItemCopyRemovalHooks& hooks = {});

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
