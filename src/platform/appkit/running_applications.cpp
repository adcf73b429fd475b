/*
 * Finds the running programs by probing file locks instead of asking the system for its processes.
 * A listing walks the folder, lets parseLockFileName pick out the candidates, opens each one and
 * tries to lock it: success means a stale file to remove, refusal means a live holder to report.
 * The results are sorted at the end, and the lookup by identifier filters that same list. Building
 * and parsing file names are inverse operations that must change together, since the name alone
 * supplies the identifier and process number of an entry.
 */
#include "platform/appkit/running_applications.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/foundation/errno_text.hpp"
#include "platform/foundation/folders.hpp"
#include "platform/foundation/private_file.hpp"

namespace quarn::platform {

namespace {

constexpr std::string_view kLockSuffix = ".lock";
// With a 32-bit process number, the longest lock file name is 200 + 1 + 10 + 5 = 216 bytes. The
// temporary name used during registration adds at most 22 more, giving 238, which still fits the
// usual 255-byte limit on a file name.
constexpr std::size_t kMaxBundleIdentifierLength = 200;
// A lock file holds one small JSON object.
constexpr std::size_t kMaxLockFileBytes = 4096;

// Closes a directory stream.
struct DirectoryStream {
    explicit DirectoryStream(DIR* stream) : dir(stream) {}
    ~DirectoryStream() {
        if (dir != nullptr) {
            ::closedir(dir);
        }
    }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;

    DIR* dir;
};

// Reads from the start by explicit offset, so the descriptor's own position neither matters nor
// moves. A read error ends the loop like end of file does, and the caller gets whatever was
// collected.
std::string readSmall(int fd) {
    std::string content;
    char buffer[512];
    for (;;) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A chunk that would pass the limit is dropped whole. With full 512-byte reads, eight
        // chunks reach exactly 4096 and a ninth ends the loop, so an oversized file comes back cut
        // short.
        if (count <= 0 || content.size() + static_cast<std::size_t>(count) > kMaxLockFileBytes) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

// The launch time that the holder wrote into its file, else the one the system knows for its process.
std::uint64_t launchTimeOf(int fd, pid_t pid) {
    // With exceptions turned off, malformed or truncated text gives a discarded value, which is
    // not an object and so leads to the fallback. A negative or fractional launchTime falls
    // through in the same way.
    const auto json = nlohmann::json::parse(readSmall(fd), nullptr, false);
    if (json.is_object() && json.contains("launchTime") && json["launchTime"].is_number_unsigned()) {
        return json["launchTime"].get<std::uint64_t>();
    }
    // Zero stands for a launch time that neither source could give.
    return processStartTime(pid).value_or(0);
}

// Removes `name` when it still names the file open on `fd`.
void removeIfSameFile(int directoryFd, const std::string& name, int fd) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && ::fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        ::unlinkat(directoryFd, name.c_str(), 0);
    }
}

}  // namespace

std::filesystem::path RunningApplications::directory(const Folders& folders) {
    return folders.runtimeDir() / "apps";
}

std::vector<RunningApplication> RunningApplications::list(const Folders& folders) {
    const auto dir = directory(folders);
    const int directoryFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (directoryFd < 0) {
        if (errno == ENOENT) {
            return {};
        }
        throw RunningApplicationsError(errnoText("cannot open " + dir.string(), errno));
    }
    // The stream owns the descriptor from here on.
    DirectoryStream stream(::fdopendir(directoryFd));
    // When fdopendir fails it has not taken the descriptor over, so it must be closed by hand
    // here; otherwise closedir does it.
    if (stream.dir == nullptr) {
        const int error = errno;
        ::close(directoryFd);
        throw RunningApplicationsError(errnoText("cannot read " + dir.string(), error));
    }

    std::vector<RunningApplication> running;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It has to be cleared before each call, as the loop body leaves old values in it.
        errno = 0;
        const dirent* entry = ::readdir(stream.dir);
        if (entry == nullptr) {
            if (errno != 0) {
                throw RunningApplicationsError(errnoText("cannot read " + dir.string(), errno));
            }
            break;
        }
        const std::string name = entry->d_name;
        const auto parsed = parseLockFileName(name);
        if (!parsed) {
            continue;  // ".", "..", temporary files of holders being registered, anything else
        }
        // O_NONBLOCK keeps the open from waiting if the name belongs to a FIFO with no writer; the
        // file type check below then skips it.
        const FileDescriptor file(
            ::openat(directoryFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!file) {
            if (errno == ENOENT || errno == ELOOP) {
                continue;  // its holder went away meanwhile, or it is a symbolic link: never a lock
            }
            throw RunningApplicationsError(errnoText("cannot open " + (dir / name).string(), errno));
        }
        struct stat status {};
        if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        // flock locks belong to an open file description, and this open made a new one. A lock
        // held by the calling process itself is therefore refused too, and the caller appears in
        // its own listing.
        if (::flock(file.get(), LOCK_SH | LOCK_NB) == 0) {
            removeIfSameFile(directoryFd, name, file.get());
            continue;
        }
        // Only EWOULDBLOCK proves a holder. Any other error leaves the question open, so the whole
        // listing fails rather than guess.
        if (errno != EWOULDBLOCK) {
            throw RunningApplicationsError(
                errnoText("cannot test the lock of " + (dir / name).string(), errno));
        }
        running.push_back(
            RunningApplication{parsed->first, parsed->second, launchTimeOf(file.get(), parsed->second)});
    }
    std::sort(running.begin(), running.end(),
              [](const RunningApplication& a, const RunningApplication& b) { return a.launchedBefore(b); });
    return running;
}

std::vector<RunningApplication> RunningApplications::withBundleIdentifier(const Folders& folders,
                                                                          std::string_view bundleIdentifier) {
    auto running = list(folders);
    // An application without an identifier compares unequal to any text and is dropped. Erasing
    // keeps the remaining entries in their sorted order.
    std::erase_if(running, [bundleIdentifier](const RunningApplication& application) {
        return application.bundleIdentifier != bundleIdentifier;
    });
    return running;
}

// The permitted characters exclude '/', so a lock file name cannot lead out of the folder, and
// '@', so the separator stays unambiguous.
bool RunningApplications::isValidBundleIdentifier(std::string_view bundleIdentifier) {
    if (bundleIdentifier.empty() || bundleIdentifier.size() > kMaxBundleIdentifierLength ||
        bundleIdentifier.front() == '.') {
        return false;
    }
    return std::all_of(bundleIdentifier.begin(), bundleIdentifier.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-';
    });
}

std::string RunningApplications::lockFileName(std::string_view bundleIdentifier, pid_t pid) {
    return std::string(bundleIdentifier) + "@" + std::to_string(pid) + std::string(kLockSuffix);
}

std::optional<std::pair<std::string, pid_t>> RunningApplications::parseLockFileName(std::string_view name) {
    if (!name.ends_with(kLockSuffix)) {
        return std::nullopt;
    }
    name.remove_suffix(kLockSuffix.size());
    const auto at = name.rfind('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const auto bundleIdentifier = name.substr(0, at);
    const auto digits = name.substr(at + 1);
    pid_t pid = 0;
    // from_chars reports overflow through ec and stops at the first non-digit, so "12x" is caught
    // by the end pointer check. It accepts a minus sign, which is why the sign of the result is
    // tested as well.
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (!isValidBundleIdentifier(bundleIdentifier) || digits.empty() || result.ec != std::errc() ||
        result.ptr != digits.data() + digits.size() || pid <= 0) {
        return std::nullopt;
    }
    return std::make_pair(std::string(bundleIdentifier), pid);
}

}  // namespace quarn::platform
