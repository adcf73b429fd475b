/*
 * Keeps one folder per domain on disk and records in an owner file inside it which identifier it
 * belongs to. The file travels with the folder through every rename, so ownedFolder can find a
 * domain's folder by identifier alone. New names come from trying numbered candidates until the
 * file system accepts one; names in `taken` are skipped even if nothing stands there on disk.
 * Names passed in by callers go through rootOf before they become paths under the domains folder.
 * Moves never replace what is at the target, and failures are thrown as Cocoa errors.
 */
#include "platform/fileprovider/domain_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fileprovider/domain_folder_names.hpp"
#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/foundation/folders.hpp"
#include "platform/foundation/private_file.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

// Numbered names tried before giving up: far more domains than anyone registers.
constexpr int kMaxNumber = 10000;
// An owner file larger than this is not one of ours: far more than any identifier the registry stores.
constexpr std::size_t kMaxOwnerFileBytes = 4096;

[[noreturn]] void fail(const std::string& action, const fs::path& path, const std::string& reason) {
    throw makeCocoaError(CocoaErrorCode::fileWriteUnknown,
                         "Cannot " + action + " '" + path.string() + "': " + reason);
}

[[noreturn]] void failErrno(const std::string& action, const fs::path& path, int error) {
    fail(action, path, std::strerror(error));
}

// Translates the folder error so that callers meet the same kind of error as from the other steps.
void ensureFolder(const fs::path& dir) {
    try {
        Folders::ensurePrivateDirectory(dir);
    } catch (const FolderError& error) {
        throw makeCocoaError(CocoaErrorCode::fileWriteUnknown, error.what());
    }
}

// lstat does not follow links, so a dangling symbolic link still counts as a name in use.
bool pathExists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Renames `from` to `to` unless `to` exists; 0 or the errno (EEXIST when `to` is in use).
int moveNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // Saved at once, since a later call may overwrite errno.
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) {
        return error;
    }
    // A file system without the no-replace flag: check, then rename (the folders are ours alone).
    if (pathExists(to)) {
        return EEXIST;
    }
    // Reached only when nothing was found at `to`: a plain rename would silently replace an empty
    // folder there.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// What the owner file of a root folder says.
struct Owner {
    enum class State { missing, present, unreadable };
    State state = State::missing;
    std::string identifier;
};

// Missing and unreadable are kept apart because claim() writes a mark in the first case and must
// refuse in the second, or it could overwrite another domain's mark.
Owner readOwner(const fs::path& root) {
    try {
        auto bytes = readPrivateFile(root / DomainFolders::kOwnerFileName,
                                     {.maxBytes = kMaxOwnerFileBytes, .refuseWritableByOthers = true});
        if (!bytes) {
            return Owner{};
        }
        return Owner{Owner::State::present, std::move(*bytes)};
    } catch (const PrivateFileError&) {
        return Owner{Owner::State::unreadable, {}};
    }
}

void writeOwner(const fs::path& root, const std::string& identifier) {
    if (const auto failure = replaceFileAtomically(root / DomainFolders::kOwnerFileName, identifier, 0600)) {
        failErrno("mark the domain folder", root, failure->errorNumber);
    }
}

// Marks `root` as owned by `identifier` unless it is already; throws when another domain owns it or its
// owner file cannot be read.
void claim(const fs::path& root, const std::string& identifier) {
    const Owner owner = readOwner(root);
    switch (owner.state) {
        case Owner::State::missing:
            writeOwner(root, identifier);
            return;
        case Owner::State::present:
            if (owner.identifier != identifier) {
                fail("use the domain folder", root, "it belongs to another domain");
            }
            return;
        case Owner::State::unreadable:
            fail("use the domain folder", root, "its owner file cannot be read");
    }
}

