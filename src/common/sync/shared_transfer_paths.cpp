/*
 * Manages a shared folder for transfer files: it names and creates the folder, deletes old files
 * in it, and checks or opens paths below it. Paths are split into plain components and each folder
 * is opened relative to the one before, so the last step acts on a folder already held open
 * instead of resolving the full path again. The clean-up walks down the tree in the same way. An
 * empty directory_ marks an area that could not be named, and cleaning, checking and opening each
 * test for it before they touch the disk.
 */
#include "common/sync/shared_transfer_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/folders.hpp"
#include "runtime/wall_clock.hpp"

namespace quarn::common {
namespace {

constexpr std::string_view kAreaName = "transfers";
// Transfer files sit at most a few folders deep; a deeper tree is left alone rather than walked without end.
constexpr int kMaxDepth = 16;
// O_NOFOLLOW covers only the last component of a path, which is why folders below the area are
// opened one name at a time. O_DIRECTORY makes the open fail on anything that is not a folder.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void logWarning(std::string_view what, const std::string& name, int error) {
    QuarnLog::warn(LogTag::mainApp, LogText::join("Transfer area: ", what, " '", name,
                                                  "' failed: ", std::string_view(std::strerror(error))));
}

// Turns a failure to name the group folder into an empty path, which the other members take as "no
// area".
std::filesystem::path nameArea(const platform::Environment& environment) {
    try {
        return environment.folders.groupDir(environment.settings.extensionAppGroup) / kAreaName;
    } catch (const std::exception& error) {
        QuarnLog::error(LogTag::mainApp,
                        LogText::join("Shared transfer area unavailable: ", std::string_view(error.what())));
        return {};
    }
}

runtime::WallTime modificationTime(const struct stat& info) {
    // Seconds and nanoseconds are added before the cast, so the fraction is cut only to the wall
    // clock's own resolution.
    const auto sinceEpoch =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(sinceEpoch));
}

// A plain component of a relative name: not empty, not "." or "..", no NUL.
bool isPlainComponent(std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos;
}

// Opens `area`, then each of the first `count` names below it as a folder, one openat(O_NOFOLLOW) at a
// time. On failure returns a closed file and sets `error` to the errno of the step that failed.
TransferFile openFolders(const std::filesystem::path& area, const std::vector<std::string>& names,
                         std::size_t count, int& error) {
    TransferFile folder(::open(area.c_str(), kDirectoryFlags));
    // Callers pass one less than the number of names, since the last may be a file or missing: for
    // "a/b/c.txt" the count is 2 and the result is folder b.
    for (std::size_t i = 0; folder && i < count; ++i) {
        const int next = ::openat(folder.fd(), names[i].c_str(), kDirectoryFlags);
        // Saved before the assignment below, which closes the previous folder and could change
        // errno. After a success the value means nothing; callers read it only when the returned
        // file is closed.
        error = errno;
        folder = TransferFile(next);
    }
    // Reached when opening the area itself failed and the loop never ran. It relies on the caller
    // passing `error` as 0.
    if (!folder && error == 0) {
        error = errno;
    }
    return folder;
}

// closedir also closes the descriptor that the stream was made from.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The entry names of an open folder (without "." and ".."). Takes the descriptor over.
std::optional<std::vector<std::string>> listNames(TransferFile folder) {
    DirStream stream(::fdopendir(folder.fd()));
    if (!stream) {
        return std::nullopt;
    }
    folder.release();  // the stream owns the descriptor now
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    return names;
}

// Removes the stale regular files of one folder tree, through descriptors only: every entry is examined
// with fstatat(AT_SYMLINK_NOFOLLOW) and removed with unlinkat relative to its folder, and subfolders are
// entered with openat(O_NOFOLLOW), so a symbolic link is never followed.
class StaleFileSweep {
  public:
    StaleFileSweep(runtime::WallTime cutoff, bool removeAll) : cutoff_(cutoff), removeAll_(removeAll) {}

    // Takes the folder by value, so its descriptor stays open while its entries are visited and
    // closes on return. `shownPath` is relative to the area, empty at the top, and serves only the
    // log.
    void sweep(TransferFile folder, const std::string& shownPath, int depth) {
        // The directory stream takes over and closes the descriptor it is given, so it gets a
        // duplicate; the original is still needed for the calls in visit().
        const int fd = ::dup(folder.fd());
        if (fd < 0) {
            logWarning("reading", shownPath, errno);
            return;
        }
        const auto names = listNames(TransferFile(fd));
        if (!names) {
            logWarning("reading", shownPath, errno);
            return;
        }
        // The names were all collected first, so removing entries does not disturb a directory
        // read in progress.
        for (const auto& name : *names) {
            visit(folder.fd(), name, shownPath.empty() ? name : shownPath + "/" + name, depth);
        }
    }

    std::size_t removed() const { return removed_; }

