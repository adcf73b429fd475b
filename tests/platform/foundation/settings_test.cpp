/*
 * Writes JSON documents to a settings file in a temporary configuration folder, loads them and
 * compares the whole Settings value together with the list of warnings. The cases fall into two
 * levels: a document that cannot be used leaves every setting at its default with one warning
 * naming the file, while a bad value costs only its own key and gets a warning naming that key.
 * Comparing with a Settings value that starts from the defaults also catches a load that changes
 * an unrelated field.
 */
#include "platform/foundation/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "support/temp_xdg_environment.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class SettingsTest : public testing::XdgTest {
  protected:
    // Each call truncates the file, so a test can write several documents in turn. The temporary
    // stream is closed when the statement ends, so a following loadSettings() sees the full text.
    // Binary mode keeps bytes such as 0xff and the line breaks as given.
    fs::path write(const std::string& text) {
        std::ofstream(file_, std::ios::binary) << text;
        return file_;
    }

    fs::path file_ = xdg_.configHome() / "settings.json";
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndOneWarningNamingIt) {
    const SettingsLoad load = loadSettings(file_);

    EXPECT_EQ(load.settings, Settings{});
    // ElementsAre() with one matcher also fixes the count: a second warning would fail the test,
    // as would a warning that lacks either the path or "not found".
    EXPECT_THAT(load.warnings, ElementsAre(AllOf(HasSubstr(file_.string()), HasSubstr("not found"))));
}

TEST_F(SettingsTest, FolderInPlaceOfTheFileGivesDefaultsAndAWarning) {
    // The path exists but cannot be read as a document, so the check asks for the path in the
    // warning and leaves the wording open.
    fs::create_directory(file_);

    const SettingsLoad load = loadSettings(file_);

    EXPECT_EQ(load.settings, Settings{});
    EXPECT_THAT(load.warnings, ElementsAre(HasSubstr(file_.string())));
}

// Documents that cannot be used at all: every setting keeps its default.
class UnusableSettingsTest : public SettingsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnusableSettingsTest, GivesDefaultsAndOneWarningNamingTheFile) {
    write(GetParam());

    const SettingsLoad load = loadSettings(file_);

    EXPECT_EQ(load.settings, Settings{});
    EXPECT_THAT(load.warnings, ElementsAre(HasSubstr(file_.string())));
}

// Covers input that fails to parse as strict JSON: blank text, a value cut off, a trailing comma,
// text after a complete object, a byte that is not valid UTF-8, and a comment. In the case with
// trailing text, the complete object before it sets appBundleIdentifier to "x", yet the defaults
// are still expected: nothing is salvaged from a document that fails.
INSTANTIATE_TEST_SUITE_P(Malformed, UnusableSettingsTest,
                         ::testing::Values("", "   \n", R"({"appBundleIdentifier": )", R"({"a": 1,})",
                                           R"({"appBundleIdentifier": "x"} trailing)", "{\"x\": \"\xff\"}",
                                           "// comment\n{}"));

// These parse correctly, but the root is an array, string, number, boolean or null, so there are
// no keys to look up. The array holding a key name and a value must not be taken for a pair.
INSTANTIATE_TEST_SUITE_P(NotAnObject, UnusableSettingsTest,
                         ::testing::Values("[]", R"(["appBundleIdentifier", "x"])", R"("text")", "42", "true",
                                           "null"));

