/*
 * Checks that SharedContainerDefaults keeps the on-demand sync switch and the other string keys in
 * separate defaults.json files, one per app group. The tests set values through one instance, read
 * them back through a new one, and look at the file text to see which group was written. For bad
 * content they put raw text in place first and then read through the fixture's instance.
 */
#include "common/identity_app/shared_container_defaults.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/environment_fixture.hpp"
#include "support/test_files.hpp"

namespace quarn::common {
namespace {

namespace fs = std::filesystem;
using quarn::testing::readText;

class SharedContainerDefaultsTest : public testing::EnvironmentTest {
  protected:
    fs::path defaultsFile(const std::string& group) const {
        return environment_.folders.groupDir(group) / "defaults.json";
    }
    // The directory must exist first, because an ofstream creates none. The stream is a temporary,
    // so it is flushed and closed at the end of its statement, before a test reads the file.
    void writeRaw(const std::string& group, const std::string& text) {
        platform::Folders::ensurePrivateDirectory(environment_.folders.groupDir(group));
        std::ofstream(defaultsFile(group)) << text;
    }

    SharedContainerDefaults defaults_{environment_};
};

TEST_F(SharedContainerDefaultsTest, TheUserSwitchIsOnUntilSetAndLivesInTheIdentityAppGroup) {
    EXPECT_TRUE(defaults_.onDemandSyncUserEnabled());
    EXPECT_TRUE(defaults_.setOnDemandSyncUserEnabled(false));
    // A new instance has to find the value in the file, so one held only in memory would not pass.
    EXPECT_FALSE(SharedContainerDefaults(environment_).onDemandSyncUserEnabled());

    // Where the identity app reads it, and not in the extension's group.
    EXPECT_THAT(readText(defaultsFile(environment_.settings.identityAppGroup)),
                ::testing::HasSubstr("\"onDemandSyncUserEnabled\": false"));
    EXPECT_FALSE(fs::exists(defaultsFile(environment_.settings.extensionAppGroup)));
}

// A damaged file is kept aside (its bytes stay, under .corrupt); a value of the wrong type stays where it is.
TEST_F(SharedContainerDefaultsTest, ADamagedOrWrongSwitchReadsAsOnAndIsNotOverwrittenByReading) {
    const auto file = defaultsFile(environment_.settings.identityAppGroup);
    struct Case {
        std::string stored;
        fs::path keptAt;
    };
    // The first text breaks off inside false and is not JSON; the second parses but holds a string
    // where a boolean belongs.
    for (const auto& c : std::vector<Case>{{"{\"onDemandSyncUserEnabled\": fa", file.string() + ".corrupt"},
                                           {R"({"onDemandSyncUserEnabled": "no"})", file}}) {
        SCOPED_TRACE(c.stored);
        writeRaw(environment_.settings.identityAppGroup, c.stored);
        EXPECT_TRUE(defaults_.onDemandSyncUserEnabled());
        EXPECT_EQ(readText(c.keptAt), c.stored);
    }
}

TEST_F(SharedContainerDefaultsTest, OtherKeysLiveInTheExtensionGroup) {
    const std::string key = "fpe_instance_quarn_lab_console";
    EXPECT_EQ(defaults_.string(key), std::nullopt);
    EXPECT_TRUE(defaults_.setString(key, "nonce-1"));
    EXPECT_EQ(SharedContainerDefaults(environment_).string(key), "nonce-1");
    EXPECT_THAT(readText(defaultsFile(environment_.settings.extensionAppGroup)), ::testing::HasSubstr(key));

    // A value of another type is not a text.
    writeRaw(environment_.settings.extensionAppGroup, "{\"" + key + "\": 7}");
    EXPECT_EQ(defaults_.string(key), std::nullopt);
}

}  // namespace
}  // namespace quarn::common
