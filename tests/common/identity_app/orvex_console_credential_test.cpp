/*
 * Covers a console credential as a value: the names derived from its fields, its JSON form, and
 * what its stream output reveals. One filled credential is the base for the round trip, the broken
 * documents and the printing test. Decoding gives a credential or throws CredentialDecodeError,
 * and neither error texts nor printed output may carry tokens.
 */
#include "common/identity_app/orvex_console_credential.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quarn::common {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The token, the LAN token and the source path contain marker texts that later tests look for in
// messages and output, so changing them here would empty those checks.
OrvexConsoleCredential fullCredential() {
    OrvexConsoleCredential credential;
    credential.identifier = "cred-1";
    credential.consoleID = "console.lab:8443";
    credential.token = "tok-5ecret";
    credential.consoleName = "Lab";
    credential.sourceURL = "https://10.0.0.7:8443/s3cret-path";
    credential.userId = "u-1";
    credential.email = "someone@example.invalid";
    credential.siteId = "site-1";
    credential.siteName = "Main site";
    credential.quarnFeature = true;
    credential.lanToken = LANUserToken{"lan-user", "lan-5ecret"};
    return credential;
}

TEST(OrvexConsoleCredentialTest, DomainIdTurnsDotsAndColonsIntoUnderscores) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.b:c", "quarn_a_b_c"},
        {"plain", "quarn_plain"},
        {"1.2.3.4:5000", "quarn_1_2_3_4_5000"},
        {"", "quarn_"},
    };
    for (const auto& [consoleID, domainId] : cases) {
        OrvexConsoleCredential credential;
        credential.consoleID = consoleID;
        EXPECT_EQ(credential.domainId(), domainId) << consoleID;
    }
}

TEST(OrvexConsoleCredentialTest, DisplayNameIsTheConsoleNameUnlessBlank) {
    // A name that is missing, empty or only white space gives way to the console id. The blank
    // check does not trim what is shown, so the spaces around Lab stay.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"Office", "Office"}, {" Lab ", " Lab "},     {std::nullopt, "console-7"},
        {"", "console-7"},    {" \t\n", "console-7"},
    };
    for (const auto& [name, shown] : cases) {
        OrvexConsoleCredential credential;
        credential.consoleID = "console-7";
        credential.consoleName = name;
        EXPECT_EQ(credential.defaultDisplayName(), shown) << name.value_or("<none>");
    }
}

TEST(OrvexConsoleCredentialTest, DecodesWhatItEncodes) {
    const OrvexConsoleCredential full = fullCredential();
    EXPECT_EQ(OrvexConsoleCredential::fromJson(full.toJson()), full);

    // The least a credential can be: absent and null optionals read as unknown.
    const auto minimal = OrvexConsoleCredential::fromJson(
        Json{{"consoleID", "c"}, {"token", "t"}, {"quarnFeature", false}, {"email", nullptr}});
    EXPECT_EQ(minimal.consoleID, "c");
    EXPECT_FALSE(minimal.email.has_value());
    EXPECT_FALSE(minimal.lanToken.has_value());
}

TEST(OrvexConsoleCredentialTest, RefusesAWrongShape) {
    const Json valid = fullCredential().toJson();
    struct Case {
        const char* label;
        Json json;
    };
    // Both helpers change a copy of the valid document, so a case built with them differs in one
    // key and its failure can be put down to that key.
    const auto with = [&](const char* key, Json value) {
        Json changed = valid;
        changed[key] = std::move(value);
        return changed;
    };
    const auto without = [&](const char* key) {
        Json changed = valid;
        changed.erase(key);
        return changed;
    };
    // An optional field may be missing or null, but a value of the wrong type is refused and not
    // taken as unknown.
    const std::vector<Case> cases = {
        {"not an object", Json::array({valid})},
        {"no console id", without("consoleID")},
        {"empty console id", with("consoleID", "")},
        {"console id a number", with("consoleID", 7)},
        {"no token", without("token")},
        {"no Quarn feature flag", without("quarnFeature")},
        {"Quarn feature a text", with("quarnFeature", "yes")},
        {"console name a number", with("consoleName", 5)},
        {"LAN credential a text", with("lanToken", "user:token")},
        {"LAN credential without token", with("lanToken", Json{{"user", "u"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            OrvexConsoleCredential::fromJson(c.json);
            ADD_FAILURE() << "decoded";
        } catch (const CredentialDecodeError& error) {
            // Each document still contains at least one of the tokens, so an error text that
            // quoted its input would show here.
            EXPECT_THAT(error.what(), Not(HasSubstr("5ecret")));
        }
    }
}

TEST(OrvexConsoleCredentialTest, PrintingShowsNoSecret) {
    std::ostringstream out;
    out << fullCredential();
    // The output must still tell which console is meant, so its id and name are required while the
    // tokens, the source path and the LAN user are barred.
    EXPECT_THAT(out.str(), HasSubstr("console.lab:8443"));
    EXPECT_THAT(out.str(), HasSubstr("Lab"));
    EXPECT_THAT(out.str(), Not(HasSubstr("5ecret")));
    EXPECT_THAT(out.str(), Not(HasSubstr("s3cret-path")));
    EXPECT_THAT(out.str(), Not(HasSubstr("lan-user")));
}

}  // namespace
}  // namespace quarn::common
