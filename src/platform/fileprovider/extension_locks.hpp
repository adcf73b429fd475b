#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/foundation/private_file.hpp"

namespace quarn::platform {

class Folders;

// Who may do what with the extensions of this user's domains. Both locks are exclusive flock(2) locks,
// taken without waiting, never inherited by a child process (close-on-exec) and released by the kernel
// however their holder ends, so a holder that was killed never keeps them.

// The right to start this user's extension processes: a lock on the extensions folder
// (<runtime dir>/extensions, made 0700 when missing), held by the one File Provider system that starts
// them for as long as it lives. A second copy of the application on the same folders finds it taken and
// starts no extension. Taken on the folder itself, it leaves no file behind.
class ExtensionHostLock {
  public:
    explicit ExtensionHostLock(const Folders& folders);

    // Takes the lock when it is free. True while this object holds it (from this call or an earlier one).
    // Throws FolderError or std::system_error when the folder cannot be made or opened.
    bool tryAcquire();
    bool isHeld() const { return held_.isOpen(); }

  private:
    std::filesystem::path folder_;
    FileDescriptor held_;
};

// One extension process's claim on its domain, held for the extension's life: a lock on
// <runtime dir>/extensions/<encoded domain id>.lock (0600). Only the holder binds the domain's socket or
// removes a socket file at its path, so an extension never replaces the socket of a live one. The lock file
// is removed when the claim ends (while it is still held); a file left by a holder that was killed is
// simply locked again. A claim is valid only while the path still names the locked file: one that was
// removed between the open and the lock is opened again.
class ExtensionDomainLock {
  public:
    // The claim, or none while another holder has it. Throws FolderError or std::system_error when the
    // folder or the file cannot be made.
    static std::optional<ExtensionDomainLock> tryAcquire(const Folders& folders, std::string_view domainId);

    ExtensionDomainLock(ExtensionDomainLock&&) noexcept = default;
    // Gives up this claim first (as the destructor does).
    ExtensionDomainLock& operator=(ExtensionDomainLock&& other) noexcept;
    ExtensionDomainLock(const ExtensionDomainLock&) = delete;
    ExtensionDomainLock& operator=(const ExtensionDomainLock&) = delete;
    // Removes the lock file, then releases the lock.
    ~ExtensionDomainLock();

    const std::filesystem::path& path() const { return path_; }

  private:
    ExtensionDomainLock(std::filesystem::path path, FileDescriptor file);
    void release() noexcept;

    std::filesystem::path path_;
    FileDescriptor file_;
};

std::filesystem::path extensionDomainLockPath(const Folders& folders, std::string_view domainId);

// Removes what an extension of the domain left behind when it ended without cleaning up (it was killed, it
// crashed): its socket file, when it is a socket of ours, and its lock file. Nothing is touched while an
// extension holds the domain: the claim is taken for the removal. Returns whether a socket file was
// removed; never throws (a folder that cannot be made counts as nothing removed).
bool removeAbandonedExtensionFiles(const Folders& folders, std::string_view domainId);

}  // namespace quarn::platform
