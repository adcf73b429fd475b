/*
 * Runs the clean-up and the opening of files in the extension group's transfers folder against
 * real files, folders and symbolic links. The fixture builds the path helper first; a test then
 * lays out the area with files of chosen age, calls the helper, and looks at what is left on disk,
 * at the count returned and at the lines in the log file. Ages are set against the fixture's wall
 * clock, so the limits can be tested to the second. Link tests put their targets outside the area
 * and check that those stay untouched.
 */
#include "common/sync/shared_transfer_paths.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log/quarn_log.hpp"
#include "support/environment_fixture.hpp"

namespace quarn::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class SharedTransferPathsTest : public quarn::testing::EnvironmentTest {
  protected:
    // The tests read the log back from its file, so it must be running before the first clean-up;
    // mainApp gives the "[mainApp]" tag they look for.
    void SetUp() override { QuarnLog::initialize(QuarnProcessType::mainApp, QuarnLog::Level::debug, false); }
    void TearDown() override { QuarnLog::shutdown(); }

    // Worked out from the environment instead of asked of paths_, so that a wrong directory()
    // shows as a difference.
    fs::path area() const {
        return environment_.folders.groupDir(environment_.settings.extensionAppGroup) / "transfers";
    }

    // A file in the area whose modification time lies `age` before the wall clock's now.
    fs::path makeFile(const fs::path& path, std::chrono::seconds age) {
        // Nested paths such as a/b/nested.bin need their folders first, because a file stream does
        // not create them.
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "data";
        // Comes after the stream has closed at the end of its statement; a later write would set
        // the modification time back to the present.
        setAge(path, age);
        return path;
    }

    void setAge(const fs::path& path, std::chrono::seconds age) {
        // The cast drops the fraction of a second, so a file may turn out slightly older than
        // asked: 3599 s can become 3599.9 s, which is still below a limit of 3600 s.
        const auto when = std::chrono::duration_cast<std::chrono::seconds>(
            (clock_.wallClock().now() - age).time_since_epoch());
        const timespec times[2] = {{when.count(), 0}, {when.count(), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    std::vector<std::string> logLines() const {
        // Without the flush, lines still waiting to be written would be missing from the file read
        // below.
        QuarnLog::flush();
        std::vector<std::string> lines;
        std::ifstream in(environment_.folders.stateDir() / "orvex-quarn.log");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Built before SetUp starts the log. The link tests create links straight in the area, so the
    // folder must exist once this is constructed.
    SharedTransferPaths paths_{environment_};
};

TEST_F(SharedTransferPathsTest, CreatesThePrivateAreaInTheExtensionGroup) {
    EXPECT_EQ(paths_.directory(), area());
    struct stat info {};
    // Uses lstat so that a link pointing to a folder would not pass for the area itself.
    ASSERT_EQ(::lstat(area().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(SharedTransferPathsTest, RemovesFilesAtLeastAsOldAsTheLimitAtEveryDepth) {
    const auto fresh = makeFile(area() / "fresh.bin", 0s);
    const auto almost = makeFile(area() / "almost.bin", 3599s);
    // The limit is inclusive: at 3600 s this file goes, while the one of 3599 s stays.
    const auto exact = makeFile(area() / "exact.bin", 3600s);
    const auto old = makeFile(area() / "old.bin", 7200s);
    const auto nestedOld = makeFile(area() / "a" / "b" / "nested.bin", 86400s);
    const auto nestedFresh = makeFile(area() / "a" / "kept.bin", 10s);

    // The three are exact.bin, old.bin and a/b/nested.bin; a/kept.bin shows that a file is judged
    // by its own age, not by its folder's.
    EXPECT_EQ(paths_.cleanStaleFiles(3600s), 3u);

    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(almost));
    EXPECT_TRUE(fs::exists(nestedFresh));
    EXPECT_FALSE(fs::exists(exact));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(nestedOld));
    // Folders stay, also when they are left empty.
    EXPECT_TRUE(fs::is_directory(area() / "a" / "b"));

    const auto lines = logLines();
    // One summary line is expected for the whole run, not one for each removed file.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("[info] [mainApp] Cleaned 3 stale transfer file(s)") !=
                                       std::string::npos;
                            }),
              1);
}

TEST_F(SharedTransferPathsTest, ZeroRemovesEveryRegularFileEvenOneFromTheFuture) {
    // The negative age puts the time 600 s ahead. Compared plainly, -600 s is less than a limit of
    // 0 s and the file would stay, so zero must drop the age test.
    const auto future = makeFile(area() / "future.bin", -600s);
    const auto now = makeFile(area() / "now.bin", 0s);
    fs::create_directories(area() / "empty");

    EXPECT_EQ(paths_.cleanStaleFiles(0s), 2u);

    EXPECT_FALSE(fs::exists(future));
    EXPECT_FALSE(fs::exists(now));
    EXPECT_TRUE(fs::is_directory(area() / "empty"));
}

TEST_F(SharedTransferPathsTest, NothingStaleLogsNothing) {
    makeFile(area() / "fresh.bin", 5s);

    EXPECT_EQ(paths_.cleanStaleFiles(3600s), 0u);

    for (const auto& line : logLines()) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("Cleaned")));
    }
}

