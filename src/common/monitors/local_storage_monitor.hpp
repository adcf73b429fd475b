#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/service/status_types.hpp"

namespace quarn::common {

// One measurement of the local disk: its level, its total size and free space in whole gigabytes of 10^9
// bytes (rounded down) and the free space as a percentage of the total.
struct StorageInfo {
    StorageLevel level = StorageLevel::ok;
    std::uint64_t totalGB = 0;
    std::uint64_t freeGB = 0;
    double percentageFree = 100.0;

    bool operator==(const StorageInfo&) const = default;
};

// Watches the free space of the disk that holds the domain folders. Tests replace it through this
// interface; the application uses DiskStorageMonitor.
//
// Levels, from the free space in bytes (b) and as a share of the total (p):
//   error    b < 1 GB   or p < 2 %
//   warning  b < 5 GB   or p < 10 %   (and not error)
//   ok       otherwise; also a disk that reports a total of 0, which cannot be judged
class LocalStorageMonitor {
  public:
    static constexpr std::uint64_t kBytesPerGB = 1'000'000'000;
    static constexpr std::uint64_t kErrorBelowBytes = 1 * kBytesPerGB;
    static constexpr double kErrorBelowPercent = 2.0;
    static constexpr std::uint64_t kWarningBelowBytes = 5 * kBytesPerGB;
    static constexpr double kWarningBelowPercent = 10.0;

    virtual ~LocalStorageMonitor() = default;

    // Measures the disk now. Never throws.
    virtual StorageInfo checkDiskSpace() = 0;

    // The measurement of a disk with these sizes in bytes (free is taken as at most total).
    static StorageInfo measure(std::uint64_t totalBytes, std::uint64_t freeBytes);

    // The banner's text for a measurement, in English, built by concatenation (no format string):
    //   error    "Your disk is almost full (F GB free of T GB). Files from Orvex Quarn can't be downloaded
    //            until you free up space."
    //   warning  "Your disk is running low on space (F GB free of T GB). Free up space or release downloaded
    //            files."
    //   ok       "Your disk has enough space (F GB free of T GB)."
    static std::string bannerMessage(const StorageInfo& info);
};

// The real disk: statvfs of the folder or, while it does not exist, of its nearest existing ancestor. Total
// is f_blocks × f_frsize, free is f_bavail × f_frsize (what an unprivileged user may still write). A failed
// statvfs logs a warning and answers the last good measurement (enough space before the first one), so a
// passing error neither raises nor clears a banner. Safe from any thread.
class DiskStorageMonitor final : public LocalStorageMonitor {
  public:
    struct DiskSizes {
        std::uint64_t totalBytes = 0;
        std::uint64_t freeBytes = 0;
    };
    // Reads the sizes of the file system that holds a path; throws std::system_error when it cannot.
    using Reader = std::function<DiskSizes(const std::filesystem::path&)>;

    explicit DiskStorageMonitor(std::filesystem::path folder, Reader reader = readStatvfs);

    StorageInfo checkDiskSpace() override;

    // The folder itself when it exists, else its nearest existing ancestor (at worst the root, or "." for a
    // relative path).
    static std::filesystem::path nearestExisting(const std::filesystem::path& folder);
    // statvfs: total f_blocks × f_frsize, free f_bavail × f_frsize (a product too large for 64 bits is
    // taken as the largest value).
    static DiskSizes readStatvfs(const std::filesystem::path& path);

  private:
    const std::filesystem::path folder_;
    const Reader reader_;
    std::mutex mutex_;
    std::optional<StorageInfo> lastGood_;
};

}  // namespace quarn::common
