/*
 * Stores credentials in a keychain file and reads them back, then damages that file to see how the
 * reads fail. The credential list and the current console id share one document but are read
 * separately, each from the file as it is at that moment. A missing file counts as empty, whereas
 * a damaged one throws OVXKeychainError, so callers can tell having no credentials from being
 * unable to read them.
 */
#include "common/identity_app/ovx_keychain_repository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/environment_fixture.hpp"

namespace quarn::common {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets what a decodable entry needs and leaves the optional fields empty.
OrvexConsoleCredential credential(std::string consoleID, std::string token) {
    OrvexConsoleCredential c;
    c.consoleID = std::move(consoleID);
    c.token = std::move(token);
    c.quarnFeature = true;
    return c;
}

class OVXKeychainRepositoryTest : public testing::EnvironmentTest {
  protected:
    // Goes round the repository to plant text that its own write would not produce. The directory
    // has to exist first, because an output stream creates the file but no folders.
    void writeRaw(const std::string& text) {
        platform::Folders::ensurePrivateDirectory(environment_.folders.keychainDir());
        std::ofstream(environment_.folders.keychainDir() / (environment_.settings.keychainGroup + ".json"))
            << text;
    }

    OVXKeychainRepository repository_{environment_};
};

TEST_F(OVXKeychainRepositoryTest, AMissingKeychainHoldsNoCredentials) {
    EXPECT_TRUE(repository_.readConsoleCredentials().empty());
    EXPECT_EQ(repository_.readCurrentConsoleID(), std::nullopt);
}

TEST_F(OVXKeychainRepositoryTest, ReadsWhatTheIdentityAppWroteAfreshEachTime) {
    auto lab = credential("lab.console:8443", "tok-1");
    lab.lanToken = LANUserToken{"lan", "lan-tok"};
    const std::vector<OrvexConsoleCredential> first = {lab, credential("office", "tok-2")};
    repository_.write(first, std::string("office"));
    EXPECT_EQ(repository_.readConsoleCredentials(), first);
    EXPECT_EQ(repository_.readCurrentConsoleID(), "office");

    // The identity app changes the keychain; the same repository sees it.
    OVXKeychainRepository(environment_).write({credential("office", "tok-3")}, std::nullopt);
    // A list kept from the first read would still show two credentials here.
    EXPECT_EQ(repository_.readConsoleCredentials(), (std::vector{credential("office", "tok-3")}));
    EXPECT_EQ(repository_.readCurrentConsoleID(), std::nullopt);
}

TEST_F(OVXKeychainRepositoryTest, ADamagedKeychainIsAnErrorNeverNoCredentials) {
    struct Case {
        const char* label;
        std::string contents;
        // The error each read gives; nothing when that read still succeeds.
        std::optional<OVXKeychainErrorKind> credentials;
        std::optional<OVXKeychainErrorKind> current;
    };
    // Valid JSON with the wrong type for the flag: decoding fails while the token is at hand, so
    // the message check below has something to catch.
    const std::string secretEntry = R"({"consoleID":"a","token":"tok-5ecret","quarnFeature":"yes"})";
    // Broken syntax gives readFailed in both reads, as neither can get past parsing. Well-formed
    // JSON gives decodeFailed for the part that has the wrong shape. One bad entry spoils the
    // whole list; its good neighbour is not returned alone.
    const std::vector<Case> cases = {
        {"not JSON", R"({"credentials": [)", OVXKeychainErrorKind::readFailed,
         OVXKeychainErrorKind::readFailed},
        {"not an object", "[]", OVXKeychainErrorKind::decodeFailed, OVXKeychainErrorKind::decodeFailed},
        {"no credential list", R"({"currentConsoleId":"a"})", OVXKeychainErrorKind::decodeFailed,
         std::nullopt},
        {"credentials not a list", R"({"credentials":{}})", OVXKeychainErrorKind::decodeFailed, std::nullopt},
        {"one bad entry among good ones",
         R"({"credentials":[{"consoleID":"b","token":"t","quarnFeature":true},)" + secretEntry + "]}",
         OVXKeychainErrorKind::decodeFailed, std::nullopt},
        {"current console a number", R"({"credentials":[],"currentConsoleId":5})", std::nullopt,
         OVXKeychainErrorKind::decodeFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeRaw(c.contents);
        // An exception of another type is not caught here and fails the test.
        const auto expectError = [](const std::function<void()>& read, OVXKeychainErrorKind kind) {
            try {
                read();
                ADD_FAILURE() << "read succeeded";
            } catch (const OVXKeychainError& error) {
                EXPECT_EQ(error.kind(), kind);
                EXPECT_THAT(error.what(), Not(HasSubstr("5ecret")));
            }
        };
        if (c.credentials) {
            expectError([&] { repository_.readConsoleCredentials(); }, *c.credentials);
        }
        if (c.current) {
            expectError([&] { repository_.readCurrentConsoleID(); }, *c.current);
        }
    }
}

}  // namespace
}  // namespace quarn::common
