/*
 * Checks how the controller resolves its active domain from the console credentials in the
 * keychain, and what it opens and logs when offline storage is to be released. The fixture writes
 * keychain state into the test environment, replaces the controller's window-opening hook with one
 * that records domain ids, and compares that record and the log text with what is expected. One
 * controller serves a whole test, so the domain resolved in one step is the starting point of the
 * next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/foundation/folders.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

// An absent identifier gives a credential that cannot be matched to a current console; token and
// feature flag are the same throughout, so they never decide a result.
common::OrvexConsoleCredential credential(std::optional<std::string> identifier, std::string consoleId) {
    common::OrvexConsoleCredential made;
    made.identifier = std::move(identifier);
    made.consoleID = std::move(consoleId);
    made.token = "secret";
    made.quarnFeature = true;
    return made;
}

class ReleaseRequestTest : public testing::AppHarness {
  public:
    ReleaseRequestTest() {
        controller_->openFreeUpSpaceWindow = [this](const std::string& domainId) {
            opened_.push_back(domainId);
        };
    }

    void writeKeychain(const std::vector<common::OrvexConsoleCredential>& credentials,
                       const std::optional<std::string>& current) {
        common::OVXKeychainRepository(environment_).write(credentials, current);
    }
    void breakKeychain() {
        // The directory is ensured first because std::ofstream does not create missing
        // directories.
        platform::Folders::ensurePrivateDirectory(environment_.folders.keychainDir());
        std::ofstream(environment_.folders.keychainDir() / (environment_.settings.keychainGroup + ".json"),
                      std::ios::trunc)
            << "not json";
    }

    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
    std::vector<std::string> opened_;
};

TEST_F(ReleaseRequestTest, TheCurrentConsolesDomainIsOpenedInFreeUpMode) {
    struct Case {
        std::string name;
        std::function<void(ReleaseRequestTest&)> arrange;
        std::vector<std::string> opened;
        std::vector<std::string> lines;
    };
    // Order matters, as the cases share one controller. The first two resolve nothing, so the
    // third still logs nil as the old value, and the last can open quarn_10_0_0_1 only because the
    // third stored it.
    const std::vector<Case> cases{
        {"no current console",
         [](ReleaseRequestTest& t) { t.writeKeychain({credential("c1", "10.0.0.1")}, std::nullopt); },
         {},
         {"Could not read current console from OVX for activeDomainId update",
          "Release offline storage requested but no active domain resolved"}},
        {"current console without a credential",
         [](ReleaseRequestTest& t) { t.writeKeychain({credential(std::nullopt, "10.0.0.1")}, "c1"); },
         {},
         {"Could not read current console from OVX for activeDomainId update",
          "Release offline storage requested but no active domain resolved"}},
        {"the first credential with that identifier",
         [](ReleaseRequestTest& t) {
             t.writeKeychain(
                 {credential("c0", "10.0.0.9"), credential("c1", "10.0.0.1"), credential("c1", "10.0.0.2")},
                 "c1");
         },
         {"quarn_10_0_0_1"},
         {"Updating activeDomainId from OVX: nil → quarn_10_0_0_1"}},
        {"unreadable keychain keeps the earlier domain",
         [](ReleaseRequestTest& t) { t.breakKeychain(); },
         {"quarn_10_0_0_1"},
         {"Could not read current console from OVX for activeDomainId update"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        opened_.clear();
        // The log keeps growing across cases, so only the text after this offset belongs to the
        // current one.
        const auto before = logText().size();
        c.arrange(*this);
        controller_->handleReleaseOfflineStorageRequest();
        EXPECT_EQ(opened_, c.opened);
        const auto log = logText().substr(before);
        EXPECT_THAT(
            log, ::testing::HasSubstr("OVX requested: Release offline storage (handled as Free Up Space)"));
        for (const auto& line : c.lines) {
            EXPECT_THAT(log, ::testing::HasSubstr(line));
        }
    }
}

TEST_F(ReleaseRequestTest, AnUnchangedDomainWritesNoUpdateLine) {
    writeKeychain({credential("c1", "10.0.0.1")}, "c1");
    controller_->refreshActiveDomainIdFromOVX();
    controller_->refreshActiveDomainIdFromOVX();
    writeKeychain({credential("c1", "10.0.0.1"), credential("c2", "10.0.0.2")}, "c2");
    controller_->refreshActiveDomainIdFromOVX();
    EXPECT_EQ(controller_->activeDomainId, "quarn_10_0_0_2");
    const auto log = logText();
    EXPECT_THAT(log, ::testing::HasSubstr("Updating activeDomainId from OVX: nil → quarn_10_0_0_1\n"));
    EXPECT_THAT(log,
                ::testing::HasSubstr("Updating activeDomainId from OVX: quarn_10_0_0_1 → quarn_10_0_0_2\n"));
    // The last update line that starts from nil is also the first update line, so nil was the old
    // value only once, at the first refresh.
    EXPECT_EQ(log.find("Updating activeDomainId"), log.rfind("Updating activeDomainId from OVX: nil"));
}

}  // namespace
}  // namespace quarn
