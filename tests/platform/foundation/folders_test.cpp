/*
 * Checks how Folders names the program's folders from the environment and how it creates them with
 * tight permissions. The fixtures build on XdgTest, whose xdg_ member supplies a root folder and
 * changes variables, so a test sets its variables first and only then calls
 * Folders::fromEnvironment(). Naming tests compare paths under that root. Creation tests put
 * folders, links or files on disk, call an ensure function and read the mode back with modeOf.
 * Refusals show up as a FolderError, and several tests also check that the disk was left as it
 * was.
 */
#include "platform/foundation/folders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_xdg_environment.hpp"
#include "support/test_files.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// The ownership test below expects this number spelled out in the error message, so the two have
// to change together.
constexpr uid_t kOtherUser = 65534;

using quarn::testing::modeOf;

// The mode is set by chmod because the umask cuts the mode of a new folder: 0777 under umask 022
// would come out as 0755. Only the last folder gets the mode, and an existing folder just has its
// mode changed. A failed assertion leaves this helper only; the calling test is marked as failed
// but runs on.
void makeDirectory(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Restoring in the destructor keeps the mask from leaking into later tests, even when the scope is
// left by an exception. The umask belongs to the whole process, so other threads that create files
// would feel it too.
class UmaskGuard {
  public:
    // umask() returns the mask it replaces, so one call both sets the new mask and saves the old
    // one.
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

  private:
    mode_t previous_;
};

// ---------------------------------------------------------------------------------------------------------
// Naming the folders from the environment

struct NamingCase {
    // Becomes part of the generated test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string name;
    // Variables changed from the fixture, where every one is set to an absolute folder under the root.
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    // Expected folders, relative to the fixture's root; "{uid}" stands for the effective uid.
    std::string config;
    std::string state;
    std::string data;
    std::string runtime;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NamingCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const NamingCase& c, std::ostream* out) {
    *out << c.name;
}

class FolderNamingTest : public testing::XdgTest, public ::testing::WithParamInterface<NamingCase> {
  protected:
    // The uid is known only at run time, so the marker in the table is filled in here: for uid
    // 1000, "tmp/orvex-quarn-{uid}" becomes tmp/orvex-quarn-1000 under the root. Text without the
    // marker passes through unchanged. The argument is taken by value because it is edited in
    // place.
    fs::path expected(std::string relative) const {
        if (auto at = relative.find("{uid}"); at != std::string::npos) {
            // 5 is the length of "{uid}".
            relative.replace(at, 5, std::to_string(::geteuid()));
        }
        return xdg_.root() / relative;
    }
};

TEST_P(FolderNamingTest, NamesEachFolderFromItsVariableOrFallback) {
    // The runtime fallback lives in the temporary directory; keep it inside the fixture.
    fs::create_directory(xdg_.root() / "tmp");
    xdg_.set("TMPDIR", (xdg_.root() / "tmp").string());
    // Applied after TMPDIR, so a case could override that as well. A nullopt means unset and ""
    // means set but empty; the table expects the same fallback for both.
    for (const auto& [variable, value] : GetParam().changes) {
        xdg_.set(variable, value);
    }

    const Folders folders = Folders::fromEnvironment();

    EXPECT_EQ(folders.configDir(), expected(GetParam().config));
    EXPECT_EQ(folders.stateDir(), expected(GetParam().state));
    EXPECT_EQ(folders.dataDir(), expected(GetParam().data));
    EXPECT_EQ(folders.runtimeDir(), expected(GetParam().runtime));
    // The settings file has no variable of its own and moves with the config folder.
    EXPECT_EQ(folders.settingsFile(), expected(GetParam().config) / "settings.json");
}

// A variable counts as unusable when it is unset, empty or relative, and each of these leads to
// the same fallback. XDG_STATE_HOME="./state", for example, gives home/.local/state/orvex-quarn
// and not a folder below the working directory. Config, state and data fall back to HOME; the
// runtime folder falls back to TMPDIR and carries the uid in its name, since users share that
// directory.
INSTANTIATE_TEST_SUITE_P(
    Environment, FolderNamingTest,
    ::testing::Values(
        NamingCase{
            "AllSet", {}, "config/orvex-quarn", "state/orvex-quarn", "data/orvex-quarn", "run/orvex-quarn"},
        NamingCase{"AllUnset",
                   {{"XDG_CONFIG_HOME", std::nullopt},
                    {"XDG_STATE_HOME", std::nullopt},
                    {"XDG_DATA_HOME", std::nullopt},
                    {"XDG_RUNTIME_DIR", std::nullopt}},
                   "home/.config/orvex-quarn",
                   "home/.local/state/orvex-quarn",
                   "home/.local/share/orvex-quarn",
                   "tmp/orvex-quarn-{uid}"},
        NamingCase{
            "AllEmpty",
            {{"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", ""}, {"XDG_DATA_HOME", ""}, {"XDG_RUNTIME_DIR", ""}},
            "home/.config/orvex-quarn",
            "home/.local/state/orvex-quarn",
            "home/.local/share/orvex-quarn",
            "tmp/orvex-quarn-{uid}"},
        NamingCase{"AllRelative",
                   {{"XDG_CONFIG_HOME", "rel/config"},
                    {"XDG_STATE_HOME", "./state"},
                    {"XDG_DATA_HOME", "data"},
                    {"XDG_RUNTIME_DIR", "run"}},
                   "home/.config/orvex-quarn",
                   "home/.local/state/orvex-quarn",
                   "home/.local/share/orvex-quarn",
                   "tmp/orvex-quarn-{uid}"},
        // One variable falling back must not disturb the others.
        NamingCase{"OnlyStateUnset",
                   {{"XDG_STATE_HOME", std::nullopt}},
                   "config/orvex-quarn",
                   "home/.local/state/orvex-quarn",
                   "data/orvex-quarn",
                   "run/orvex-quarn"},
        NamingCase{"OnlyRuntimeRelative",
                   {{"XDG_RUNTIME_DIR", "run"}},
                   "config/orvex-quarn",
                   "state/orvex-quarn",
                   "data/orvex-quarn",
                   "tmp/orvex-quarn-{uid}"},
        // HOME is only needed for a fallback.
        NamingCase{"NoHomeButAllSet",
                   {{"HOME", std::nullopt}},
                   "config/orvex-quarn",
                   "state/orvex-quarn",
                   "data/orvex-quarn",
                   "run/orvex-quarn"}),
    [](const auto& info) { return info.param.name; });

class FolderHomeTest : public testing::XdgTest,
                       public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(FolderHomeTest, UnusableHomeIsAnErrorWhenAFallbackNeedsIt) {
    xdg_.set("HOME", GetParam());
    // This is what makes HOME necessary. With all the XDG variables set, a missing HOME is
    // accepted, as the NoHomeButAllSet case shows.
    xdg_.set("XDG_DATA_HOME", std::nullopt);

    // ThrowsMessage calls the lambda itself, then checks both the exception type and its text.
    EXPECT_THAT([] { Folders::fromEnvironment(); },
                ThrowsMessage<FolderError>(AllOf(HasSubstr("XDG_DATA_HOME"), HasSubstr("HOME"))));
}

INSTANTIATE_TEST_SUITE_P(Home, FolderHomeTest,
                         ::testing::Values(std::nullopt, std::optional<std::string>(""),
                                           std::optional<std::string>("relative/home")));

// ---------------------------------------------------------------------------------------------------------
// App group folders

class GroupNameTest : public testing::XdgTest, public ::testing::WithParamInterface<std::string> {};

// Naming and creating must both refuse, so that a bad name cannot reach the disk by either way.
// The last check looks at the groups folder and not at the group, because creating the parent
// before checking the name would leave it behind.
TEST_P(GroupNameTest, RefusesNamesThatAreNotOnePlainFolder) {
    const Folders folders = Folders::fromEnvironment();

    EXPECT_THROW(folders.groupDir(GetParam()), FolderError);
    EXPECT_THROW(folders.ensureGroupDir(GetParam()), FolderError);
    EXPECT_FALSE(fs::exists(folders.dataDir() / "groups")) << "nothing is created for a refused name";
}

// A group name must be a single path component. "../escape" would climb out of the groups folder,
// and "/abs" would replace the whole path, since joining an absolute fs::path drops the left side.
// A NUL would end the name early in system calls. The length 9 (3 + 1 + 5) is passed because a
// string built from the bare literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(BadNames, GroupNameTest,
                         ::testing::Values(std::string(), ".", "..", "a/b", "/abs", "trailing/", "../escape",
                                           std::string("nul\0after", 9), std::string(1, '\0')));

