#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/appkit/running_application.hpp"
#include "platform/foundation/folders.hpp"
#include "platform/ui/image.hpp"

namespace quarn::platform {

// The user's workspace as the application sees it: the programs that run (RunningApplications), the
// applications that are installed, and the icons the file manager shows.
//
// Installed applications are the desktop entries named "<bundle identifier>.desktop" in the
// "applications" folder of the user's data home ($XDG_DATA_HOME, else ~/.local/share) and then of each
// folder of $XDG_DATA_DIRS (default /usr/local/share:/usr/share), read when the workspace is made.
class Workspace {
  public:
    explicit Workspace(const Folders& folders);
    // With the folders that hold desktop entries, searched in order.
    Workspace(const Folders& folders, std::vector<std::filesystem::path> applicationFolders);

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
};

}  // namespace quarn::platform
