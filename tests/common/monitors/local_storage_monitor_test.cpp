#include "common/monitors/local_storage_monitor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_xdg_environment.hpp"

namespace quarn::common {
namespace {

constexpr std::uint64_t kGB = LocalStorageMonitor::kBytesPerGB;

TEST(LocalStorageMonitorTest, LevelsFollowFreeBytesAndShare) {
    struct Case {
        const char* name;
        std::uint64_t total;
        std::uint64_t free;
        StorageLevel level;
        std::uint64_t totalGB;
        std::uint64_t freeGB;
    };
    const Case cases[] = {
        {"plenty", 500 * kGB, 100 * kGB, StorageLevel::ok, 500, 100},
        {"share under 10 %", 500 * kGB, 49 * kGB, StorageLevel::warning, 500, 49},
        {"share at 10 %", 500 * kGB, 50 * kGB, StorageLevel::ok, 500, 50},
        {"under 5 GB on a small disk", 20 * kGB, 5 * kGB - 1, StorageLevel::warning, 20, 4},
        {"share under 2 %", 1000 * kGB, 19 * kGB, StorageLevel::error, 1000, 19},
        {"under 1 GB", 8 * kGB, kGB - 1, StorageLevel::error, 8, 0},
        {"whole gigabytes round down", 1'999'999'999'999, 999'999'999'999, StorageLevel::ok, 1999, 999},
        {"free above total counts as full free", 10 * kGB, 20 * kGB, StorageLevel::ok, 10, 10},
        {"a total of 0 cannot be judged", 0, 0, StorageLevel::ok, 0, 0},
        {"empty disk", 100 * kGB, 0, StorageLevel::error, 100, 0},
        {"sizes near 2^64", UINT64_MAX, UINT64_MAX / 4, StorageLevel::ok, UINT64_MAX / kGB,
         UINT64_MAX / 4 / kGB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = LocalStorageMonitor::measure(c.total, c.free);
        EXPECT_EQ(info.level, c.level);
        EXPECT_EQ(info.totalGB, c.totalGB);
        EXPECT_EQ(info.freeGB, c.freeGB);
        EXPECT_GE(info.percentageFree, 0.0);
        EXPECT_LE(info.percentageFree, 100.0);
    }
    EXPECT_DOUBLE_EQ(LocalStorageMonitor::measure(400 * kGB, 100 * kGB).percentageFree, 25.0);
}

TEST(LocalStorageMonitorTest, BannerMessageNamesTheSizesForEachLevel) {
    const auto error = LocalStorageMonitor::bannerMessage({StorageLevel::error, 500, 3, 0.6});
    const auto warning = LocalStorageMonitor::bannerMessage({StorageLevel::warning, 500, 40, 8.0});
    EXPECT_NE(error.find("3 GB free of 500 GB"), std::string::npos) << error;
    EXPECT_NE(warning.find("40 GB free of 500 GB"), std::string::npos) << warning;
    EXPECT_NE(error, warning);
}

TEST(LocalStorageMonitorTest, MeasuresTheFileSystemOfTheNearestExistingFolder) {
    testing::TempXdgEnvironment dir;
    const auto folder = dir.root() / "domains" / "not" / "yet";
    DiskStorageMonitor monitor(folder);
    EXPECT_EQ(DiskStorageMonitor::nearestExisting(folder), dir.root());
    const auto sizes = DiskStorageMonitor::readStatvfs(dir.root());
    EXPECT_GT(sizes.totalBytes, 0u);
    EXPECT_LE(sizes.freeBytes, sizes.totalBytes);
    const auto info = monitor.checkDiskSpace();
    EXPECT_LE(info.freeGB, info.totalGB);
    EXPECT_THROW(DiskStorageMonitor::readStatvfs(dir.root() / "missing"), std::system_error);
}

TEST(LocalStorageMonitorTest, AFailedMeasurementRepeatsTheLastGoodOne) {
    bool fail = true;
    std::uint64_t freeBytes = 0;
    DiskStorageMonitor monitor("/", [&](const std::filesystem::path&) {
        if (fail) {
            throw std::system_error(EIO, std::generic_category(), "statvfs");
        }
        return DiskStorageMonitor::DiskSizes{100 * kGB, freeBytes};
    });
    EXPECT_EQ(monitor.checkDiskSpace(), StorageInfo{}) << "enough space before any good measurement";

    fail = false;
    freeBytes = 5 * kGB;
    const auto low = monitor.checkDiskSpace();
    EXPECT_EQ(low.level, StorageLevel::warning);

    fail = true;
    EXPECT_EQ(monitor.checkDiskSpace(), low) << "a passing error neither raises nor clears the banner";

    fail = false;
    freeBytes = 50 * kGB;
    EXPECT_EQ(monitor.checkDiskSpace().level, StorageLevel::ok);
}

}  // namespace
}  // namespace quarn::common