using GroupDirTest = testing::XdgTest;

TEST_F(GroupDirTest, IsUnderTheDataFolder) {
    const Folders folders = Folders::fromEnvironment();

    EXPECT_EQ(folders.groupDir("group.com.orvex.quarn"),
              folders.dataDir() / "groups" / "group.com.orvex.quarn");
    // Dots inside a name are fine; only "." and ".." themselves are refused.
    EXPECT_EQ(folders.groupDir("..hidden").filename(), "..hidden");
}

// ---------------------------------------------------------------------------------------------------------
// Creating private folders

using EnsurePrivateDirectoryTest = testing::XdgTest;

TEST_F(EnsurePrivateDirectoryTest, EveryEnsureMemberCreatesItsFolderPrivateAndReturnsIt) {
    // Neither "fresh" nor "fresh/config" exists yet, so the config folder also exercises the
    // creation of missing parents.
    xdg_.set("XDG_CONFIG_HOME", (xdg_.root() / "fresh/config").string());
    const Folders folders = Folders::fromEnvironment();

    // Braced initialisers run from left to right, so the folders are made in the order listed. The
    // checks start only after the last one, which means that a later call loosening an earlier
    // folder would be noticed.
    const std::vector<std::pair<fs::path, fs::path>> results{
        {folders.ensureConfigDir(), folders.configDir()},
        {folders.ensureStateDir(), folders.stateDir()},
        {folders.ensureDataDir(), folders.dataDir()},
        {folders.ensureGroupDir("group.com.orvex.quarn"), folders.groupDir("group.com.orvex.quarn")},
        {folders.ensureKeychainDir(), folders.keychainDir()},
        {folders.ensureDomainsDir(), folders.domainsDir()},
        {folders.ensureRuntimeDir(), folders.runtimeDir()},
    };
    for (const auto& [returned, named] : results) {
        EXPECT_EQ(returned, named);
        // symlink_status does not follow links, so a link to a folder would fail here where a
        // plain is_directory(named) would accept it.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(named))) << named;
        EXPECT_EQ(modeOf(named), 0700u) << named;
    }
    // Missing parents are created private too.
    EXPECT_EQ(modeOf(xdg_.root() / "fresh"), 0700u);
    EXPECT_EQ(modeOf(xdg_.root() / "fresh/config"), 0700u);
    EXPECT_EQ(modeOf(folders.dataDir() / "groups"), 0700u);
}

