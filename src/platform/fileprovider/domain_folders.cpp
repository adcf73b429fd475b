#include "platform/fileprovider/domain_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/fileprovider/domain_folder_names.hpp"
#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/foundation/folders.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

// Numbered names tried before giving up: far more domains than anyone registers.
constexpr int kMaxNumber = 10000;

[[noreturn]] void fail(const std::string& action, const fs::path& path, const std::string& reason) {
    throw makeCocoaError(CocoaErrorCode::fileWriteUnknown,
                         "Cannot " + action + " '" + path.string() + "': " + reason);
}

[[noreturn]] void failErrno(const std::string& action, const fs::path& path, int error) {
    fail(action, path, std::strerror(error));
}

void ensureFolder(const fs::path& dir) {
    try {
        Folders::ensurePrivateDirectory(dir);
    } catch (const FolderError& error) {
        throw makeCocoaError(CocoaErrorCode::fileWriteUnknown, error.what());
    }
}

bool pathExists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Renames `from` to `to` unless `to` exists; 0 or the errno (EEXIST when `to` is in use).
int moveNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) {
        return error;
    }
    // A file system without the no-replace flag: check, then rename (the folders are ours alone).
    if (pathExists(to)) {
        return EEXIST;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

DomainFolders::DomainFolders(fs::path domainsDir, fs::path preservedDir)
    : domainsDir_(std::move(domainsDir)), preservedDir_(std::move(preservedDir)) {}

fs::path DomainFolders::rootOf(const std::string& name) const {
    if (!isSafeFolderName(name)) {
        throw makeCocoaError(CocoaErrorCode::fileWriteInvalidFileName, "Not a safe domain folder name.");
    }
    return domainsDir_ / name;
}

std::string DomainFolders::create(std::string_view displayName, const std::set<std::string>& taken) const {
    ensureFolder(domainsDir_);
    const std::string base = folderBaseName(displayName);
    for (int n = 1; n <= kMaxNumber; ++n) {
        std::string name = numberedFolderName(base, n);
        if (taken.count(name) != 0) {
            continue;
        }
        const fs::path root = rootOf(name);
        if (::mkdir(root.c_str(), 0700) == 0) {
            ensureFolder(root);  // mkdir applied the umask; this checks the folder and fixes its mode
            return name;
        }
        if (errno != EEXIST) {
            failErrno("create the domain folder", root, errno);
        }
    }
    fail("create a domain folder in", domainsDir_, "every name for '" + base + "' is in use");
}

std::string DomainFolders::rename(const std::string& current, std::string_view displayName,
                                  const std::set<std::string>& taken) const {
    ensureFolder(domainsDir_);
    const fs::path from = rootOf(current);
    const std::string base = folderBaseName(displayName);
    for (int n = 1; n <= kMaxNumber; ++n) {
        std::string name = numberedFolderName(base, n);
        if (name == current) {
            return name;
        }
        if (taken.count(name) != 0) {
            continue;
        }
        const int error = moveNoReplace(from, rootOf(name));
        if (error == 0) {
            return name;
        }
        if (error == ENOENT) {
            return create(displayName, taken);
        }
        if (error != EEXIST) {
            failErrno("rename the domain folder", from, error);
        }
    }
    fail("rename the domain folder", from, "every name for '" + base + "' is in use");
}

void DomainFolders::moveBack(const std::string& from, const std::string& to) const {
    const fs::path source = rootOf(from);
    if (const int error = moveNoReplace(source, rootOf(to)); error != 0) {
        failErrno("move back the domain folder", source, error);
    }
}

fs::path DomainFolders::ensure(const std::string& name) const {
    const fs::path root = rootOf(name);
    ensureFolder(domainsDir_);
    ensureFolder(root);
    return root;
}

void DomainFolders::remove(const std::string& name) const {
    const fs::path root = rootOf(name);
    std::error_code error;
    fs::remove_all(root, error);
    if (error) {
        fail("delete the domain folder", root, error.message());
    }
}

std::optional<fs::path> DomainFolders::preserve(const std::string& name) const {
    const fs::path root = rootOf(name);
    if (!pathExists(root)) {
        return std::nullopt;
    }
    ensureFolder(preservedDir_);
    for (int n = 1; n <= kMaxNumber; ++n) {
        fs::path target = preservedDir_ / numberedFolderName(name, n);
        const int error = moveNoReplace(root, target);
        if (error == 0) {
            return target;
        }
        if (error == ENOENT) {
            return std::nullopt;
        }
        if (error != EEXIST) {
            failErrno("preserve the domain folder", root, error);
        }
    }
    fail("preserve the domain folder", root, "every name in '" + preservedDir_.string() + "' is in use");
}

void DomainFolders::unpreserve(const fs::path& preserved, const std::string& name) const {
    if (const int error = moveNoReplace(preserved, rootOf(name)); error != 0) {
        failErrno("move back the preserved folder", preserved, error);
    }
}

}  // namespace quarn::platform