TEST_F(SharedTransferPathsTest, SymbolicLinksAreLeftAloneAndNeverFollowed) {
    const fs::path outside = xdg_.root() / "outside";
    // A day old and within reach of a limit of zero, so a clean-up that followed a link would
    // delete it.
    const auto outsideFile = makeFile(outside / "victim.bin", 86400s);
    const auto outsideNested = makeFile(outside / "dir" / "deep.bin", 86400s);
    fs::create_symlink(outsideFile, area() / "file-link");
    fs::create_symlink(outside / "dir", area() / "dir-link");
    fs::create_directories(area() / "sub");
    // A link below a real folder checks the descent too, not just the top level.
    fs::create_symlink(outside, area() / "sub" / "escape");

    EXPECT_EQ(paths_.cleanStaleFiles(0s), 0u);

    EXPECT_TRUE(fs::exists(outsideFile));
    EXPECT_TRUE(fs::exists(outsideNested));
    EXPECT_TRUE(fs::is_symlink(area() / "file-link"));
    EXPECT_TRUE(fs::is_symlink(area() / "dir-link"));
    EXPECT_TRUE(fs::is_symlink(area() / "sub" / "escape"));
}

TEST_F(SharedTransferPathsTest, AnAreaReplacedByALinkIsNotCleaned) {
    const fs::path outside = xdg_.root() / "outside";
    const auto outsideFile = makeFile(outside / "victim.bin", 86400s);
    // The swap happens after paths_ was built, so the area has to be examined again at the time of
    // the clean-up.
    fs::remove_all(area());
    fs::create_symlink(outside, area());

    EXPECT_EQ(paths_.cleanStaleFiles(0s), 0u);

    EXPECT_TRUE(fs::exists(outsideFile));
    const auto lines = logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("[error] [mainApp] Transfer area clean-up failed") != std::string::npos;
    }));
}

TEST_F(SharedTransferPathsTest, IsInsideAcceptsOnlyPlainPathsBelowTheArea) {
    makeFile(area() / "sub" / "present.bin", 0s);
    fs::create_symlink(xdg_.root(), area() / "link-dir");
    fs::create_symlink(area() / "sub" / "present.bin", area() / "link-file");
    // Shares the beginning of its name with the area, so comparing the paths as text prefixes
    // would wrongly accept files in it.
    fs::create_directories(area().parent_path() / "transfers-other");

    struct Case {
        fs::path path;
        bool inside;
    };
    // The last name may be missing but its folder may not: sub/new.bin passes, missing/new.bin
    // does not. Dot components are refused even where they lead back inside, as in sub/../new.bin,
    // and so are links and relative paths.
    const Case cases[] = {
        {area() / "new.bin", true},
        {area() / "sub" / "present.bin", true},
        {area() / "sub" / "new.bin", true},
        {area() / "missing" / "new.bin", false},
        {area(), false},
        {area() / "", false},
        {area() / ".." / "escape.bin", false},
        {area() / "sub" / ".." / "new.bin", false},
        {area() / "." / "new.bin", false},
        {area() / "link-dir" / "new.bin", false},
        {area() / "link-file", false},
        {area().parent_path() / "transfers-other" / "new.bin", false},
        {"/etc/passwd", false},
        {"transfers/new.bin", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths_.isInside(c.path), c.inside) << c.path;
    }
}

TEST_F(SharedTransferPathsTest, OpenInsideCreatesPrivateFilesBelowTheArea) {
    fs::create_directories(area() / "sub");
    std::error_code error;
    {
        const TransferFile file = paths_.openInside("sub/new.bin", O_WRONLY | O_CREAT | O_EXCL, error);
        ASSERT_TRUE(file) << error.message();
        EXPECT_FALSE(error);
        ASSERT_EQ(::write(file.fd(), "abc", 3), 3);
    }
    struct stat info {};
    ASSERT_EQ(::lstat((area() / "sub" / "new.bin").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 3);
}

TEST_F(SharedTransferPathsTest, OpenInsideRefusesNamesThatCouldLeaveTheArea) {
    // The view of length 3 keeps the zero byte inside the name; as a C string it would end after
    // "a" and look harmless. "a//b" and "a/" hold empty components.
    const std::string_view names[] = {"",   "/etc/passwd", "../x", "sub/../x", ".",
                                      "..", "a//b",        "a/",   "./a",      std::string_view("a\0b", 3)};
    for (const std::string_view name : names) {
        std::error_code error;
        const TransferFile file = paths_.openInside(name, O_RDONLY, error);
        EXPECT_FALSE(file) << name;
        // The error is "not permitted", not "not found", although these relative names do not
        // exist in the area: the name itself is refused.
        EXPECT_EQ(error, std::make_error_code(std::errc::operation_not_permitted)) << name;
    }
}

TEST_F(SharedTransferPathsTest, OpenInsideNeverWritesThroughALink) {
    const fs::path outside = xdg_.root() / "outside";
    const auto victim = makeFile(outside / "victim.bin", 0s);
    fs::create_symlink(victim, area() / "leaf-link");
    fs::create_symlink(outside, area() / "dir-link");

    // O_TRUNC would empty the target merely by opening it, so the size checked at the end reveals
    // a followed link even though nothing is written.
    for (const char* name : {"leaf-link", "dir-link/victim.bin"}) {
        std::error_code error;
        const TransferFile file = paths_.openInside(name, O_WRONLY | O_TRUNC, error);
        EXPECT_FALSE(file) << name;
        // Which error comes depends on where the link stands: as the last name it gives too many
        // links, as a folder on the way it may give not a directory.
        EXPECT_TRUE(error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory)
            << name << ": " << error.message();
    }
    // Still the four bytes of "data" that makeFile wrote.
    EXPECT_EQ(fs::file_size(victim), 4u);
}

}  // namespace
}  // namespace quarn::common
