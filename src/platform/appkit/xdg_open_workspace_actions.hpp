#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/appkit/workspace_actions.hpp"

namespace quarn::runtime {
class Pool;
}

namespace quarn::platform {

// The workspace actions of a Linux desktop: each call starts `xdg-open` (found on PATH) with one argument,
// the file URL of the folder to show (see fileURL), through posix_spawnp with an argument vector, never a
// shell. xdg-open cannot select an item: a reveal opens the folder that holds the first item.
//
// The child starts in a session of its own, with standard input from /dev/null, standard output and error
// shared with us, default signal handling, and no other descriptor of ours: every descriptor above 2 is
// closed in the child, since not all of ours are close-on-exec, and a file manager that outlives us must
// hold neither our running-application lock nor a socket. It is reaped on the pool (through a pidfd, never a
// blocked thread while the pidfd can be had), never waited for by the caller. A program that cannot be
// started (missing, not executable) is one warning through runtime::diagnostic, and so is a child that ends
// with a failure status. Safe from any thread; the pool must outlive the children it reaps (a child still
// running when the pool goes is left unreaped until this process ends).
class XdgOpenWorkspaceActions final : public WorkspaceActions {
  public:
    // `program`: the name looked up on PATH, or a path.
    explicit XdgOpenWorkspaceActions(runtime::Pool& pool, std::string program = "xdg-open");

    void openURL(const std::filesystem::path& path) override;
    void activateFileViewerSelectingURLs(const std::vector<std::filesystem::path>& paths) override;

  private:
    // Starts the program with the URL of `path` and hands the child to the reaper; false when it could not
    // be started (logged).
    bool start(const std::filesystem::path& path);
    void reap(pid_t pid);

    runtime::Pool& pool_;
    const std::string program_;
};

}  // namespace quarn::platform
