/*
 * Checks the questions the controller answers about a console's credential: which base URLs it can
 * be reached at, which token or LAN credential belongs to it, and which LAN URL to dial. The URL
 * checks call the controller directly. The token and credential checks first write a keychain into
 * the harness's environment, which the controller then reads. The dial checks also start the
 * controller, since they need its LAN transport manager, and they run the lookup as a coroutine on
 * the pool while the test turns the clock.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/identity_app/shared_container_defaults.hpp"
#include "core/quarn_app_controller.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using common::OrvexConsoleCredential;

// A console id in the direct form: a 12-digit head and three 16-digit groups.
const std::string kDirectId =
    "0123456789ab"
    "000000000000012a"
    "0000000000000000"
    "1234567890abcdef";
// The host is the head followed by the three groups, each written as "0" plus its value without
// leading zeros: 000000000000012a gives "012a", the all-zero group gives "00" and 1234567890abcdef
// gives "01234567890abcdef".
const std::string kDirectURL = "https://0123456789ab012a0001234567890abcdef.direct.orvex.invalid";

// The optional parts stay absent unless given, so a test can leave out exactly the source URL or
// the LAN token that its case is about.
OrvexConsoleCredential lookupCredential(std::string consoleId, std::string token,
                                        std::optional<std::string> sourceURL = std::nullopt,
                                        std::optional<common::LANUserToken> lanToken = std::nullopt) {
    OrvexConsoleCredential result;
    result.consoleID = std::move(consoleId);
    result.token = std::move(token);
    result.quarnFeature = true;
    result.sourceURL = std::move(sourceURL);
    result.lanToken = std::move(lanToken);
    return result;
}

class ControllerLookupsTest : public testing::AppHarness {
  protected:
    // Replaces what an earlier call stored, which lets a test rotate a token by writing again.
    void writeKeychain(const std::vector<OrvexConsoleCredential>& credentials) {
        common::OVXKeychainRepository(environment_).write(credentials, std::nullopt);
    }

    // start() has to run on the main loop, so it is posted there rather than called from the test.
    void startController() {
        clock_.loop().post([this] { controller_->start(); });
        clock_.runUntilIdle();
    }

    // The lambda captures nothing and takes what it needs as parameters: the coroutine outlives
    // the lambda object, and captures would die with it, while parameters are kept in the
    // coroutine frame.
    std::optional<std::string> dialURL(const std::string& consoleId) {
        std::optional<std::string> answer;
        bool done = false;
        const auto lookup = [](std::shared_ptr<QuarnAppController> controller, std::string id,
                               std::optional<std::string>* out, bool* finished) -> asio::awaitable<void> {
            *out = co_await controller->lanDialURLLookup(std::move(id));
            *finished = true;
        };
        runtime::spawn(clock_.pool().executor(), lookup(controller_, consoleId, &answer, &done));
        EXPECT_TRUE(clock_.runUntil([&] { return done; }));
        return answer;
    }

    // Not started here: the URL, token and credential lookups answer without start().
    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
};

TEST_F(ControllerLookupsTest, DirectBaseURLAndContainsNonHex) {
    struct Case {
        std::string consoleId;
        std::optional<std::string> expected;
    };
    std::string upper = kDirectId;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // An id needs 60 hex digits (12 + 3 × 16) before its first colon; the rest, such as ":5001" or
    // ":a:b", is dropped. 59 or 61 digits, or a "g" in the last place, give no URL. Upper case
    // maps to the same lower-case host.
    const std::vector<Case> cases{
        {kDirectId, kDirectURL},
        {upper, kDirectURL},
        {kDirectId + ":5001", kDirectURL},
        {kDirectId + ":a:b", kDirectURL},
        {kDirectId.substr(0, 59), std::nullopt},
        {kDirectId + "0", std::nullopt},
        {kDirectId.substr(0, 59) + "g", std::nullopt},
        {"console-1", std::nullopt},
        {"", std::nullopt},
        {"0123456789ab" + std::string(48, '0'), "https://0123456789ab000000.direct.orvex.invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(controller_->directBaseURL(c.consoleId), c.expected) << c.consoleId;
    }

    // An empty text holds no offending character, so the answer is false; directBaseURL still has
    // to turn the empty id down by itself.
    const std::vector<std::pair<std::string, bool>> nonHex{
        {"", false}, {"0123456789abcdefABCDEF", false}, {"12g4", true}, {"12 4", true}, {":", true}};
    for (const auto& [text, expected] : nonHex) {
        EXPECT_EQ(QuarnAppController::containsNonHex(text), expected) << text;
    }
}

TEST_F(ControllerLookupsTest, CandidateBaseURLsPutTheDirectURLFirstWithoutDuplicates) {
    struct Case {
        OrvexConsoleCredential credential;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {lookupCredential(kDirectId, "t", "http://192.168.1.20:5000/"),
         {kDirectURL, "https://192.168.1.20:5000"}},
        {lookupCredential(kDirectId, "t", kDirectURL + "/web"), {kDirectURL}},
        {lookupCredential(kDirectId, "t", "not a url"), {kDirectURL}},
        {lookupCredential(kDirectId, "t"), {kDirectURL}},
        {lookupCredential("console-1", "t", "https://nas.local"), {"https://nas.local"}},
        {lookupCredential("console-1", "t", "http://[fe80::1]:5001"), {"https://[fe80::1]:5001"}},
        {lookupCredential("console-1", "t", "https://"), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(controller_->candidateBaseURLs(c.credential), c.expected) << c.credential.consoleID;
    }
}

TEST_F(ControllerLookupsTest, TokenAndLanCredentialLookupsReadTheKeychainAfreshAndTheFirstCredentialWins) {
    const common::LANUserToken lan{"lan-user", "lan-secret"};
    // The second console-1 entry has another token and no LAN token, so an answer taken from it
    // would show in both lookups.
    writeKeychain({lookupCredential("console-1", "first", std::nullopt, lan),
                   lookupCredential("console-1", "second"), lookupCredential("console-2", "other")});
    EXPECT_EQ(controller_->credentialTokenLookup("console-1"), "first");
    EXPECT_EQ(controller_->lanCredentialLookup("console-1"), lan);
    EXPECT_EQ(controller_->lanCredentialLookup("console-2"), std::nullopt);
    EXPECT_EQ(controller_->credentialTokenLookup("console-3"), std::nullopt);

    writeKeychain({lookupCredential("console-1", "rotated")});
    EXPECT_EQ(controller_->credentialTokenLookup("console-1"), "rotated") << "nothing is cached";

    // The temporary stream is closed at the end of this statement, so the broken text is on disk
    // before the next lookup reads the file.
    std::ofstream(xdg_.dataHome() / "orvex-quarn" / "keychain" /
                  (environment_.settings.keychainGroup + ".json"))
        << "{ not json";
    EXPECT_EQ(controller_->credentialTokenLookup("console-1"), std::nullopt)
        << "a keychain error is no answer";
}

TEST_F(ControllerLookupsTest, DialLookupAsksTheLanTransportOnlyForAConsoleWithALanCredentialAndCandidates) {
    const common::LANUserToken lan{"lan-user", "lan-secret"};
    writeKeychain({lookupCredential("with-lan", "t", "https://nas.local", lan),
                   lookupCredential("no-lan", "t", "https://nas.local"),
                   lookupCredential("no-candidates", "t", std::nullopt, lan)});
    // The connection pass that start() begins dials nothing, so that every probe below is the lookup's own.
    common::SharedContainerDefaults(environment_).setOnDemandSyncUserEnabled(false);
    startController();
    // The lookup answers nullopt in each case of this test, so this log line is what tells "asked,
    // and no candidate answered" from "not asked".
    const std::string probeLine = "[LAN] Dial probe: no candidate answered — dialing WebRTC only";

    EXPECT_EQ(dialURL("no-lan"), std::nullopt);
    EXPECT_EQ(dialURL("no-candidates"), std::nullopt);
    EXPECT_EQ(dialURL("unknown"), std::nullopt);
    EXPECT_EQ(logCount(probeLine), 0) << "the LAN transport was not asked";

    EXPECT_EQ(dialURL("with-lan"), std::nullopt);
    EXPECT_EQ(logCount(probeLine), 1) << "the LAN transport was asked once";

    // Dropped on the main loop, like the controller's start. The credential is still complete, so
    // the missing manager is the one thing that can keep the probe count at 1.
    clock_.loop().post([this] { controller_->lanTransportManager.reset(); });
    clock_.runUntilIdle();
    EXPECT_EQ(dialURL("with-lan"), std::nullopt);
    EXPECT_EQ(logCount(probeLine), 1) << "without the LAN transport there is no answer";
}

}  // namespace
}  // namespace quarn