  private:
    void visit(int folderFd, const std::string& name, const std::string& shown, int depth) {
        struct stat info {};
        if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished between the listing and this check needs no removal, so it is
            // passed over without a warning.
            if (errno != ENOENT) {
                logWarning("checking", shown, errno);
            }
            return;
        }
        if (S_ISREG(info.st_mode)) {
            // A file dated exactly at the cutoff is removed. With removeAll_ the date is not
            // looked at, so files dated in the future go too.
            if (!removeAll_ && modificationTime(info) > cutoff_) {
                return;
            }
            // Should the entry have been swapped meanwhile, unlinkat removes a link itself, never its target,
            // and fails on a folder.
            if (::unlinkat(folderFd, name.c_str(), 0) == 0) {
                ++removed_;
            } else if (errno != ENOENT) {
                logWarning("removing", shown, errno);
            }
            return;
        }
        // The area is depth 0, so folders down to depth 16 are swept and their subfolders are left
        // alone. Links and special files match neither branch and stay.
        if (S_ISDIR(info.st_mode) && depth < kMaxDepth) {
            TransferFile sub(::openat(folderFd, name.c_str(), kDirectoryFlags));
            if (!sub) {
                logWarning("opening", shown, errno);
                return;
            }
            sweep(std::move(sub), shown, depth + 1);
        }
    }

    runtime::WallTime cutoff_;
    bool removeAll_;
    std::size_t removed_ = 0;
};

}  // namespace

// The clock is kept by reference and must outlive this object.
SharedTransferPaths::SharedTransferPaths(const platform::Environment& environment)
    : directory_(nameArea(environment)), wallClock_(environment.wallClock) {
    if (directory_.empty()) {
        return;
    }
    try {
        platform::Folders::ensurePrivateDirectory(directory_);
    } catch (const std::exception& error) {
        // directory_ stays set here, so later calls still try to open the folder and work if it
        // exists by then.
        QuarnLog::error(LogTag::mainApp,
                        LogText::join("Shared transfer area unavailable: ", std::string_view(error.what())));
    }
}

std::size_t SharedTransferPaths::cleanStaleFiles(std::chrono::seconds olderThan) const {
    if (directory_.empty()) {
        return 0;
    }
    TransferFile area(::open(directory_.c_str(), kDirectoryFlags));
    if (!area) {
        QuarnLog::error(LogTag::mainApp,
                        LogText::join("Transfer area clean-up failed: cannot open ", directory_, ": ",
                                      std::string_view(std::strerror(errno))));
        return 0;
    }
    // With now at 1000 s and `olderThan` 600 s the cutoff is 400 s: a file modified at 400 goes,
    // one at 401 stays.
    StaleFileSweep sweep(wallClock_.now() - olderThan, olderThan <= std::chrono::seconds::zero());
    sweep.sweep(std::move(area), std::string(), 0);
    if (sweep.removed() > 0) {
        QuarnLog::info(LogTag::mainApp, LogText::join("Cleaned ", sweep.removed(),
                                                      " stale transfer file(s) from the shared area"));
    }
    return sweep.removed();
}

bool SharedTransferPaths::isInside(const std::filesystem::path& path) const {
    if (directory_.empty() || !path.is_absolute()) {
        return false;
    }
    auto part = path.begin();
    // Compares whole components, not text, so "/g/transfers2/x" does not count as inside
    // "/g/transfers".
    for (const auto& own : directory_) {
        if (part == path.end() || *part != own) {
            return false;
        }
        ++part;
    }
    std::vector<std::string> below;
    for (; part != path.end(); ++part) {
        // A trailing slash gives an empty last component and is refused here as well.
        if (!isPlainComponent(part->native())) {
            return false;
        }
        below.push_back(part->native());
    }
    // The folder itself is not inside itself. This also keeps the size() - 1 below from wrapping
    // around.
    if (below.empty()) {
        return false;
    }

    int openError = 0;
    const TransferFile folder = openFolders(directory_, below, below.size() - 1, openError);
    if (!folder) {
        return false;
    }
    struct stat info {};
    if (::fstatat(folder.fd(), below.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing last component is accepted; other errors count as not inside.
        return errno == ENOENT;
    }
    return !S_ISLNK(info.st_mode);
}

TransferFile SharedTransferPaths::openInside(std::string_view relativeName, int flags,
                                             std::error_code& error) const {
    error.clear();
    std::vector<std::string> parts;
    // The `<=` lets an empty last part be seen. "sub/name" gives "sub" (0 to 3) and "name" (4 to
    // 8), then start is 9 and the loop ends; "sub/" gives an empty part at 4 and is refused. An
    // empty name fails on its first part, so `parts` holds at least one name afterwards.
    for (std::size_t start = 0; start <= relativeName.size();) {
        const std::size_t end = std::min(relativeName.find('/', start), relativeName.size());
        const std::string_view part = relativeName.substr(start, end - start);
        if (!isPlainComponent(part)) {
            error = std::make_error_code(std::errc::operation_not_permitted);
            return {};
        }
        parts.emplace_back(part);
        start = end + 1;
    }
    if (directory_.empty()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }

    int openError = 0;
    const TransferFile folder = openFolders(directory_, parts, parts.size() - 1, openError);
    if (!folder) {
        error = std::error_code(openError, std::generic_category());
        return {};
    }
    // The mode matters only when `flags` asks for creation, and the process umask can narrow it
    // further.
    TransferFile file(::openat(folder.fd(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        error = std::error_code(errno, std::generic_category());
    }
    return file;
}

}  // namespace quarn::common
