/*
 * Turns the size and free space of a file system into a level, whole gigabytes and a percentage,
 * and words the banner for them. A check walks up to a folder that exists, has the reader measure
 * it, then grades the two sizes in a pure function. The last good result is the one piece of state
 * that changes between checks; the mutex guards it, and a failed reading is answered from it.
 */
#include "common/monitors/local_storage_monitor.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "platform/foundation/errno_text.hpp"

namespace quarn::common {
namespace {

// a × b, or the largest value when the product does not fit.
std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    // The builtin stores the wrapped product and returns true on overflow, so that product is
    // discarded and the largest value stands in.
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace

StorageInfo LocalStorageMonitor::measure(std::uint64_t totalBytes, std::uint64_t freeBytes) {
    if (freeBytes > totalBytes) {
        freeBytes = totalBytes;
    }
    StorageInfo info;
    info.totalGB = totalBytes / kBytesPerGB;
    info.freeGB = freeBytes / kBytesPerGB;
    // Leaving early avoids a division by zero and keeps the defaults, level ok and 100 percent.
    if (totalBytes == 0) {
        return info;
    }
    info.percentageFree = static_cast<double>(freeBytes) / static_cast<double>(totalBytes) * 100.0;
    // Either limit alone is enough. With 400 GB in total, 30 GB free is 7.5 percent and gives a
    // warning although it is well above 5 GB.
    if (freeBytes < kErrorBelowBytes || info.percentageFree < kErrorBelowPercent) {
        info.level = StorageLevel::error;
    } else if (freeBytes < kWarningBelowBytes || info.percentageFree < kWarningBelowPercent) {
        info.level = StorageLevel::warning;
    }
    return info;
}

std::string LocalStorageMonitor::bannerMessage(const StorageInfo& info) {
    const std::string sizes = LogText::join(info.freeGB, " GB free of ", info.totalGB, " GB");
    switch (info.level) {
        case StorageLevel::error:
            return "Your disk is almost full (" + sizes +
                   "). Files from Orvex Quarn can't be downloaded until you free up space.";
        case StorageLevel::warning:
            return "Your disk is running low on space (" + sizes +
                   "). Free up space or release downloaded files.";
        case StorageLevel::ok:
            break;
    }
    return "Your disk has enough space (" + sizes + ").";
}

DiskStorageMonitor::DiskStorageMonitor(std::filesystem::path folder, Reader reader)
    : folder_(std::move(folder)), reader_(std::move(reader)) {}

DiskStorageMonitor::DiskSizes DiskStorageMonitor::readStatvfs(const std::filesystem::path& path) {
    struct statvfs stats {};
    if (::statvfs(path.c_str(), &stats) != 0) {
        throw std::system_error(errno, std::generic_category(), platform::errnoText("statvfs", errno));
    }
    return {saturatingProduct(stats.f_blocks, stats.f_frsize),
            saturatingProduct(stats.f_bavail, stats.f_frsize)};
}

std::filesystem::path DiskStorageMonitor::nearestExisting(const std::filesystem::path& folder) {
    auto path = folder.empty() ? std::filesystem::path(".") : folder;
    std::error_code error;
    // A path whose existence can't be determined counts as absent, since the error code overload
    // doesn't throw. The root has no relative part, which ends the loop. A relative "x/y" shrinks
    // to "x", then to an empty path, answered as ".".
    while (!std::filesystem::exists(path, error) && path.has_relative_path()) {
        path = path.parent_path();
        if (path.empty()) {
            return ".";
        }
    }
    return path;
}

StorageInfo DiskStorageMonitor::checkDiskSpace() {
    const auto path = nearestExisting(folder_);
    DiskSizes sizes;
    try {
        sizes = reader_(path);
    } catch (const std::exception& error) {
        QuarnLog::warn(LogTag::mainApp, LogText::join("Local storage check failed for ", path, ": ",
                                                      error.what(), " — keeping the last result"));
        std::lock_guard lock(mutex_);
        return lastGood_.value_or(StorageInfo{});
    }
    const auto info = measure(sizes.totalBytes, sizes.freeBytes);
    // Taken only after the reader has returned, so a slow file system doesn't hold up other
    // threads on the lock.
    std::lock_guard lock(mutex_);
    lastGood_ = info;
    return info;
}

}  // namespace quarn::common
