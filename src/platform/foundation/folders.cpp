#include "platform/foundation/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quarn::platform {
namespace {

constexpr std::string_view kAppFolderName = "orvex-quarn";

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& problem) {
    throw FolderError("folder " + quoted(path) + ": " + problem);
}

[[noreturn]] void failErrno(const std::filesystem::path& path, const std::string& action, int error) {
    fail(path, action + " failed: " + std::strerror(error));
}

// The value of an environment variable when it is set to an absolute path; the XDG rules ignore anything
// else.
std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

// $<variable>, or $HOME/<fallback> when the variable is not usable.
std::filesystem::path baseFolder(const char* variable, const char* fallbackUnderHome) {
    if (auto path = absoluteVariable(variable)) {
        return *path;
    }
    auto home = absoluteVariable("HOME");
    if (!home) {
        throw FolderError(std::string("cannot name the folder for ") + variable +
                          ": neither it nor HOME is set to an absolute path");
    }
    return *home / fallbackUnderHome;
}

std::filesystem::path runtimeFolder() {
    if (auto path = absoluteVariable("XDG_RUNTIME_DIR")) {
        return *path / kAppFolderName;
    }
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) {
        throw FolderError("cannot name the runtime folder: no usable temporary directory (" +
                          error.message() + ")");
    }
    return temp / (std::string(kAppFolderName) + "-" + std::to_string(::geteuid()));
}

void validateGroupName(std::string_view group) {
    const bool bad = group.empty() || group == "." || group == ".." ||
                     group.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
    if (bad) {
        // A NUL would cut the name short in the message; show it escaped.
        std::string shown;
        for (char c : group) {
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        }
        throw FolderError("app group name '" + shown + "' is not a single plain folder name");
    }
}

// Whether `dir` is the folder of ours under an XDG base folder or the runtime fallback: every folder of ours
// is one of these or lies inside one.
bool isAppFolder(const std::filesystem::path& dir) {
    const auto name = dir.filename().string();
    return name == kAppFolderName || name == std::string(kAppFolderName) + "-" + std::to_string(::geteuid());
}

// The parents of `dir` that are ours: from the nearest folder of ours above it down to its parent; none
// when `dir` lies in no folder of ours.
std::vector<std::filesystem::path> parentsOfOurs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> parents;
    for (auto parent = dir.parent_path(); parent.has_relative_path(); parent = parent.parent_path()) {
        parents.push_back(parent);
        if (isAppFolder(parent)) {
            return {parents.rbegin(), parents.rend()};
        }
    }
    return {};
}

// Creates each missing folder above `dir` with 0700. An existing entry that is not a folder makes a later
// mkdir fail with ENOTDIR, which is reported.
void createParents(const std::filesystem::path& dir) {
    std::filesystem::path current;
    for (const auto& part : dir.parent_path()) {
        if (part.empty()) {
            continue;
        }
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            failErrno(current, "creating it", errno);
        }
    }
}

// A descriptor of the folder itself, never of what a symbolic link put in its place points to.
class DirectoryHandle {
  public:
    explicit DirectoryHandle(const std::filesystem::path& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
        if (fd_ < 0) {
            failErrno(dir, "opening it", errno);
        }
    }
    ~DirectoryHandle() { ::close(fd_); }
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;

    int fd() const { return fd_; }

  private:
    int fd_;
};

// Checks that what lies at `dir` is a folder of the current user.
struct stat checkedLeaf(const std::filesystem::path& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        failErrno(dir, "checking it", errno);
    }
    if (S_ISLNK(info.st_mode)) {
        fail(dir, "is a symbolic link, not a folder; refusing to use it");
    }
    if (!S_ISDIR(info.st_mode)) {
        fail(dir, "exists but is not a folder");
    }
    const uid_t self = ::geteuid();
    if (info.st_uid != self) {
        fail(dir, "is owned by uid " + std::to_string(info.st_uid) + ", not by the current user (uid " +
                      std::to_string(self) + "); refusing to use it");
    }
    return info;
}

