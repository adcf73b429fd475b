/*
 * Checks how running programs make themselves known through lock files in one folder, and how
 * installed ones are found by their desktop entries. A RunningApplicationLock puts a file named
 * after the bundle and process identifiers into the folder and holds it until released;
 * RunningApplications::list reads the folder back, drops lock files that nobody holds and orders
 * the rest by launch. Most tests take locks under made-up process identifiers, so that this one
 * process can stand for several programs.
 */
#include "platform/appkit/running_applications.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/running_application_lock.hpp"
#include "platform/appkit/workspace.hpp"
#include "platform/foundation/folders.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RunningApplicationsTest : public testing::XdgTest {
  protected:
    // Keeps the order of the list, so a test can check launch order by process identifier alone.
    std::vector<pid_t> runningPids() {
        std::vector<pid_t> pids;
        for (const auto& application : RunningApplications::list(folders_)) {
            pids.push_back(application.processIdentifier);
        }
        return pids;
    }

    // A program that this test stands in for, launched at `launchTime`.
    static RunningApplication program(const std::string& bundleIdentifier, pid_t pid,
                                      std::uint64_t launchTime) {
        return RunningApplication{bundleIdentifier, pid, launchTime};
    }

    // The base class is constructed before this member, so the folders come from the environment
    // as the base has left it.
    Folders folders_ = Folders::fromEnvironment();
};

TEST_F(RunningApplicationsTest, HeldLocksAreListedInLaunchOrderUntilReleased) {
    EXPECT_THAT(RunningApplications::list(folders_), IsEmpty()) << "no folder yet: nothing runs";

    // Optional, so that the lock can be released in mid-test. The locks are taken out of launch
    // order: 900 started at 10 and is listed first, while 600 and 700 share the start time 50 and
    // go by process identifier.
    std::optional<RunningApplicationLock> later(std::in_place, folders_, program("com.orvex.quarn", 700, 50));
    const RunningApplicationLock identity(folders_, program("com.orvex.ovx", 900, 10));
    const RunningApplicationLock sameTick(folders_, program("com.orvex.quarn", 600, 50));

    EXPECT_EQ(RunningApplications::list(folders_),
              (std::vector<RunningApplication>{program("com.orvex.ovx", 900, 10),
                                               program("com.orvex.quarn", 600, 50),
                                               program("com.orvex.quarn", 700, 50)}));
    EXPECT_THAT(RunningApplications::withBundleIdentifier(folders_, "com.orvex.ovx"),
                ElementsAre(program("com.orvex.ovx", 900, 10)));

    // Read while the lock still exists, since it is needed after the release to see that the file
    // is gone.
    const auto path = later->path();
    EXPECT_EQ(path, RunningApplications::directory(folders_) / "com.orvex.quarn@700.lock");
    later.reset();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_THAT(runningPids(), ElementsAre(900, 600));
    // The folder is open to its owner alone, with no rights for group or others.
    EXPECT_EQ(fs::status(RunningApplications::directory(folders_)).permissions() & fs::perms::all,
              fs::perms::owner_all);
}

// remove() is for the last moment of a process that ends past its destructors.
TEST_F(RunningApplicationsTest, ARemovedLockIsNoLongerListedAndNeverRemovesAnotherHoldersFile) {
    std::optional<RunningApplicationLock> first(std::in_place, folders_, program("com.orvex.quarn", 700, 50));
    const auto path = first->path();

    first->remove();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_THAT(RunningApplications::list(folders_), IsEmpty());

    // Same identifiers as the first lock, so the same file name, but a later launch.
    const RunningApplicationLock second(folders_, program("com.orvex.quarn", 700, 60));
    // The first lock gave up its file with the earlier remove(). Neither a second call nor its
    // destructor may now delete by name, or the running second holder would vanish from the list.
    first->remove();
    first.reset();
    EXPECT_TRUE(fs::exists(path)) << "the name is another holder's now";
    EXPECT_THAT(RunningApplications::list(folders_), ElementsAre(program("com.orvex.quarn", 700, 60)));
}

TEST_F(RunningApplicationsTest, ThisProcessIsRegisteredWithItsOwnStartTime) {
    // Given just a bundle identifier, the lock fills in this process's own identifier and start
    // time.
    const RunningApplicationLock lock(folders_, "com.orvex.quarn");
    const auto listed = RunningApplications::list(folders_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front(), currentApplication("com.orvex.quarn"));
    EXPECT_GT(listed.front().launchTime, 0u);
    EXPECT_EQ(processStartTime(::getpid()), listed.front().launchTime);
}

TEST_F(RunningApplicationsTest, StaleFileOfADeadProcessDoesNotCountAndIsRemoved) {
    const RunningApplicationLock live(folders_, program("com.orvex.ovx", 900, 10));
    const auto dir = RunningApplications::directory(folders_);
    // What a process leaves behind when it dies: its file, without a lock. Beside it, names that are no
    // lock files (a holder's temporary file among them) are left alone.
    std::ofstream(dir / "com.orvex.quarn@4242.lock") << R"({"launchTime": 1})";
    std::ofstream(dir / ".com.orvex.quarn@4243.lock.tmp-1");
    std::ofstream(dir / "notes.txt");

    // Listing also does the clearing up. The stale file has readable content, but what counts is
    // whether a lock is held on it.
    EXPECT_THAT(runningPids(), ElementsAre(900));
    EXPECT_FALSE(fs::exists(dir / "com.orvex.quarn@4242.lock"));
    EXPECT_TRUE(fs::exists(dir / ".com.orvex.quarn@4243.lock.tmp-1"));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}