TEST_F(EnsurePrivateDirectoryTest, NewLeafGetsExactlyTheRequestedModeDespiteTheUmask) {
    const fs::path leaf = xdg_.root() / "a/b/leaf";
    {
        // Under this mask a plain mkdir with 0750 gives 0750 & ~077 = 0700, so the leaf reaches
        // 0750 only if its mode is set after creation. The inner scope puts the old mask back
        // before the checks.
        const UmaskGuard strictUmask(077);
        Folders::ensurePrivateDirectory(leaf, 0750);
    }

    EXPECT_EQ(modeOf(leaf), 0750u);
    // The requested mode is for the leaf alone; parents created on the way get 0700 even when the
    // leaf is to be wider.
    EXPECT_EQ(modeOf(xdg_.root() / "a"), 0700u);
    EXPECT_EQ(modeOf(xdg_.root() / "a/b"), 0700u);
}

// The owner bits stay, and group and other bits survive only where the request has them too. 0777
// with 0750 gives 0750, while 0700 with 0750 stays 0700 because nothing is added. 0500 with 0700
// stays 0500: the missing owner write bit is not given back.
TEST_F(EnsurePrivateDirectoryTest, ExistingLeafLosesOnlyGroupAndOtherBitsBeyondTheMode) {
    struct Case {
        mode_t existing;
        mode_t requested;
        mode_t expected;
    };
    const Case cases[] = {
        {0755, 0700, 0700}, {0777, 0750, 0750}, {0711, 0700, 0700}, {0700, 0750, 0700},  // never widened
        {0500, 0700, 0500},  // owner bits are left alone
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each case gets a folder of its own, so the mode left by one cannot influence the next.
        const fs::path dir = xdg_.root() / ("existing" + std::to_string(index++));
        makeDirectory(dir, c.existing);

        Folders::ensurePrivateDirectory(dir, c.requested);

        EXPECT_EQ(modeOf(dir), c.expected)
            << std::oct << "existing 0" << c.existing << ", requested 0" << c.requested;
    }
}

