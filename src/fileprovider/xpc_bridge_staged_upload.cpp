#include "fileprovider/xpc_bridge_staged_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "common/sync/shared_transfer_paths.hpp"

namespace quarn {

bool removeStagedUpload(const common::SharedTransferPaths& area, const std::filesystem::path& filePath) {
    const auto& directory = area.directory();
    if (directory.empty() || !filePath.is_absolute()) {
        return false;
    }
    // The path below the area, component by component; anything that does not begin with the area's own
    // components is outside it.
    auto part = filePath.begin();
    for (const auto& own : directory) {
        if (part == filePath.end() || *part != own) {
            return false;
        }
        ++part;
    }
    std::filesystem::path relative;
    for (; part != filePath.end(); ++part) {
        relative /= *part;
    }
    const std::string name = relative.filename().native();
    const std::string parent = relative.parent_path().native();
    if (name.empty() || name == "." || name == "..") {
        return false;
    }

    // The folder holding the file, opened inside the area (a link or ".." anywhere on the way fails).
    common::TransferFile folder;
    if (parent.empty()) {
        folder =
            common::TransferFile(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else {
        std::error_code error;
        folder = area.openInside(parent, O_RDONLY | O_DIRECTORY, error);
    }
    if (!folder) {
        return false;
    }
    struct stat info {};
    if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    // Should the entry be swapped meanwhile, unlinkat removes a link itself, never its target, and fails on a
    // folder: nothing outside the area is touched.
    return ::unlinkat(folder.fd(), name.c_str(), 0) == 0;
}

}  // namespace quarn