TEST_F(SettingsTest, EveryKeyIsRead) {
    // The string values all differ, so a key stored in the wrong field makes the comparison fail
    // instead of passing by coincidence.
    write(R"({
        "appBundleIdentifier": "app.id",
        "appDisplayName": "Quarn Test",
        "extensionBundleIdentifier": "extension.id",
        "identityAppBundleIdentifier": "identity.id",
        "extensionAppGroup": "group.extension",
        "identityAppGroup": "group.identity",
        "keychainGroup": "keychain.group",
        "fileProviderServiceName": "provider.service",
        "directNameDnsSuffix": ".direct.example.test",
        "remoteRelayUrl": "https://relay.example.test",
        "shareLinkBaseUrl": "https://share.example.test/s/",
        "consoleCaFile": "/etc/orvex/ca.pem",
        "timeServers": ["time1.example.test", "time2.example.test:1123"],
        "extensionProgram": "/opt/orvex/bin/test-provider",
        "maxConnectionsPerConsole": 3,
        "pooledConnectionIdleSeconds": 45
    })");

    const SettingsLoad load = loadSettings(file_);

    Settings expected;
    expected.appBundleIdentifier = "app.id";
    expected.appDisplayName = "Quarn Test";
    expected.extensionBundleIdentifier = "extension.id";
    expected.identityAppBundleIdentifier = "identity.id";
    expected.extensionAppGroup = "group.extension";
    expected.identityAppGroup = "group.identity";
    expected.keychainGroup = "keychain.group";
    expected.fileProviderServiceName = "provider.service";
    expected.directNameDnsSuffix = ".direct.example.test";
    expected.remoteRelayUrl = "https://relay.example.test";
    expected.shareLinkBaseUrl = "https://share.example.test/s/";
    expected.consoleCaFile = "/etc/orvex/ca.pem";
    // An entry with a port stays one string, "time2.example.test:1123"; loading does not split it.
    expected.timeServers = {"time1.example.test", "time2.example.test:1123"};
    expected.extensionProgram = "/opt/orvex/bin/test-provider";
    expected.maxConnectionsPerConsole = 3;
    expected.pooledConnectionIdleSeconds = 45;
    EXPECT_EQ(load.settings, expected);
    EXPECT_THAT(load.warnings, IsEmpty());
}

// A file that is present but sets nothing is a valid choice of defaults, unlike a missing file,
// which warns.
TEST_F(SettingsTest, EmptyObjectGivesDefaultsSilently) {
    write("{}");

    const SettingsLoad load = loadSettings(file_);

    EXPECT_EQ(load.settings, Settings{});
    EXPECT_THAT(load.warnings, IsEmpty());
}

TEST_F(SettingsTest, DirectNameSuffixWithoutALeadingDotIsRefused) {
    for (const std::string suffix : {"direct.example.test", ""}) {
        // For the first suffix the document reads {"directNameDnsSuffix": "direct.example.test",
        // "keychainGroup": "kc"}. The value has the right type and is refused for its content
        // alone, while its neighbour still applies.
        write(R"({"directNameDnsSuffix": ")" + suffix + R"(", "keychainGroup": "kc"})");

        const SettingsLoad load = loadSettings(file_);

        EXPECT_EQ(load.settings.directNameDnsSuffix, Settings{}.directNameDnsSuffix) << suffix;
        EXPECT_EQ(load.settings.keychainGroup, "kc");
        EXPECT_THAT(load.warnings, ElementsAre(HasSubstr("directNameDnsSuffix"))) << suffix;
    }
    // The same name with the dot in front is accepted, so the dot is what decides.
    write(R"({"directNameDnsSuffix": ".direct.example.test"})");
    EXPECT_EQ(loadSettings(file_).settings.directNameDnsSuffix, ".direct.example.test");
}

TEST_F(SettingsTest, UnknownKeysAreIgnoredSilently) {
    // Key names are case-sensitive: "AppBundleIdentifier" counts as unknown. Were it matched to
    // appBundleIdentifier, the number 5 would have the wrong type and produce a warning.
    write(R"({"futureOption": {"nested": [1, 2]}, "AppBundleIdentifier": 5, "keychainGroup": "kc"})");

    const SettingsLoad load = loadSettings(file_);

    Settings expected;
    expected.keychainGroup = "kc";
    EXPECT_EQ(load.settings, expected);
    EXPECT_THAT(load.warnings, IsEmpty());
}

TEST_F(SettingsTest, WrongTypedKeyFallsBackAloneWhileTheOthersApply) {
    // Good keys stand on both sides of the bad one, which shows that loading goes on after a
    // refusal whichever order the keys are visited in.
    write(R"({
        "extensionAppGroup": "group.custom",
        "remoteRelayUrl": 443,
        "timeServers": ["a.example.test"],
        "consoleCaFile": ""
    })");

    const SettingsLoad load = loadSettings(file_);

    Settings expected;
    expected.extensionAppGroup = "group.custom";
    expected.timeServers = {"a.example.test"};
    expected.consoleCaFile = "";
    EXPECT_EQ(load.settings, expected);
    EXPECT_THAT(load.warnings, ElementsAre(AllOf(HasSubstr("'remoteRelayUrl'"), HasSubstr(file_.string()))));
}

