/*
 * Checks that KeychainStore keeps a group's items in a private JSON file and tells a missing file
 * from a bad one: read() gives nullopt for the first and throws KeychainReadError for the second.
 * Tests either write through the store and read back, or place a file on disk themselves and
 * expect read() to refuse it. The difference matters because a caller that took a damaged file for
 * an empty one could overwrite the items in it.
 */
#include "platform/foundation/keychain_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/folders.hpp"
#include "support/temp_xdg_environment.hpp"
#include "support/test_files.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// A recognisable value, so that an error message repeating file content can be caught by searching
// for it.
constexpr const char* kSecret = "tok-5ecret-value";

using quarn::testing::modeOf;

class KeychainStoreTest : public testing::XdgTest {
  protected:
    // Goes around write() so that a test decides the exact text and mode. The folder comes first
    // because ofstream does not create folders, and chmod gives the mode regardless of the umask.
    void writeRaw(const std::string& text, mode_t mode = 0600) {
        Folders::ensurePrivateDirectory(folders_.keychainDir());
        std::ofstream(store_.file()) << text;
        ASSERT_EQ(::chmod(store_.file().c_str(), mode), 0);
    }

    // Must stay above store_, which is built from it.
    Folders folders_ = Folders::fromEnvironment();
    KeychainStore store_{folders_, "com.orvex.ovx.shared"};
};

TEST_F(KeychainStoreTest, AMissingFileHoldsNoItems) {
    EXPECT_EQ(store_.read(), std::nullopt);
}

TEST_F(KeychainStoreTest, WritesPrivatelyAndReadsBackAfresh) {
    const Json first{{"credentials", Json::array({Json{{"token", kSecret}}})}};
    // Nothing has created the keychain folder yet, so write() has to do that too.
    store_.write(first);
    EXPECT_EQ(store_.read(), first);
    EXPECT_EQ(store_.file(), folders_.keychainDir() / "com.orvex.ovx.shared.json");
    EXPECT_EQ(modeOf(folders_.keychainDir()), 0700u);
    EXPECT_EQ(modeOf(store_.file()), 0600u);

    // Another store of the group (another program) sees the replacement; no temporary file is left.
    const Json second{{"credentials", Json::array()}};
    KeychainStore(folders_, "com.orvex.ovx.shared").write(second);
    // A store that kept its first result in memory would still return the old items here.
    EXPECT_EQ(store_.read(), second);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folders_.keychainDir())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ::testing::ElementsAre("com.orvex.ovx.shared.json"));
}

TEST_F(KeychainStoreTest, AFileThatCannotBeTrustedReadsAsFailedNeverAsEmpty) {
    struct Case {
        const char* label;
        std::function<void()> damage;
        const char* reason;
    };
    const std::string valid = Json{{"credentials", Json::array({Json{{"token", kSecret}}})}}.dump();
    // The valid text has 46 characters, so the truncated case keeps 23 + 8 = 31 and ends inside
    // the token string.
    const std::vector<Case> cases = {
        {"truncated JSON", [&] { writeRaw(valid.substr(0, valid.size() / 2 + 8)); }, "not valid JSON"},
        {"writable by others", [&] { writeRaw(valid, 0666); }, "writable by other users"},
        {"a symbolic link",
         [&] {
             // The link will lead to a file with good content and mode, which leaves the link
             // itself as the only reason to refuse.
             writeRaw(valid);
             fs::rename(store_.file(), folders_.keychainDir() / "real.json");
             fs::create_symlink(folders_.keychainDir() / "real.json", store_.file());
         },
         "symbolic link"},
        {"a folder", [&] { fs::create_directories(store_.file()); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the previous case left, such as a link or a folder under the store's file
        // name.
        fs::remove_all(folders_.keychainDir());
        c.damage();
        try {
            store_.read();
            ADD_FAILURE() << "read succeeded";
        } catch (const KeychainReadError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.reason));
            EXPECT_THAT(error.what(), Not(HasSubstr(kSecret)));
        }
    }
}

TEST_F(KeychainStoreTest, AFileOfAnotherUserReadsAsFailed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    // Content and mode are fine and root can read the file anyway, so only the owner can cause the
    // failure.
    writeRaw("{}");
    ASSERT_EQ(::chown(store_.file().c_str(), 65534, 65534), 0);
    EXPECT_THROW(store_.read(), KeychainReadError);
}

// The constructor itself refuses, before any read or write. The rule is stricter than for
// Folders::groupDir, which accepts a leading dot as in "..hidden".
TEST_F(KeychainStoreTest, RefusesAGroupThatIsNotAPlainName) {
    for (const char* group : {"", "a/b", "..", ".hidden"}) {
        SCOPED_TRACE(group);
        EXPECT_THROW(KeychainStore(folders_, group), std::invalid_argument);
    }
}

}  // namespace
}  // namespace quarn::platform
