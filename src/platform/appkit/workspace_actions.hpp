#pragma once

#include <filesystem>
#include <vector>

namespace quarn::platform {

// What the workspace asks of the desktop's file manager. Both calls hand their work over and return at once,
// on any thread; nothing reports whether the file manager showed anything (a failure to hand it over is
// logged by the implementation). Paths are absolute; a relative one is taken from the current folder.
class WorkspaceActions {
  public:
    virtual ~WorkspaceActions() = default;

    // Opens the folder (or file) at `path` in the file manager.
    virtual void openURL(const std::filesystem::path& path) = 0;
    // Shows the items in a file manager window, selected where the file manager can select them.
    virtual void activateFileViewerSelectingURLs(const std::vector<std::filesystem::path>& paths) = 0;
};

}  // namespace quarn::platform
