#include "platform/foundation/private_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace quarn::platform {
namespace {

// Temporary names are unique within the process; O_EXCL settles a clash with another process or a leftover
// of a crashed one, and this many clashes in a row end the attempt.
constexpr int kTemporaryNameAttempts = 100;

[[noreturn]] void refuse(PrivateFileError::Reason reason, const std::string& text) {
    throw PrivateFileError(reason, text);
}

[[noreturn]] void failSystem(int error) {
    throw PrivateFileError(PrivateFileError::Reason::systemError, std::strerror(error), error);
}

[[noreturn]] void refuseTooLarge(std::size_t maxBytes) {
    refuse(PrivateFileError::Reason::tooLarge, "it is larger than " + std::to_string(maxBytes) + " bytes");
}

void checkOpenFile(int fd, const PrivateFileRules& rules) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        failSystem(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        refuse(PrivateFileError::Reason::notRegularFile, "it is not a regular file");
    }
    if (info.st_uid != ::geteuid()) {
        refuse(PrivateFileError::Reason::otherOwner,
               "it is owned by uid " + std::to_string(info.st_uid) + ", not by the current user");
    }
    if (rules.refuseWritableByOthers && (info.st_mode & 0022) != 0) {
        refuse(PrivateFileError::Reason::writableByOthers, "it is writable by other users");
    }
    if (static_cast<std::uintmax_t>(info.st_size) > rules.maxBytes) {
        refuseTooLarge(rules.maxBytes);
    }
}

std::string readUpTo(int fd, std::size_t maxBytes) {
    std::string bytes;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            failSystem(errno);
        }
        if (count == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
        if (bytes.size() > maxBytes) {
            refuseTooLarge(maxBytes);
        }
    }
}

// A hidden name beside `name`, unique in this process and never longer than a file name may be: a long
// target name is shortened in its temporary (at a character boundary), which only has to be unique.
std::string temporaryName(const std::string& name) {
    static std::atomic<unsigned long long> counter{0};
    const std::string suffix =
        "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    constexpr std::size_t kMaxNameBytes = 255;
    std::size_t keep = std::min(name.size(), kMaxNameBytes - 1 - suffix.size());
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    return "." + name.substr(0, keep) + suffix;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

bool FileDescriptor::close() {
    if (fd_ < 0) {
        return true;
    }
    return ::close(release()) == 0;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::string> readPrivateFile(const std::filesystem::path& file, const PrivateFileRules& rules) {
    // O_NOFOLLOW refuses a symbolic link; O_NONBLOCK keeps a planted FIFO from blocking the open.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT) {
            return std::nullopt;
        }
        if (error == ELOOP) {
            refuse(PrivateFileError::Reason::symbolicLink, "it is a symbolic link");
        }
        failSystem(error);
    }
    checkOpenFile(fd.get(), rules);
    return readUpTo(fd.get(), rules.maxBytes);
}

std::optional<ReplaceFailure> replaceFileAtomically(int directoryFd, const std::string& name,
                                                    std::string_view bytes, mode_t mode) {
    std::string temporary;
    FileDescriptor out;
    for (int attempt = 0; !out && attempt < kTemporaryNameAttempts; ++attempt) {
        temporary = temporaryName(name);
        out = FileDescriptor(::openat(directoryFd, temporary.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!out && errno != EEXIST) {
            break;
        }
    }
    if (!out) {
        return ReplaceFailure{ReplaceFailure::Step::createTemporary, errno};
    }
    const auto abandon = [&](ReplaceFailure::Step step) {
        const int error = errno;
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        return ReplaceFailure{step, error};
    };
    // openat applied the umask; the file gets exactly `mode`.
    if (::fchmod(out.get(), mode) != 0 || !writeAll(out.get(), bytes) || ::fsync(out.get()) != 0 ||
        !out.close()) {
        return abandon(ReplaceFailure::Step::write);
    }
    if (::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) {
        return abandon(ReplaceFailure::Step::rename);
    }
    return std::nullopt;
}

std::optional<ReplaceFailure> replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                                    mode_t mode) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        return ReplaceFailure{ReplaceFailure::Step::createTemporary, errno};
    }
    return replaceFileAtomically(directory.get(), file.filename().string(), bytes, mode);
}

bool setPrivateFileMode(const std::filesystem::path& file, mode_t mode, bool create) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return false;
        }
        if (!create) {
            return true;
        }
        // O_EXCL: only a file made here is opened, so no descriptor of an existing file is ever closed.
        const FileDescriptor made(
            ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (made) {
            return ::fchmod(made.get(), mode) == 0;  // the umask may have narrowed it
        }
        if (errno != EEXIST || ::lstat(file.c_str(), &info) != 0) {
            return false;
        }
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    if ((info.st_mode & 07777) == mode) {
        return true;
    }
    // The folders this is used in are the user's own 0700 ones: between the check and the change, only the
    // user could have put a link in place of the file.
    return ::chmod(file.c_str(), mode) == 0;
}

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& file)
    : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (!fd_) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "cannot lock " + file.string());
        }
    }
}

}  // namespace quarn::platform
