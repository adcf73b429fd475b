/*
 * Looks up desktop state for the application and hands folder opening to the actions object, if
 * there is one. The entry folders are gathered once, at construction, and urlForApplication walks
 * that list in order, so an entry in the user's own folder wins over one from the system folders.
 * Running applications are listed afresh on each call from the stored folders.
 */
#include "platform/appkit/workspace.hpp"

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "platform/appkit/running_applications.hpp"

namespace quarn::platform {

namespace {

// The folders of installed desktop entries, as the XDG base directory rules name them.
std::vector<std::filesystem::path> defaultApplicationFolders(const Folders& folders) {
    // Our data folder is "orvex-quarn" inside the user's data home.
    std::vector<std::filesystem::path> result{folders.dataDir().parent_path() / "applications"};
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    // An empty variable counts as unset, so both give the default pair.
    std::string list = dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= list.size()) {
        // For "/a:/b" the first round takes "/a" and moves start to 3; the second finds no colon,
        // takes "/b" up to the size 5, and start 6 ends the loop.
        const auto end = std::min(list.find(':', start), list.size());
        const std::filesystem::path folder = list.substr(start, end - start);
        if (folder.is_absolute()) {
            result.push_back(folder / "applications");
        }
        start = end + 1;
    }
    return result;
}

}  // namespace

Workspace::Workspace(const Folders& folders) : Workspace(folders, defaultApplicationFolders(folders)) {}

Workspace::Workspace(const Folders& folders, std::vector<std::filesystem::path> applicationFolders)
    : folders_(folders), applicationFolders_(std::move(applicationFolders)) {}

Workspace::Workspace(const Folders& folders, std::shared_ptr<WorkspaceActions> actions) : Workspace(folders) {
    // Assigned in the body because a delegating constructor can initialise no member itself.
    actions_ = std::move(actions);
}

void Workspace::openURL(const std::filesystem::path& path) const {
    if (actions_) {
        actions_->openURL(path);
    }
}

void Workspace::activateFileViewerSelectingURLs(const std::vector<std::filesystem::path>& paths) const {
    if (actions_) {
        actions_->activateFileViewerSelectingURLs(paths);
    }
}

std::vector<RunningApplication> Workspace::runningApplications() const {
    return RunningApplications::list(folders_);
}

std::optional<std::filesystem::path> Workspace::urlForApplication(std::string_view bundleIdentifier) const {
    if (!RunningApplications::isValidBundleIdentifier(bundleIdentifier)) {
        return std::nullopt;
    }
    for (const auto& folder : applicationFolders_) {
        const auto entry = folder / (std::string(bundleIdentifier) + ".desktop");
        // With the error code, a folder that is missing or cannot be searched counts as no match
        // instead of throwing.
        std::error_code error;
        if (std::filesystem::is_regular_file(entry, error)) {
            return entry;
        }
    }
    return std::nullopt;
}

ui::Image Workspace::iconForFile(const std::filesystem::path& path) const {
    return ui::Image::fileIcon(path);
}

}  // namespace quarn::platform
