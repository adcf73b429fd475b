/*
 * Publishes an application as running by means of a locked file, and withdraws it again. The
 * constructor taking an identifier delegates to the one taking an application, which does the work
 * and throws at the first step that fails. The object keeps two descriptors open: the directory's
 * anchors the create, rename and unlink calls, and the file's carries the lock. Removal needs
 * both, along with path_, which is set only once the rename has succeeded.
 */
#include "platform/appkit/running_application_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "platform/appkit/running_applications.hpp"
#include "platform/foundation/folders.hpp"

namespace quarn::platform {

namespace {

std::string errorText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

std::string randomSuffix() {
    std::random_device device;
    std::ostringstream out;
    out << std::hex << device() << device();
    return out.str();
}

}  // namespace

RunningApplicationLock::RunningApplicationLock(const Folders& folders, const std::string& bundleIdentifier)
    : RunningApplicationLock(folders, currentApplication(bundleIdentifier)) {}

RunningApplicationLock::RunningApplicationLock(const Folders& folders, const RunningApplication& application)
    : application_(application) {
    // An application without an identifier becomes an empty string here, which the check below
    // rejects before anything is created on disk.
    const std::string bundleIdentifier = application_.bundleIdentifier.value_or("");
    if (!RunningApplications::isValidBundleIdentifier(bundleIdentifier)) {
        throw RunningApplicationsError("not a bundle identifier: \"" + bundleIdentifier + "\"");
    }
    const auto dir = RunningApplications::directory(folders);
    Folders::ensurePrivateDirectory(dir);
    directory_ = FileDescriptor(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!directory_) {
        throw RunningApplicationsError(errorText("cannot open " + dir.string(), errno));
    }

    const std::string name =
        RunningApplications::lockFileName(bundleIdentifier, application_.processIdentifier);
    // Hidden, and not named like a lock file, so that no listing looks at it before it is in place.
    const std::string temporary = "." + name + ".tmp-" + randomSuffix();
    // O_EXCL turns an existing name into an error, so the file locked and written below is one
    // that this call created.
    file_ = FileDescriptor(::openat(directory_.get(), temporary.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file_) {
        throw RunningApplicationsError(errorText("cannot create " + (dir / temporary).string(), errno));
    }
    const nlohmann::json content = {{"bundleIdentifier", bundleIdentifier},
                                    {"processIdentifier", application_.processIdentifier},
                                    {"launchTime", application_.launchTime}};
    if (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0 || !writeAll(file_.get(), content.dump())) {
        // Saved first, because unlinkat may overwrite errno before the message is built.
        const int error = errno;
        ::unlinkat(directory_.get(), temporary.c_str(), 0);
        throw RunningApplicationsError(errorText("cannot lock " + (dir / temporary).string(), error));
    }
    // Replaces a file of the same name that a dead process with the same identifier left behind.
    if (::renameat(directory_.get(), temporary.c_str(), directory_.get(), name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(directory_.get(), temporary.c_str(), 0);
        throw RunningApplicationsError(errorText("cannot register " + (dir / name).string(), error));
    }
    path_ = dir / name;
}

RunningApplicationLock::~RunningApplicationLock() {
    remove();
}

void RunningApplicationLock::remove() {
    if (!file_ || !directory_ || removed_) {
        return;
    }
    // Set before the attempt, so the destructor does nothing after an explicit call, even if that
    // call failed to unlink.
    removed_ = true;
    // Removed while still locked, and only when the name still names this file.
    const std::string name = path_.filename().string();
    struct stat opened {};
    struct stat named {};
    // Device and inode together identify a file. If another registration has since renamed its own
    // file onto this name, the numbers differ and that newer file stays. The descriptor is not
    // closed here, so the lock outlasts the name.
    if (::fstat(file_.get(), &opened) == 0 &&
        ::fstatat(directory_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        ::unlinkat(directory_.get(), name.c_str(), 0);
    }
}

}  // namespace quarn::platform