// Folders of ours made wider (by a script's mkdir -p, by hand, by an older program) are tightened when a
// folder inside them is ensured; the XDG base folders above ours are not ours and stay as they are.
TEST_F(EnsurePrivateDirectoryTest, FoldersOfOursAboveTheLeafAreTightenedAndNothingAboveThem) {
    const Folders folders = Folders::fromEnvironment();
    // Our folder sits directly in the XDG base folder, so its parent is the base folder itself.
    const fs::path dataHome = folders.dataDir().parent_path();
    struct Case {
        const char* name;
        std::vector<fs::path> wider;  // made 0755 first
        std::function<void()> ensure;
    };
    // Only the first case goes through a member of the Folders object. The others hand a path to
    // the static function, which must still find out which folders above the leaf are ours. The
    // lambdas hold folders by reference and are run before the test ends.
    const std::vector<Case> cases = {
        {"a group folder",
         {folders.dataDir(), folders.dataDir() / "groups"},
         [&] { folders.ensureGroupDir("group.com.orvex.quarn"); }},
        {"the keychain, by its path",
         {folders.dataDir()},
         [&] { Folders::ensurePrivateDirectory(folders.keychainDir()); }},
        {"a folder two levels down",
         {folders.stateDir(), folders.stateDir() / "fileprovider"},
         [&] { Folders::ensurePrivateDirectory(folders.stateDir() / "fileprovider" / "extensions"); }},
        {"the bus in the runtime folder",
         {folders.runtimeDir()},
         [&] { Folders::ensurePrivateDirectory(folders.runtimeDir() / "bus"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& dir : c.wider) {
            makeDirectory(dir, 0755);
        }
        // A known wide mode before each case makes the later check meaningful: 0755 afterwards
        // shows that the call left the folder alone. The first case's makeDirectory calls ensure
        // that it exists.
        ASSERT_EQ(::chmod(dataHome.c_str(), 0755), 0);

        c.ensure();

        for (const auto& dir : c.wider) {
            EXPECT_EQ(modeOf(dir), 0700u) << dir;
        }
        EXPECT_EQ(modeOf(dataHome), 0755u) << "an XDG base folder is not ours";
    }
}

// The counterpart of the test above: no folder on this path is ours, so tightening must stop at
// the leaf. The leaf goes from 0755 to 0700 while its parent keeps 0755.
TEST_F(EnsurePrivateDirectoryTest, OutsideAFolderOfOursOnlyTheLeafIsTightened) {
    const fs::path parent = xdg_.root() / "plain";
    makeDirectory(parent, 0755);
    makeDirectory(parent / "leaf", 0755);

    Folders::ensurePrivateDirectory(parent / "leaf");

    EXPECT_EQ(modeOf(parent / "leaf"), 0700u);
    EXPECT_EQ(modeOf(parent), 0755u);
}

// For fs::path, "slash/" has an empty file name and "slash" as its parent. Code that split the
// path as given would take the folder for its own parent.
TEST_F(EnsurePrivateDirectoryTest, TrailingSeparatorIsTheSameFolder) {
    const fs::path dir = xdg_.root() / "slash";
    makeDirectory(dir, 0755);

    Folders::ensurePrivateDirectory(dir.string() + "/");

    EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(EnsurePrivateDirectoryTest, SymbolicLinkInPlaceOfTheLeafIsRefusedAndNotFollowed) {
    const fs::path target = xdg_.root() / "target";
    // 0755 is wider than the mode asked for, so following the link would show as a change to 0700.
    makeDirectory(target, 0755);
    const fs::path link = xdg_.root() / "link";
    fs::create_directory_symlink(target, link);

    // Both spellings are needed because a trailing slash makes the system resolve the link: lstat
    // on "link/" reports the target folder, and the link would go unnoticed.
    for (const fs::path& path : {link, fs::path(link.string() + "/")}) {
        EXPECT_THAT([&] { Folders::ensurePrivateDirectory(path); },
                    ThrowsMessage<FolderError>(AllOf(HasSubstr(link.string()), HasSubstr("symbolic link"))));
    }
    EXPECT_EQ(modeOf(target), 0755u) << "the link's target must not be touched";
}

TEST_F(EnsurePrivateDirectoryTest, FileInPlaceOfTheLeafIsRefused) {
    const fs::path file = xdg_.root() / "file";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the call below.
    std::ofstream(file) << "x";

    EXPECT_THAT([&] { Folders::ensurePrivateDirectory(file); },
                ThrowsMessage<FolderError>(AllOf(HasSubstr(file.string()), HasSubstr("not a folder"))));
}

TEST_F(EnsurePrivateDirectoryTest, FileInPlaceOfAParentIsRefused) {
    const fs::path file = xdg_.root() / "file";
    std::ofstream(file) << "x";

    // Two levels are missing below the file, so the obstacle is met among the parents and not at
    // the leaf.
    EXPECT_THAT([&] { Folders::ensurePrivateDirectory(file / "child/leaf"); },
                ThrowsMessage<FolderError>(HasSubstr(file.string())));
}

TEST_F(EnsurePrivateDirectoryTest, EmptyPathIsRefused) {
    EXPECT_THROW(Folders::ensurePrivateDirectory(fs::path()), FolderError);
}

TEST_F(EnsurePrivateDirectoryTest, FolderOwnedByAnotherUserIsRefusedAndLeftAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    const fs::path dir = xdg_.root() / "foreign";
    // 0777 is much wider than the default request, so tightening the folder before looking at its
    // owner would show in the mode checked at the end.
    makeDirectory(dir, 0777);
    ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);

    EXPECT_THAT([&] { Folders::ensurePrivateDirectory(dir); },
                ThrowsMessage<FolderError>(AllOf(HasSubstr(dir.string()), HasSubstr("owned by uid 65534"))));
    EXPECT_EQ(modeOf(dir), 0777u);
}

// ---------------------------------------------------------------------------------------------------------
// The runtime folder's fallback in the shared temporary directory, where another user may have put
// something under our name first.

class RuntimeFallbackTest : public testing::XdgTest {
  protected:
    // Runs before the test body, so Folders::fromEnvironment() there already sees the fallback
    // setup. In a folder of mode 01777 everybody may create entries, but the sticky bit stops
    // users from removing or renaming those of others.
    RuntimeFallbackTest() {
        makeDirectory(sharedTemp_, 01777);
        xdg_.set("TMPDIR", sharedTemp_.string());
        xdg_.set("XDG_RUNTIME_DIR", std::nullopt);
    }

    // Members are initialised in the order they are declared: this one needs xdg_ from the base
    // class, and expected_ below needs this one. Keep the order.
    fs::path sharedTemp_ = xdg_.root() / "tmp";
    fs::path expected_ = sharedTemp_ / ("orvex-quarn-" + std::to_string(::geteuid()));
};

TEST_F(RuntimeFallbackTest, CreatesAPrivateFolderNamedAfterTheUser) {
    const Folders folders = Folders::fromEnvironment();

    EXPECT_EQ(folders.ensureRuntimeDir(), expected_);
    EXPECT_EQ(modeOf(expected_), 0700u);
}

TEST_F(RuntimeFallbackTest, RefusesAFolderPrecreatedByAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    // Creating a folder that is already there looks the same whether it is ours or not, so the
    // owner has to be checked as well.
    makeDirectory(expected_, 0777);
    ASSERT_EQ(::chown(expected_.c_str(), kOtherUser, kOtherUser), 0);
    const Folders folders = Folders::fromEnvironment();

    EXPECT_THAT([&] { folders.ensureRuntimeDir(); },
                ThrowsMessage<FolderError>(AllOf(HasSubstr(expected_.string()), HasSubstr("owned by uid"))));
}

TEST_F(RuntimeFallbackTest, RefusesASymbolicLinkPlantedUnderOurName) {
    const fs::path elsewhere = xdg_.root() / "elsewhere";
    makeDirectory(elsewhere, 0777);
    fs::create_directory_symlink(elsewhere, expected_);
    // Naming the folder must succeed although a link occupies the name. The refusal is expected
    // only from ensureRuntimeDir, when the folder is about to be used.
    const Folders folders = Folders::fromEnvironment();

    EXPECT_THAT([&] { folders.ensureRuntimeDir(); },
                ThrowsMessage<FolderError>(AllOf(HasSubstr(expected_.string()), HasSubstr("symbolic link"))));
    // An unchanged mode shows that the link was refused before any chmod could go through it.
    EXPECT_EQ(modeOf(elsewhere), 0777u);
}

}  // namespace
}  // namespace quarn::platform
