/*
 * Turns report files left in the crash report folder into log lines, once the names have been
 * gathered and sorted. The folder is opened once, and the later checks and renames go through that
 * descriptor rather than the path. A file counts as collected only after its rename succeeds, so
 * the suffix on disk is the sole record of what has been handled.
 */
#include "common/log/crash_report_collector.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/crash_reporter.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/errno_text.hpp"

namespace quarn::common {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A report still to collect: a plain name that is neither hidden (a report being written) nor collected.
bool isPendingReportName(std::string_view name) {
    return !name.empty() && name.front() != '.' && !name.ends_with(CrashReportCollector::collectedSuffix);
}

}  // namespace

CrashReportCollector::CrashReportCollector(const platform::Environment& environment)
    : folders_(environment.folders) {}

std::size_t CrashReportCollector::collectIfNeeded() const {
    const auto directory = crashReportsDirectory(folders_);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing folder is the normal state before anything was reported, so it passes without
        // a warning.
        if (errno != ENOENT) {
            QuarnLog::warn(LogTag::mainApp, LogText::join("Crash reports not collected: cannot open ",
                                                          directory, ": ", platform::errnoText(errno)));
        }
        return 0;
    }
    // On success the stream owns the descriptor and closes it. On failure it still belongs to this
    // function, which closes it by hand after errno has been logged.
    const std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
    if (!stream) {
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("Crash reports not collected: ", platform::errnoText(errno)));
        ::close(fd);
        return 0;
    }
    // Names are gathered before any rename, since changing a directory while reading it may or may
    // not show the new entries. Sorting then makes the log order independent of the file system.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream.get())) {
        if (isPendingReportName(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    std::sort(names.begin(), names.end());

    const int folder = ::dirfd(stream.get());
    std::size_t collected = 0;
    for (const auto& name : names) {
        struct stat info {};
        // The entry itself is examined, not a link's target, so links, folders and files that
        // vanished meanwhile are skipped.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        QuarnLog::info(LogTag::mainApp, LogText::join("Crash report found: ", name, " (",
                                                      static_cast<long long>(info.st_size), " bytes)"));
        const std::string target = name + collectedSuffix;
        // An existing target is never overwritten: if "a.txt.collected" is there, "a.txt" keeps
        // its name, is not counted, and is found again by the next call.
        if (::renameat2(folder, name.c_str(), folder, target.c_str(), RENAME_NOREPLACE) != 0) {
            QuarnLog::warn(
                LogTag::mainApp,
                LogText::join("Crash report ", name, " not marked collected: ", platform::errnoText(errno)));
            continue;
        }
        ++collected;
    }
    return collected;
}

}  // namespace quarn::common