// A symbolic link to a folder is not a directory here, so ownedFolder does not follow one out of
// the domains folder.
bool isDirectory(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

DomainFolders::DomainFolders(fs::path domainsDir, fs::path preservedDir)
    : domainsDir_(std::move(domainsDir)), preservedDir_(std::move(preservedDir)) {}

// The check rules out "/" and a leading dot, so neither "a/b" nor ".." can lead outside
// domainsDir_.
fs::path DomainFolders::rootOf(const std::string& name) const {
    if (!isSafeFolderName(name)) {
        throw makeCocoaError(CocoaErrorCode::fileWriteInvalidFileName, "Not a safe domain folder name.");
    }
    return domainsDir_ / name;
}

std::string DomainFolders::create(std::string_view displayName, const std::string& identifier,
                                  const std::set<std::string>& taken) const {
    ensureFolder(domainsDir_);
    const std::string base = folderBaseName(displayName);
    for (int n = 1; n <= kMaxNumber; ++n) {
        std::string name = numberedFolderName(base, n);
        if (taken.count(name) != 0) {
            continue;
        }
        const fs::path root = rootOf(name);
        // mkdir tests and creates in one step, so a folder that is already there is never taken
        // over; EEXIST moves on to the next number. With "Work" in `taken` and a folder "Work 2"
        // on disk, the result is "Work 3".
        if (::mkdir(root.c_str(), 0700) == 0) {
            try {
                ensureFolder(root);  // mkdir applied the umask; this checks the folder and fixes its mode
                writeOwner(root, identifier);
            } catch (const FileProviderError&) {
                // Only the folder made by this call is removed. Left behind, it would keep its
                // name in use without a valid owner. A failed removal is ignored so that the
                // original error is the one rethrown.
                std::error_code ignored;
                fs::remove_all(root, ignored);
                throw;
            }
            return name;
        }
        if (errno != EEXIST) {
            failErrno("create the domain folder", root, errno);
        }
    }
    fail("create a domain folder in", domainsDir_, "every name for '" + base + "' is in use");
}

std::string DomainFolders::rename(const std::string& current, std::string_view displayName,
                                  const std::string& identifier, const std::set<std::string>& taken) const {
    ensureFolder(domainsDir_);
    const fs::path from = rootOf(current);
    const std::string base = folderBaseName(displayName);
    for (int n = 1; n <= kMaxNumber; ++n) {
        std::string name = numberedFolderName(base, n);
        // Tested before `taken`, which may hold the current name itself. A domain at "Work 2"
        // stays there while "Work" is in use, but moves to "Work" once that is free.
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
        // The domains folder was ensured above, so this means the source folder is gone; the
        // domain gets a new, empty one.
        if (error == ENOENT) {
            return create(displayName, identifier, taken);
        }
        if (error != EEXIST) {
            failErrno("rename the domain folder", from, error);
        }
    }
    fail("rename the domain folder", from, "every name for '" + base + "' is in use");
}

void DomainFolders::moveBack(const std::string& from, const std::string& to) const {
    const fs::path source = rootOf(from);
    // Tries the one given name only: if something stands there by now, this throws instead of
    // choosing another number.
    if (const int error = moveNoReplace(source, rootOf(to)); error != 0) {
        failErrno("move back the domain folder", source, error);
    }
}

fs::path DomainFolders::ensure(const std::string& name, const std::string& identifier) const {
    // The name is checked before anything is created. The claim comes last because the owner file
    // needs the folder to exist.
    const fs::path root = rootOf(name);
    ensureFolder(domainsDir_);
    ensureFolder(root);
    claim(root, identifier);
    return root;
}

void DomainFolders::adopt(const std::string& name, const std::string& identifier) const {
    const fs::path root = rootOf(name);
    // Unlike ensure(), this creates no folder; a missing one is left missing.
    if (pathExists(root)) {
        claim(root, identifier);
    }
}

std::optional<std::string> DomainFolders::ownedFolder(const std::string& identifier,
                                                      const std::set<std::string>& taken) const {
    std::vector<std::string> owned;
    std::error_code error;
    // The error code makes a missing domains folder an empty result instead of an exception. A
    // failure during the scan ends it, and the folders found so far still count.
    for (fs::directory_iterator entry(domainsDir_, error), end; !error && entry != end;
         entry.increment(error)) {
        std::string name = entry->path().filename().string();
        if (!isSafeFolderName(name) || taken.count(name) != 0 || !isDirectory(entry->path())) {
            continue;
        }
        const Owner owner = readOwner(entry->path());
        // A folder with a missing or unreadable owner file is passed over, not claimed.
        if (owner.state == Owner::State::present && owner.identifier == identifier) {
            owned.push_back(std::move(name));
        }
    }
    if (owned.empty()) {
        return std::nullopt;
    }
    // Directory order is unspecified, so the smallest name makes the choice repeatable. The
    // comparison is by bytes: "Work 10" comes before "Work 2".
    return *std::min_element(owned.begin(), owned.end());
}

void DomainFolders::remove(const std::string& name) const {
    const fs::path root = rootOf(name);
    std::error_code error;
    // A folder that is already gone is no error here, so removing twice is harmless.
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
    // Made only once there is something to preserve.
    ensureFolder(preservedDir_);
    for (int n = 1; n <= kMaxNumber; ++n) {
        // The number is added to the full name: if "Work 2" is already preserved, the next one
        // becomes "Work 2 2".
        fs::path target = preservedDir_ / numberedFolderName(name, n);
        const int error = moveNoReplace(root, target);
        if (error == 0) {
            return target;
        }
        // The folder vanished after the check above, which counts the same as never having been
        // there.
        if (error == ENOENT) {
            return std::nullopt;
        }
        // This includes EXDEV: a rename cannot cross file systems, and there is no fallback that
        // copies.
        if (error != EEXIST) {
            failErrno("preserve the domain folder", root, error);
        }
    }
    fail("preserve the domain folder", root, "every name in '" + preservedDir_.string() + "' is in use");
}

void DomainFolders::unpreserve(const fs::path& preserved, const std::string& name) const {
    // Reverses preserve(), given the path it returned. The original name must be free again, since
    // no other number is tried.
    if (const int error = moveNoReplace(preserved, rootOf(name)); error != 0) {
        failErrno("move back the preserved folder", preserved, error);
    }
}

}  // namespace quarn::platform