TEST_F(RunningApplicationsTest, ANewHolderReplacesTheStaleFileOfItsName) {
    const auto dir = RunningApplications::directory(folders_);
    // No lock has been taken yet, so the folder has to be made by hand before a file can be left
    // in it.
    Folders::ensurePrivateDirectory(dir);
    std::ofstream(dir / "com.orvex.quarn@500.lock") << "left by a dead process";

    const RunningApplicationLock lock(folders_, program("com.orvex.quarn", 500, 77));
    // The launch time 77 can be read back only if the new holder has replaced the old text with
    // its own record.
    EXPECT_THAT(RunningApplications::list(folders_), ElementsAre(program("com.orvex.quarn", 500, 77)));
}

TEST_F(RunningApplicationsTest, AFolderThatCannotBeReadIsAnErrorNotAnEmptyList) {
    const auto dir = RunningApplications::directory(folders_);
    // Makes just the parent, which leaves the folder's own path free for a plain file.
    fs::create_directories(dir.parent_path());
    std::ofstream(dir) << "not a folder";
    // A missing folder means that nothing runs, but one that cannot be read must not look the
    // same: a caller could otherwise take itself for the only instance. The workspace passes the
    // error on.
    EXPECT_THROW(RunningApplications::list(folders_), RunningApplicationsError);
    EXPECT_THROW(Workspace(folders_).runningApplications(), RunningApplicationsError);
}

TEST_F(RunningApplicationsTest, LockFileNames) {
    struct Case {
        std::string name;
        std::optional<std::pair<std::string, pid_t>> parsed;
    };
    // A valid name is a bundle identifier, "@", a process identifier and ".lock". The number must
    // be digits only and above zero; the identifier may not be empty, start with a dot or contain
    // a space.
    const std::vector<Case> cases{
        {"com.orvex.quarn@1234.lock", std::make_pair(std::string("com.orvex.quarn"), pid_t{1234})},
        {"a-b.c@1.lock", std::make_pair(std::string("a-b.c"), pid_t{1})},
        {"com.orvex.quarn@1234", std::nullopt},
        {"com.orvex.quarn@.lock", std::nullopt},
        {"com.orvex.quarn@0.lock", std::nullopt},
        {"com.orvex.quarn@12x.lock", std::nullopt},
        {"@12.lock", std::nullopt},
        {".hidden@12.lock", std::nullopt},
        {"bad id@12.lock", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunningApplications::parseLockFileName(c.name), c.parsed) << c.name;
    }
    EXPECT_EQ(RunningApplications::lockFileName("com.orvex.ovx", 77), "com.orvex.ovx@77.lock");
    // The identifier becomes part of a file name, so one with a path separator is refused before
    // it can lead out of the folder.
    EXPECT_THROW(RunningApplicationLock(folders_, "../escape"), RunningApplicationsError);
}

TEST(RunningApplicationTest, LaunchOrderIsStartTimeThenProcessIdentifier) {
    const RunningApplication early{"a", 900, 10};
    const RunningApplication sameTickLowPid{"a", 100, 20};
    const RunningApplication sameTickHighPid{"a", 200, 20};
    EXPECT_TRUE(early.launchedBefore(sameTickLowPid));
    EXPECT_FALSE(sameTickLowPid.launchedBefore(early));
    EXPECT_TRUE(sameTickLowPid.launchedBefore(sameTickHighPid));
    EXPECT_FALSE(sameTickHighPid.launchedBefore(sameTickLowPid));
    // Nothing launches before itself. Sorting with this comparison relies on that, as std::sort
    // needs a strict ordering.
    EXPECT_FALSE(early.launchedBefore(early));
}

class WorkspaceTest : public testing::XdgTest {};

TEST_F(WorkspaceTest, InstalledApplicationsAreTheirDesktopEntriesInSearchOrder) {
    const Folders folders = Folders::fromEnvironment();
    const auto system = xdg_.root() / "system-share";
    xdg_.set("XDG_DATA_DIRS", system.string());
    const Workspace workspace(folders);
    EXPECT_THAT(workspace.applicationFolders(),
                ElementsAre(xdg_.dataHome() / "applications", system / "applications"));

    fs::create_directories(system / "applications");
    // An empty file is enough, as the lookup goes by the name of the entry. The user's folder
    // comes first in the search but does not exist yet, so the system one is found.
    std::ofstream(system / "applications" / "com.orvex.ovx.desktop");
    EXPECT_EQ(workspace.urlForApplication("com.orvex.ovx"),
              system / "applications" / "com.orvex.ovx.desktop");

    fs::create_directories(xdg_.dataHome() / "applications");
    std::ofstream(xdg_.dataHome() / "applications" / "com.orvex.ovx.desktop");
    // The same workspace now finds the user's entry ahead of the system one, so the answer is
    // looked up anew and not remembered.
    EXPECT_EQ(workspace.urlForApplication("com.orvex.ovx"),
              xdg_.dataHome() / "applications" / "com.orvex.ovx.desktop");
    EXPECT_EQ(workspace.urlForApplication("com.orvex.missing"), std::nullopt);
    // Joined to the user's folder, this would lead back to the entry that was just created.
    // Getting nothing shows that the identifier itself is refused.
    EXPECT_EQ(workspace.urlForApplication("../applications/com.orvex.ovx"), std::nullopt);
    EXPECT_EQ(workspace.iconForFile("/opt/OVX.app"), ui::Image::fileIcon("/opt/OVX.app"));
}

}  // namespace
}  // namespace quarn::platform
