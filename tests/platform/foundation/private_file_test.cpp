/*
 * Checks how private files are read, replaced, narrowed to a private mode and locked, using real
 * files under a temporary root. The table-driven tests empty dir_, let the case build whatever
 * should lie at the target, make the call and then inspect the result on disk. Refusals are
 * compared by reason and exact message, failed replacements by step and errno. The mode checks
 * rely on the fixture's umask of 0077 being in force throughout, and the link checks on a target
 * that would visibly change if a link were followed.
 */
#include "platform/foundation/private_file.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_xdg_environment.hpp"
#include "support/test_files.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Reason = PrivateFileError::Reason;
using Step = ReplaceFailure::Step;
using quarn::testing::readText;

using quarn::testing::modeOf;

// Entries come in an unspecified order and without "." and "..", so an exact ElementsAre() on the
// result suits a folder with a single entry.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class PrivateFileTest : public testing::XdgTest {
  protected:
    // A strict umask throughout: a file that replaceFileAtomically() gives a wider mode shows that the mode
    // is set exactly, not filtered.
    PrivateFileTest() : previousUmask_(::umask(0077)) { fs::create_directories(dir_); }
    // The umask belongs to the whole process, so leaving 0077 in place would change the files that
    // later tests create.
    ~PrivateFileTest() override { ::umask(previousUmask_); }

    // The mode needs a separate chmod because creation is filtered by the umask: 0620 & ~0077
    // would leave 0600. The temporary stream closes at the end of its statement, so the text is on
    // disk before the mode changes. A failed ASSERT here returns from this helper only, not from
    // the calling test.
    void writeRaw(const std::string& text, mode_t mode = 0600) {
        std::ofstream(file_) << text;
        ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
    }

    const mode_t previousUmask_;
    // Must stay declared before file_, which is built from it; the constructor body creates the
    // folder once both are set.
    const fs::path dir_ = xdg_.root() / "files";
    const fs::path file_ = dir_ / "data.json";
};

