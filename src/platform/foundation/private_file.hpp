#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::platform {

// Owns one file descriptor and closes it when destroyed. Move-only; -1 means "none".
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    explicit operator bool() const { return isOpen(); }

    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes now and reports whether close(2) succeeded (errno tells why not): after writing, a failed close
    // means the data may be lost. True when nothing was open.
    bool close();

  private:
    int fd_ = -1;
};

// Writes all of `bytes`, resuming after short writes and EINTR. False, with errno set, on any other error.
bool writeAll(int fd, std::string_view bytes);

// What readPrivateFile() accepts.
struct PrivateFileRules {
    // A file larger than this is refused rather than read into memory.
    std::size_t maxBytes = 0;
    // Whether a file that its group or other users may write (mode & 0022) is refused.
    bool refuseWritableByOthers = true;
};

// A file that exists but that readPrivateFile() refused or could not read. what() says why in a short
// phrase ("it is a symbolic link", "it is larger than 4194304 bytes", or the system's error text), never
// quoting the contents.
class PrivateFileError : public std::runtime_error {
  public:
    enum class Reason {
        symbolicLink,
        notRegularFile,
        otherOwner,
        writableByOthers,
        tooLarge,
        systemError,  // open, fstat or read failed; errorNumber() holds the errno
    };

    PrivateFileError(Reason reason, const std::string& text, int errorNumber = 0)
        : std::runtime_error(text), reason_(reason), errorNumber_(errorNumber) {}

    Reason reason() const { return reason_; }
    int errorNumber() const { return errorNumber_; }

  private:
    Reason reason_;
    int errorNumber_;
};

// The contents of `file`, read through one descriptor so that the checks and the read see the same file.
// Nothing when the file does not exist. Throws PrivateFileError when it is a symbolic link (never followed),
// not a regular file (a FIFO cannot block the open), owned by another user than the effective one, writable
// by its group or others (unless the rules allow it), larger than rules.maxBytes (also when it grows past
// that while being read), or when opening, checking or reading it fails.
std::optional<std::string> readPrivateFile(const std::filesystem::path& file, const PrivateFileRules& rules);

// Why replaceFileAtomically() failed, with the errno of the failing call. A failure leaves the target as it
// was and removes the temporary file.
struct ReplaceFailure {
    enum class Step {
        createTemporary,  // opening the folder (by path) or creating the temporary file in it
        write,            // setting the mode, writing, fsync or close of the temporary file
        rename,           // renaming the temporary file over the target
    };
    Step step;
    int errorNumber;
};

// Replaces the file `name` (a plain file name) in the open folder `directoryFd` with `bytes`: writes them to
// a new hidden temporary file of that folder, created exclusively (never through a symbolic link) with
// exactly `mode`, syncs and closes it, then renames it over `name`. Readers see the old file or the new one,
// never a part; a symbolic link in place of `name` is replaced, never written through. Nothing on success.
// The folder itself is not synced.
std::optional<ReplaceFailure> replaceFileAtomically(int directoryFd, const std::string& name,
                                                    std::string_view bytes, mode_t mode);

// The same for `file`, in the folder that its path names (opened following symbolic links, like any path).
std::optional<ReplaceFailure> replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                                    mode_t mode);

// Gives `file` exactly the permission bits `mode` when it is a regular file of the current user; with
// `create`, a missing file is first created empty. A symbolic link is never followed. Works on the path
// (no descriptor is opened on an existing file, so the POSIX record locks that another part of this process
// holds on it, such as a database's, are left alone). True when the file has the mode now (or is missing
// and not to be created); false, with errno set, when it cannot be created or changed, or is not a regular
// file of ours (EPERM).
bool setPrivateFileMode(const std::filesystem::path& file, mode_t mode, bool create = false);

// An exclusive flock(2) on `file` (created 0600 when missing, never through a symbolic link), taken on
// construction, waiting for other holders, and released when the object is destroyed. Throws
// std::system_error when the file cannot be opened or locked.
class ExclusiveFileLock {
  public:
    explicit ExclusiveFileLock(const std::filesystem::path& file);

  private:
    FileDescriptor fd_;
};

}  // namespace quarn::platform
