/*
 * Runs the crash report collector against a temporary state folder and checks what it logs, what
 * it renames and what it leaves alone. The fixture starts the process-wide log first, since the
 * collector's results can be read back only from the log file and the folder. Tests put files in
 * the reports folder, call collectIfNeeded for its count, then compare the log lines and the
 * remaining names.
 */
#include "common/log/crash_report_collector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log/crash_reporter.hpp"
#include "common/log/quarn_log.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::common {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class CrashReportCollectorTest : public quarn::testing::XdgTest {
  protected:
    void SetUp() override { QuarnLog::initialize(QuarnProcessType::mainApp, QuarnLog::Level::debug, false); }
    void TearDown() override { QuarnLog::shutdown(); }

    fs::path reports() const { return crashReportsDirectory(folders_); }

    void writeReport(const std::string& name, const std::string& content) const {
        fs::create_directories(reports());
        std::ofstream(reports() / name) << content;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(reports())) {
            found.push_back(entry.path().filename());
        }
        return found;
    }

    // Flushes first, because lines still buffered would be missing from the file read here.
    std::vector<std::string> collectorLines() const {
        QuarnLog::flush();
        std::vector<std::string> lines;
        std::ifstream in(folders_.stateDir() / "orvex-quarn.log");
        for (std::string line; std::getline(in, line);) {
            if (line.find("Crash report") != std::string::npos) {
                // Cuts at the first bracket, so "2026-12-17 04:41:54.123 +0000 [info] ..." becomes
                // "[info] ..." and can be compared exactly.
                lines.push_back(line.substr(line.find('[')));
            }
        }
        return lines;
    }

    // Must stay above collector_, which is built from it, as members are initialised in
    // declaration order.
    platform::Folders folders_ = platform::Folders::fromEnvironment();
    CrashReportCollector collector_{folders_};
};

TEST_F(CrashReportCollectorTest, MissingFolderCollectsNothing) {
    EXPECT_EQ(collector_.collectIfNeeded(), 0u);
    EXPECT_FALSE(fs::exists(reports()));
    EXPECT_THAT(collectorLines(), IsEmpty());
}

TEST_F(CrashReportCollectorTest, LogsAndMarksEachNewReportOnce) {
    writeReport("crash-1800000000-42.txt", "0123456789");
    writeReport("hang-1800000100-42-1.txt", "abc");
    // This name, the hidden .tmp file and the subfolder must be skipped, so five entries give a
    // count of 2.
    writeReport("crash-1700000000-7.txt.collected", "old");
    writeReport(".hang-1800000200-42-2.txt.tmp", "being written");
    fs::create_directories(reports() / "folder");

    EXPECT_EQ(collector_.collectIfNeeded(), 2u);

    EXPECT_THAT(collectorLines(),
                ElementsAre("[info] [mainApp] Crash report found: crash-1800000000-42.txt (10 bytes)",
                            "[info] [mainApp] Crash report found: hang-1800000100-42-1.txt (3 bytes)"));
    EXPECT_THAT(names(), UnorderedElementsAre(
                             "crash-1800000000-42.txt.collected", "hang-1800000100-42-1.txt.collected",
                             "crash-1700000000-7.txt.collected", ".hang-1800000200-42-2.txt.tmp", "folder"));

    // The first pass renamed both reports, so the second finds none and adds no log lines.
    EXPECT_EQ(collector_.collectIfNeeded(), 0u);
    EXPECT_EQ(collectorLines().size(), 2u);
}

TEST_F(CrashReportCollectorTest, LinksAreNotCollectedAndTheirTargetsAreUntouched) {
    const fs::path victim = xdg_.root() / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::create_directories(reports());
    // The link has a report's name, so only its file type can exclude it.
    fs::create_symlink(victim, reports() / "crash-1-1.txt");

    EXPECT_EQ(collector_.collectIfNeeded(), 0u);

    EXPECT_TRUE(fs::is_symlink(reports() / "crash-1-1.txt"));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_FALSE(fs::exists(xdg_.root() / "victim.txt.collected"));
}

TEST_F(CrashReportCollectorTest, AReportWhoseCollectedNameIsTakenStaysToBeCollected) {
    writeReport("crash-5-5.txt", "new");
    // Occupies the name that collecting crash-5-5.txt would rename to, and a plain rename would
    // replace it.
    writeReport("crash-5-5.txt.collected", "earlier");

    EXPECT_EQ(collector_.collectIfNeeded(), 0u);

    EXPECT_THAT(names(), UnorderedElementsAre("crash-5-5.txt", "crash-5-5.txt.collected"));
    // Names alone would not reveal an overwrite, so the earlier content is read back too.
    std::ifstream earlier(reports() / "crash-5-5.txt.collected");
    std::string text;
    std::getline(earlier, text);
    EXPECT_EQ(text, "earlier");
}

}  // namespace
}  // namespace quarn::common
