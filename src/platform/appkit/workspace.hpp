#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/appkit/running_application.hpp"
#include "platform/appkit/workspace_actions.hpp"
#include "platform/foundation/folders.hpp"
#include "platform/ui/image.hpp"

namespace quarn::platform {

// The user's workspace as the application sees it: the programs that run (RunningApplications), the
// applications that are installed, the icons the file manager shows, and the folders it opens (through the
// WorkspaceActions it is given: the desktop's file manager in the application, a recorder in tests; a
// workspace made without actions opens nothing).
//
// Installed applications are the desktop entries named "<bundle identifier>.desktop" in the
// "applications" folder of the user's data home ($XDG_DATA_HOME, else ~/.local/share) and then of each
// folder of $XDG_DATA_DIRS (default /usr/local/share:/usr/share), read when the workspace is made.
class Workspace {
  public:
    explicit Workspace(const Folders& folders);
    // With the folders that hold desktop entries, searched in order.
    Workspace(const Folders& folders, std::vector<std::filesystem::path> applicationFolders);
    // With the actions that open folders in the file manager.
    Workspace(const Folders& folders, std::shared_ptr<WorkspaceActions> actions);

    // Hand their work to the actions and return at once; the outcome is not reported.
    void openURL(const std::filesystem::path& path) const;
    void activateFileViewerSelectingURLs(const std::vector<std::filesystem::path>& paths) const;

    // See RunningApplications::list(); throws RunningApplicationsError when they cannot be listed.
    std::vector<RunningApplication> runningApplications() const;

    // The desktop entry of the application installed under `bundleIdentifier`, or none.
    std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) const;

    // The icon the file manager shows for `path`.
    ui::Image iconForFile(const std::filesystem::path& path) const;

    const std::vector<std::filesystem::path>& applicationFolders() const { return applicationFolders_; }

  private:
    Folders folders_;
    std::vector<std::filesystem::path> applicationFolders_;
    std::shared_ptr<WorkspaceActions> actions_;
};

}  // namespace quarn::platform
