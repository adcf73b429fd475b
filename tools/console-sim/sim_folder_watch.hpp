#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/private_file.hpp"

namespace quarn::tools {

// inotify watches on folders of a tree, each known by its path relative to the tree ("" is the tree itself).
// What it reports is a hint to look again: the folder's state is read from the folder, not from the events.
// Not thread-safe, but for wait() and interrupt(), which any thread may call while another uses the rest.
class SimFolderWatch {
  public:
    struct Event {
        enum class Kind {
            entries,   // an entry of `folder` was created, deleted, or moved in or out (`name`)
            entry,     // the content or attributes of the entry `name` of `folder` changed
            folder,    // the attributes of `folder` itself changed
            overflow,  // events were lost: look at everything again
        };
        Kind kind = Kind::overflow;
        std::string folder;
        std::string name;
    };

    explicit SimFolderWatch(std::filesystem::path root);

    // Whether inotify could be opened; without it add() always fails and nothing is reported.
    bool usable() const { return inotify_.isOpen() && wake_.isOpen(); }
    // Watches the folder (a folder watched already keeps its watch under the new path); false when it
    // cannot be watched (no inotify, no such folder, or the user's watches are used up).
    bool add(const std::string& folder);
    // Stops watching the folder (not the folders under it).
    void remove(const std::string& folder);
    // The folder `from` and every watched folder under it now lie under `to`.
    void moved(const std::string& from, const std::string& to);
    // Every event queued now, in order, without blocking.
    std::vector<Event> take();
    // Blocks until events are queued (true) or interrupt() was called (false, and from then on at once).
    bool wait();
    void interrupt();

  private:
    void forget(int wd);

    const std::filesystem::path root_;
    platform::FileDescriptor inotify_;
    platform::FileDescriptor wake_;
    std::unordered_map<int, std::string> folderOf_;
    std::map<std::string, int> watchOf_;
};

}  // namespace quarn::tools
