#include "platform/fileprovider/extension_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/fileprovider/extension_socket_path.hpp"
#include "platform/foundation/folders.hpp"

namespace quarn::platform {
namespace {

// A file removed and made again between our open and our lock would leave us holding a lock nobody else
// sees; after this many such rounds in a row the claim is given up as taken.
constexpr int kMaxLockRounds = 8;

std::filesystem::path ensureExtensionsFolder(const Folders& folders) {
    folders.ensureRuntimeDir();
    auto folder = extensionSocketDirectory(folders);
    Folders::ensurePrivateDirectory(folder);
    return folder;
}

// Takes the lock on `fd` without waiting: true when taken, false while another holder has it.
bool tryLock(int fd, const std::filesystem::path& path) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "cannot lock " + path.string());
        }
    }
    return true;
}

bool sameFile(int fd, const std::filesystem::path& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

ExtensionHostLock::ExtensionHostLock(const Folders& folders) : folder_(extensionSocketDirectory(folders)) {}

bool ExtensionHostLock::tryAcquire() {
    if (held_) {
        return true;
    }
    Folders::ensurePrivateDirectory(folder_.parent_path());
    Folders::ensurePrivateDirectory(folder_);
    FileDescriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folder) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + folder_.string());
    }
    if (tryLock(folder.get(), folder_)) {
        held_ = std::move(folder);
    }
    return isHeld();
}

std::filesystem::path extensionDomainLockPath(const Folders& folders, std::string_view domainId) {
    return extensionSocketDirectory(folders) / (encodeDomainIdForFileName(domainId) + ".lock");
}

ExtensionDomainLock::ExtensionDomainLock(std::filesystem::path path, FileDescriptor file)
    : path_(std::move(path)), file_(std::move(file)) {}

std::optional<ExtensionDomainLock> ExtensionDomainLock::tryAcquire(const Folders& folders,
                                                                   std::string_view domainId) {
    ensureExtensionsFolder(folders);
    auto path = extensionDomainLockPath(folders, domainId);
    for (int round = 0; round < kMaxLockRounds; ++round) {
        FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file) {
            throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
        }
        if (!tryLock(file.get(), path)) {
            return std::nullopt;
        }
        // The holder before us may have removed the file after our open: then this lock guards nothing.
        if (sameFile(file.get(), path)) {
            return ExtensionDomainLock(std::move(path), std::move(file));
        }
    }
    return std::nullopt;
}

ExtensionDomainLock& ExtensionDomainLock::operator=(ExtensionDomainLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
    }
    return *this;
}

ExtensionDomainLock::~ExtensionDomainLock() {
    release();
}

// Nobody else removes the file while we hold its lock, so the name still names it; checked all the same.
void ExtensionDomainLock::release() noexcept {
    if (file_ && sameFile(file_.get(), path_)) {
        ::unlink(path_.c_str());
    }
    file_ = FileDescriptor();
}

bool removeAbandonedExtensionFiles(const Folders& folders, std::string_view domainId) {
    try {
        const auto claim = ExtensionDomainLock::tryAcquire(folders, domainId);
        return claim && removeStaleExtensionSocket(extensionSocketPath(folders, domainId));
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace quarn::platform
