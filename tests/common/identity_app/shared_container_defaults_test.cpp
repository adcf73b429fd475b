#include "common/identity_app/shared_container_defaults.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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
    void writeRaw(const std::string& group, const std::string& text) {
        platform::Folders::ensurePrivateDirectory(environment_.folders.groupDir(group));
        std::ofstream(defaultsFile(group)) << text;
    }

    SharedContainerDefaults defaults_{environment_};
};

TEST_F(SharedContainerDefaultsTest, TheUserSwitchIsOnUntilSetAndLivesInTheIdentityAppGroup) {
    EXPECT_TRUE(defaults_.onDemandSyncUserEnabled());
    EXPECT_TRUE(defaults_.setOnDemandSyncUserEnabled(false));
    EXPECT_FALSE(SharedContainerDefaults(environment_).onDemandSyncUserEnabled());

    // Where the identity app reads it, and not in the extension's group.
    EXPECT_THAT(readText(defaultsFile(environment_.settings.identityAppGroup)),
                ::testing::HasSubstr("\"onDemandSyncUserEnabled\": false"));
    EXPECT_FALSE(fs::exists(defaultsFile(environment_.settings.extensionAppGroup)));
}

TEST_F(SharedContainerDefaultsTest, ADamagedOrWrongSwitchReadsAsOnAndIsNotOverwrittenByReading) {
    for (const std::string stored :
         {"{\"onDemandSyncUserEnabled\": fa", R"({"onDemandSyncUserEnabled": "no"})"}) {
        SCOPED_TRACE(stored);
        writeRaw(environment_.settings.identityAppGroup, stored);
        EXPECT_TRUE(defaults_.onDemandSyncUserEnabled());
        EXPECT_EQ(readText(defaultsFile(environment_.settings.identityAppGroup)), stored);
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
