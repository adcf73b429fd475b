#pragma once

#include <filesystem>
#include <string>

#include "platform/appkit/running_application.hpp"
#include "platform/foundation/private_file.hpp"

namespace quarn::platform {

class Folders;

// Marks a program as running for as long as the object lives (see RunningApplications): a file named by
// its bundle identifier and process identifier in the registry folder, exclusively locked. The file is
// created under a hidden temporary name, locked and written (its content records the program, with its
// launch time) and only then renamed into place, so that every visible lock file is locked by a live
// process. The lock goes with the process however it ends; remove(), or destroying the object, also removes
// the file when its name still names it. Move-only.
class RunningApplicationLock {
  public:
    // Registers this process under `bundleIdentifier`. Throws RunningApplicationsError when the identifier
    // is not valid or the file cannot be made, or FolderError when the folder cannot be.
    RunningApplicationLock(const Folders& folders, const std::string& bundleIdentifier);
    // Registers `application` as given: for tools and tests that stand in for another program from this
    // process.
    RunningApplicationLock(const Folders& folders, const RunningApplication& application);
    ~RunningApplicationLock();
    RunningApplicationLock(RunningApplicationLock&&) noexcept = default;
    RunningApplicationLock& operator=(RunningApplicationLock&&) = delete;
    RunningApplicationLock(const RunningApplicationLock&) = delete;
    RunningApplicationLock& operator=(const RunningApplicationLock&) = delete;

    // Removes the file now, while it is still locked and when its name still names it; the program is no
    // longer listed as running. For the last moment before the process ends without running destructors.
    // Idempotent.
    void remove();

    const RunningApplication& application() const { return application_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    RunningApplication application_;
    std::filesystem::path path_;
    FileDescriptor directory_;
    FileDescriptor file_;
    bool removed_ = false;
};

}  // namespace quarn::platform