// Sets the permission bits through a descriptor, after making sure it is still the folder that was checked.
void setMode(const std::filesystem::path& dir, const struct stat& checked, mode_t permissions) {
    DirectoryHandle handle(dir);
    struct stat info {};
    if (::fstat(handle.fd(), &info) != 0) {
        failErrno(dir, "checking it", errno);
    }
    if (info.st_dev != checked.st_dev || info.st_ino != checked.st_ino || info.st_uid != checked.st_uid) {
        fail(dir, "was replaced while being checked; refusing to use it");
    }
    if (::fchmod(handle.fd(), permissions) != 0) {
        failErrno(dir, "changing its mode", errno);
    }
}

// Takes the group and other bits off the existing parents of `dir` that are ours (one made wider by hand or
// by an older program). Only a real folder of the current user is changed: a symbolic link or a folder of
// another user on the way is left as it is, as it was before.
void narrowParentsOfOurs(const std::filesystem::path& dir) {
    for (const auto& parent : parentsOfOurs(dir)) {
        struct stat info {};
        if (::lstat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
            continue;
        }
        if ((info.st_mode & 077) != 0) {
            setMode(parent, info, info.st_mode & 0700);
        }
    }
}

}  // namespace

Folders Folders::fromEnvironment() {
    return Folders(baseFolder("XDG_CONFIG_HOME", ".config"), baseFolder("XDG_STATE_HOME", ".local/state"),
                   baseFolder("XDG_DATA_HOME", ".local/share"), runtimeFolder());
}

Folders::Folders(std::filesystem::path configHome, std::filesystem::path stateHome,
                 std::filesystem::path dataHome, std::filesystem::path runtimeDir)
    : configDir_(std::move(configHome) / kAppFolderName),
      stateDir_(std::move(stateHome) / kAppFolderName),
      dataDir_(std::move(dataHome) / kAppFolderName),
      runtimeDir_(std::move(runtimeDir)) {}

std::filesystem::path Folders::groupDir(std::string_view group) const {
    validateGroupName(group);
    return dataDir_ / "groups" / std::string(group);
}

void Folders::ensurePrivateDirectory(const std::filesystem::path& path, mode_t mode) {
    if (path.empty()) {
        throw FolderError("cannot create a folder with an empty path");
    }
    // Drop trailing separators: lstat("link/") would follow the link.
    std::filesystem::path dir = path;
    while (!dir.has_filename() && dir.has_relative_path()) {
        dir = dir.parent_path();
    }
    const mode_t permissions = mode & 07777;
    createParents(dir);

    const bool created = ::mkdir(dir.c_str(), permissions) == 0;
    if (!created && errno != EEXIST) {
        failErrno(dir, "creating it", errno);
    }
    narrowParentsOfOurs(dir);

    const struct stat info = checkedLeaf(dir);
    const mode_t current = info.st_mode & 07777;
    if (created) {
        // mkdir applied the umask; a folder we have just made gets exactly the mode asked for.
        if (current != permissions) {
            setMode(dir, info, permissions);
        }
        return;
    }
    const mode_t extra = current & 077 & ~permissions;
    if (extra != 0) {
        setMode(dir, info, current & ~extra);
    }
}

namespace {

std::filesystem::path ensured(std::filesystem::path dir) {
    Folders::ensurePrivateDirectory(dir);
    return dir;
}

}  // namespace

std::filesystem::path Folders::ensureConfigDir() const {
    return ensured(configDir_);
}
std::filesystem::path Folders::ensureStateDir() const {
    return ensured(stateDir_);
}
std::filesystem::path Folders::ensureDataDir() const {
    return ensured(dataDir_);
}
std::filesystem::path Folders::ensureGroupDir(std::string_view group) const {
    return ensured(groupDir(group));
}
std::filesystem::path Folders::ensureKeychainDir() const {
    return ensured(keychainDir());
}
std::filesystem::path Folders::ensureDomainsDir() const {
    return ensured(domainsDir());
}
std::filesystem::path Folders::ensureRuntimeDir() const {
    return ensured(runtimeDir_);
}

}  // namespace quarn::platform