TEST_F(PrivateFileTest, ReadsOnlyAPrivateRegularFileOfOursWithinTheCap) {
    struct Case {
        const char* label;
        std::function<void()> make;
        PrivateFileRules rules;
        std::optional<Reason> refused;  // nothing: the contents are read
        const char* message;
    };
    // The cap is inclusive: the 8 bytes of "12345678" are read, while the 9 bytes of "123456789"
    // are refused as tooLarge.
    const PrivateFileRules strict{.maxBytes = 8};
    const std::vector<Case> cases = {
        {"a private file at the cap", [&] { writeRaw("12345678"); }, strict, std::nullopt, ""},
        {"a file one byte over the cap", [&] { writeRaw("123456789"); }, strict, Reason::tooLarge,
         "it is larger than 8 bytes"},
        {"a file its group may write", [&] { writeRaw("{}", 0620); }, strict, Reason::writableByOthers,
         "it is writable by other users"},
        {"a file others may write", [&] { writeRaw("{}", 0602); }, strict, Reason::writableByOthers,
         "it is writable by other users"},
        {"a file others may write, allowed by the rules", [&] { writeRaw("{}", 0666); },
         PrivateFileRules{.maxBytes = 8, .refuseWritableByOthers = false}, std::nullopt, ""},
        {"a symbolic link to a private file",
         [&] {
             std::ofstream(dir_ / "real.json") << "{}";
             fs::create_symlink(dir_ / "real.json", file_);
         },
         strict, Reason::symbolicLink, "it is a symbolic link"},
        {"a folder", [&] { fs::create_directories(file_); }, strict, Reason::notRegularFile,
         "it is not a regular file"},
        {"a FIFO, which must not block the open", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); },
         strict, Reason::notRegularFile, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A case may leave a file, link, folder or FIFO at file_. Removing the whole tree clears
        // any of them, and a link is removed without touching its target.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.make();
        try {
            const auto bytes = readPrivateFile(file_, c.rules);
            // Reached only when nothing was thrown, so a case that expects a refusal fails here.
            EXPECT_FALSE(c.refused) << "read succeeded";
            EXPECT_EQ(bytes, readText(file_));
        } catch (const PrivateFileError& error) {
            // Wrapping the reason lets one comparison cover both kinds of case: where success was
            // expected, refused is empty and never equals a filled optional, so an unexpected
            // refusal fails too.
            EXPECT_EQ(std::optional(error.reason()), c.refused);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// Absence is an empty optional and not a PrivateFileError, which keeps it distinct from a file
// that exists but is refused.
TEST_F(PrivateFileTest, AMissingFileReadsAsNothing) {
    EXPECT_EQ(readPrivateFile(file_, {.maxBytes = 8}), std::nullopt);
}

TEST_F(PrivateFileTest, ReplacesWithExactlyTheModeLeavingNoTemporaryAndNeverWritingThroughALink) {
    const fs::path victim = xdg_.root() / "victim.txt";
    std::ofstream(victim) << "keep";
    // The target lies outside dir_, so writing through the link would overwrite "keep" without
    // adding anything to the folder.
    fs::create_symlink(victim, file_);

    // By path, over the link.
    ASSERT_EQ(replaceFileAtomically(file_, "first", 0640), std::nullopt);
    EXPECT_EQ(readText(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(file_));
    EXPECT_EQ(readText(file_), "first");
    EXPECT_EQ(modeOf(file_), 0640u);

    // By folder descriptor, over the file written above.
    const FileDescriptor folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // The name is resolved against the open folder. Going from 0640 to 0600 also shows that the
    // replaced file's mode is not carried over.
    ASSERT_EQ(replaceFileAtomically(folder.get(), "data.json", "second", 0600), std::nullopt);
    EXPECT_EQ(readText(file_), "second");
    EXPECT_EQ(modeOf(file_), 0600u);
    EXPECT_THAT(namesIn(dir_), ElementsAre("data.json"));
}

TEST_F(PrivateFileTest, ReplacesAFileWhoseNameHasTheLongestLengthAllowed) {
    // 255 bytes is the usual Linux limit for one name. A temporary named by appending a suffix to
    // the target's name would exceed it and fail with ENAMETOOLONG.
    const std::string name(255, 'n');
    ASSERT_EQ(replaceFileAtomically(dir_ / name, "long", 0600), std::nullopt);
    EXPECT_EQ(readText(dir_ / name), "long");
    EXPECT_THAT(namesIn(dir_), ElementsAre(name));
}

TEST_F(PrivateFileTest, AFailedReplaceNamesItsStepAndLeavesNoTemporary) {
    struct Case {
        const char* label;
        fs::path target;
        std::function<void()> make;
        Step step;
        int errorNumber;
    };
    // The two cases fail at different moments. Without the folder no temporary can be created, so
    // ENOENT comes first. With a folder at the target, the failure comes only at the rename, when
    // a temporary already exists and has to be removed.
    const std::vector<Case> cases = {
        {"a missing folder", dir_ / "missing" / "data.json", [] {}, Step::createTemporary, ENOENT},
        {"a folder in place of the target", file_,
         [&] {
             fs::create_directories(file_);
             std::ofstream(file_ / "inside") << "x";
         },
         Step::rename, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.make();
        const auto failure = replaceFileAtomically(c.target, "bytes", 0600);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->step, c.step);
        EXPECT_EQ(failure->errorNumber, c.errorNumber);
        // In the first case dir_ is empty and this holds trivially; the rename case is the one
        // that proves the cleanup.
        EXPECT_THAT(namesIn(dir_), ::testing::Each(::testing::Not(HasSubstr(".tmp"))));
    }
}

TEST_F(PrivateFileTest, SettingThePrivateModeChangesOnlyARegularFileOfOursNeverThroughALink) {
    const fs::path target = dir_ / "target";
    struct Case {
        const char* label;
        std::function<void()> make;
        bool create;
        bool succeeds;
        std::optional<mode_t> mode;  // of what lies at file_ afterwards (not followed); none: nothing
    };
    // The expected modes of the refused cases are those the objects had already: a folder created
    // under umask 0077 has 0777 & ~0077 = 0700, and Linux reports 0777 for a symbolic link itself.
    const std::vector<Case> cases = {
        {"a wider file", [&] { writeRaw("kept", 0644); }, false, true, 0600},
        {"a narrower file", [&] { writeRaw("kept", 0400); }, true, true, 0600},
        {"a missing file", [] {}, false, true, std::nullopt},
        {"a missing file to create, despite the umask", [] {}, true, true, 0600},
        {"a folder", [&] { fs::create_directories(file_); }, true, false, 0700},
        {"a symbolic link",
         [&] {
             std::ofstream(target) << "target";
             ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
             fs::create_symlink(target, file_);
         },
         true, false, 0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.make();
        // Gives text only for a regular file at file_ itself. A folder, a link or nothing yields
        // an empty string, so the before and after comparison carries weight only for regular
        // files.
        const auto contents = [&] {
            return fs::is_regular_file(fs::symlink_status(file_)) ? readText(file_) : std::string();
        };
        const std::string before = contents();

        EXPECT_EQ(setPrivateFileMode(file_, 0600, c.create), c.succeeds);

        if (c.mode) {
            EXPECT_EQ(modeOf(file_), *c.mode);
            EXPECT_EQ(contents(), before) << "the contents stay";
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(file_)));
        }
    }
    // Works only because the link case is last in the table: another case after it would empty
    // dir_ and remove the target.
    EXPECT_EQ(modeOf(target), 0644u) << "a link's target is never changed";
}

TEST_F(PrivateFileTest, AnExclusiveFileLockHoldsOthersOffForItsLife) {
    // A flock lock belongs to the open file description, so a second open in the same process
    // competes just as another program would. LOCK_NB turns waiting into a failure, without which
    // the check would hang while the lock is held.
    const auto otherCanLock = [&] {
        const FileDescriptor other(::open(file_.c_str(), O_RDWR | O_CLOEXEC));
        return other && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
    };
    {
        // The fixture creates only the folder, so the lock itself has to create the file, with
        // mode 0600.
        const ExclusiveFileLock lock(file_);
        EXPECT_EQ(modeOf(file_), 0600u);
        EXPECT_FALSE(otherCanLock());
    }
    EXPECT_TRUE(otherCanLock());

    // The link dangles, so an open that followed it with permission to create would make
    // "elsewhere".
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
    EXPECT_THROW(ExclusiveFileLock(dir_ / "link"), std::system_error);
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere")) << "never created through a link";
}

}  // namespace
}  // namespace quarn::platform
