#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quarn::common {

// Reports the changes of one file in a folder, through inotify on the folder (a file that is replaced by a
// rename gets a new inode, so watching the file itself would lose it after the first replacement).
//
// `onChange` is called on the watcher's own thread, one call at a time, after the file was renamed into
// place, written and closed, created, removed or renamed away, and after the kernel dropped events (queue
// overflow), when anything may have changed. Changes close together may be reported by one call; a call
// says only that the file may have changed, so the callback reads it again. Once the folder itself is
// removed or renamed, nothing more is reported.
//
// The destructor stops the thread and waits for a call under way, except when it runs inside the callback
// itself (the callback dropped the last owner): then the thread ends after that call returns, without
// touching the watcher again.
class FileChangeWatcher {
  public:
    using Callback = std::function<void()>;

    // Starts watching at once. Throws std::system_error when the folder cannot be watched.
    FileChangeWatcher(const std::filesystem::path& folder, std::string fileName, Callback onChange);
    ~FileChangeWatcher();

    FileChangeWatcher(const FileChangeWatcher&) = delete;
    FileChangeWatcher& operator=(const FileChangeWatcher&) = delete;

  private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace quarn::common