// A key holding a value of the wrong type keeps its default and gets one warning naming it.
struct WrongTypeCase {
    const char* key;
    // Raw JSON text pasted after the colon, so a JSON string has to bring its own quotes: "8" with
    // quotes is a string, 8 without them a number.
    const char* value;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WrongTypeCase; otherwise failures would show the struct as raw bytes.
void PrintTo(const WrongTypeCase& c, std::ostream* out) {
    *out << c.key << ": " << c.value;
}

class WrongTypeTest : public SettingsTest, public ::testing::WithParamInterface<WrongTypeCase> {};

TEST_P(WrongTypeTest, KeyKeepsItsDefaultWithAWarningNamingIt) {
    // A valid key next to the bad one shows that only the bad key is dropped.
    write(std::string(R"({"keychainGroup": "kc", ")") + GetParam().key + "\": " + GetParam().value + "}");

    const SettingsLoad load = loadSettings(file_);

    Settings expected;
    expected.keychainGroup = "kc";
    EXPECT_EQ(load.settings, expected);
    // The quotes around the name make the match cover the whole key.
    EXPECT_THAT(load.warnings, ElementsAre(HasSubstr(std::string("'") + GetParam().key + "'")));
}

// Values outside the accepted range are handled like wrong types: 0, -8 and 2.5 are refused as
// connection counts, and 1000001 as idle seconds. 18446744073709551615 is 2^64 - 1, which would
// turn into -1 if forced into a signed 64-bit integer. A list with one bad element is dropped
// whole: from ["time.example.test", 123] the good entry is not kept.
INSTANTIATE_TEST_SUITE_P(Values, WrongTypeTest,
                         ::testing::Values(WrongTypeCase{"appBundleIdentifier", "42"},
                                           WrongTypeCase{"shareLinkBaseUrl", "true"},
                                           WrongTypeCase{"consoleCaFile", "null"},
                                           WrongTypeCase{"directNameDnsSuffix", R"(["x"])"},
                                           WrongTypeCase{"fileProviderServiceName", R"({"name": "x"})"},
                                           WrongTypeCase{"extensionProgram", "false"},
                                           WrongTypeCase{"extensionProgram", R"(["/bin/provider"])"},
                                           WrongTypeCase{"timeServers", R"("time.example.test")"},
                                           WrongTypeCase{"timeServers", R"({"0": "time.example.test"})"},
                                           WrongTypeCase{"timeServers", R"(["time.example.test", 123])"},
                                           WrongTypeCase{"timeServers", R"(["time.example.test", null])"},
                                           WrongTypeCase{"timeServers", R"([["time.example.test"]])"},
                                           WrongTypeCase{"maxConnectionsPerConsole", "0"},
                                           WrongTypeCase{"maxConnectionsPerConsole", "-8"},
                                           WrongTypeCase{"maxConnectionsPerConsole", "2.5"},
                                           WrongTypeCase{"maxConnectionsPerConsole", R"("8")"},
                                           WrongTypeCase{"maxConnectionsPerConsole", "18446744073709551615"},
                                           WrongTypeCase{"pooledConnectionIdleSeconds", "1000001"},
                                           WrongTypeCase{"pooledConnectionIdleSeconds", "null"}));

TEST_F(SettingsTest, EveryWrongTypedKeyGetsItsOwnWarning) {
    write(R"({"appBundleIdentifier": 1, "keychainGroup": false, "timeServers": "x"})");

    const SettingsLoad load = loadSettings(file_);

    EXPECT_EQ(load.settings, Settings{});
    // One warning for each bad key and no others; their order is left open.
    EXPECT_THAT(load.warnings,
                ::testing::UnorderedElementsAre(HasSubstr("'appBundleIdentifier'"),
                                                HasSubstr("'keychainGroup'"), HasSubstr("'timeServers'")));
}

}  // namespace
}  // namespace quarn::platform
