#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/appkit/running_application.hpp"

namespace quarn::platform {

class Folders;

// The running applications could not be listed, or a lock could not be taken. A listing that fails never
// means "nothing runs".
class RunningApplicationsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The registry of running programs: the folder <runtime dir>/apps (0700), in which each program of the
// user holds, for its life, an exclusively locked file "<bundle identifier>@<pid>.lock" (see
// RunningApplicationLock). A file counts only while its lock is held, so a program that died, however it
// died, drops out at once. Its file, left behind, is removed by the next listing that finds it unlocked.
class RunningApplications {
  public:
    RunningApplications() = delete;

    static std::filesystem::path directory(const Folders& folders);

    // Every program whose lock is held, in launch order (RunningApplication::launchedBefore). A folder that
    // does not exist yet holds no program. Throws RunningApplicationsError when the folder or one of its lock
    // files cannot be read.
    //
    // A file whose lock is free belongs to a dead process. It is tested with a shared lock, which the
    // holder's exclusive lock refuses but which two listings can take at once, so that one listing removing a
    // stale file never makes another one take it for a live program. It is removed only when the name still
    // names the file that was tested.
    static std::vector<RunningApplication> list(const Folders& folders);

    // The programs of `bundleIdentifier`, in launch order. Throws like list().
    static std::vector<RunningApplication> withBundleIdentifier(const Folders& folders,
                                                                std::string_view bundleIdentifier);

    // Letters, digits, '.' and '-', not starting with '.', at most 200 characters.
    static bool isValidBundleIdentifier(std::string_view bundleIdentifier);
    static std::string lockFileName(std::string_view bundleIdentifier, pid_t pid);
    // The bundle identifier and process identifier that a lock file's name gives, or none for any other name.
    static std::optional<std::pair<std::string, pid_t>> parseLockFileName(std::string_view name);
};

}  // namespace quarn::platform
