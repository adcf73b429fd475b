/*
 * Pins down how command line arguments become a set of credentials, and how a typed line becomes a
 * request with a name, a JSON payload and a flag for an expected reply. Tokens come from files the
 * tests write to a temporary folder, and bad arguments or lines have to raise
 * std::invalid_argument. Console ids made of 60 hexadecimal digits are refused both as an option
 * and inside a credentials file.
 */
#include "identity_sim_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::tools {
namespace {

// A token file, as run-stack writes one.
std::string tokenFile(const testing::TempXdgEnvironment& folder, const std::string& name,
                      const std::string& token) {
    const auto file = folder.root() / name;
    // The temporary stream closes at the end of its statement, so the token is written before the
    // path is returned. The newline is not part of the token the tests expect, so the parser has
    // to drop it.
    std::ofstream(file) << token << "\n";
    return file.string();
}

TEST(IdentitySimArgumentsTest, OneCredentialFromOptionsAndTokenFilesWithItsLanCredentialAndRunningLock) {
    testing::TempXdgEnvironment folder;
    const auto parsed = parseIdentitySimArguments(
        {"--console-id", "sim-console-1", "--token-file", tokenFile(folder, "token", "secret-token"),
         "--console-name", "Lab", "--source-url", "https://127.0.0.1:9", "--lan-user", "u",
         "--lan-token-file", tokenFile(folder, "lan-token", "lan-secret"), "--send", "credentialsChanged"});
    ASSERT_EQ(parsed.credentials.size(), 1u);
    const auto& credential = parsed.credentials[0];
    EXPECT_EQ(credential.consoleID, "sim-console-1");
    EXPECT_EQ(credential.token, "secret-token");
    EXPECT_EQ(credential.consoleName, "Lab");
    EXPECT_EQ(credential.sourceURL, "https://127.0.0.1:9");
    EXPECT_TRUE(credential.quarnFeature);
    ASSERT_TRUE(credential.lanToken);
    EXPECT_EQ(credential.lanToken->user, "u");
    EXPECT_EQ(credential.lanToken->token, "lan-secret");
    // Neither --current nor --no-lock was given: the sole credential becomes the current one, and
    // the lock is held by default.
    EXPECT_EQ(parsed.currentConsoleId, "sim-console-1");
    EXPECT_TRUE(parsed.holdLock);
    EXPECT_EQ(parsed.sends, std::vector<std::string>{"credentialsChanged"});
}

TEST(IdentitySimArgumentsTest, RefusesWhatWouldReachARealHostIsIncompleteOrPutsATokenOnTheCommandLine) {
    testing::TempXdgEnvironment folder;
    const auto token = tokenFile(folder, "token", "t");
    // Sixty hexadecimal digits count as the direct form. The rows with another id use a short one,
    // so that they are refused for their own reason.
    const std::string direct(60, 'a');
    const std::vector<std::vector<std::string>> refused{
        {"--console-id", direct, "--token-file", token},  // the direct form resolves a real host name
        {"--console-id", "c"},                            // no token
        {"--console-id", "c", "--token-file", token, "--lan-user", "u"},  // half a LAN credential
        {"--console-id", "c", "--token-file", token, "--bogus", "x"},
        {"--console-id", "c", "--token", "t"},  // a token on the command line: any user can read it
        {"--console-id", "c", "--token-file", token, "--lan-user", "u", "--lan-token", "t"},
        {"--console-id", "c", "--token-file", (folder.root() / "missing").string()},
        {"--console-id"},
    };
    for (const auto& args : refused) {
        EXPECT_THROW(parseIdentitySimArguments(args), std::invalid_argument)
            << ::testing::PrintToString(args);
    }
    // Length and alphabet both count: 59 digits are too few, 59 digits and a g have the length but
    // not the alphabet, and upper case digits are accepted.
    EXPECT_FALSE(isDirectFormConsoleId(std::string(59, 'a')));
    EXPECT_FALSE(isDirectFormConsoleId(std::string(59, 'a') + "g"));
    EXPECT_TRUE(isDirectFormConsoleId(std::string(60, 'F')));
}

TEST(IdentitySimArgumentsTest, CredentialsFileGivesSeveralConsolesAndIsCheckedToo) {
    testing::TempXdgEnvironment folder;
    const auto file = folder.root() / "credentials.json";
    std::ofstream(file) << R"([{"consoleID":"a","token":"ta","quarnFeature":true},
                               {"consoleID":"b","token":"tb","quarnFeature":false}])";
    const auto parsed =
        parseIdentitySimArguments({"--credentials", file.string(), "--current", "b", "--no-lock"});
    ASSERT_EQ(parsed.credentials.size(), 2u);
    EXPECT_EQ(parsed.credentials[1].consoleID, "b");
    EXPECT_FALSE(parsed.credentials[1].quarnFeature);
    EXPECT_EQ(parsed.currentConsoleId, "b");
    EXPECT_FALSE(parsed.holdLock);

    // Opening the file again empties it first, leaving one entry whose id is 60 zeros, a direct
    // form. The refusal must therefore cover ids read from a file too.
    std::ofstream(file) << R"([{"consoleID":")" << std::string(60, '0')
                        << R"(","token":"t","quarnFeature":true}])";
    EXPECT_THROW(parseIdentitySimArguments({"--credentials", file.string()}), std::invalid_argument);
}

TEST(IdentityRequestTest, LinesBecomeTheIdentityAppsRequests) {
    using common::OVXRequestName;
    struct Case {
        std::string line;
        std::string_view name;
        nlohmann::json userInfo;
        bool expectsReply;
    };
    // Requests without an argument carry an empty object, not null. A failure id is passed on as
    // plain text, whatever its format, as `x` shows, while on and off become booleans. Blanks
    // around a line are ignored.
    const std::vector<Case> cases{
        {"credentialsChanged", OVXRequestName::credentialsChanged, nlohmann::json::object(), false},
        {"openRootFolder", OVXRequestName::openRootFolder, nlohmann::json::object(), false},
        {"releaseOfflineStorage", OVXRequestName::releaseOfflineStorage, nlohmann::json::object(), false},
        {"prepareForShutdown", OVXRequestName::prepareForShutdown, nlohmann::json::object(), true},
        {"revealSyncFailure 1b4e28ba-2fa1-11d2-883f-0016d3cca427",
         OVXRequestName::revealSyncFailure,
         {{"failureId", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"}},
         false},
        {"retrySyncFailure x", OVXRequestName::retrySyncFailure, {{"failureId", "x"}}, false},
        {"dismissSyncFailure x", OVXRequestName::dismissSyncFailure, {{"failureId", "x"}}, false},
        {"  setOnDemandSync off ", OVXRequestName::setOnDemandSync, {{"enabled", false}}, false},
        {"setOnDemandSync on", OVXRequestName::setOnDemandSync, {{"enabled", true}}, false},
    };
    for (const auto& c : cases) {
        const auto request = identityRequestFromLine(c.line);
        ASSERT_TRUE(request) << c.line;
        EXPECT_EQ(request->name, c.name) << c.line;
        EXPECT_EQ(request->userInfo, c.userInfo) << c.line;
        EXPECT_EQ(request->expectsReply, c.expectsReply) << c.line;
    }
    // A blank line is no error but gives an empty result, whereas the malformed lines below throw.
    EXPECT_FALSE(identityRequestFromLine("   "));
    // In turn: a value other than on or off, a missing argument, the wrong letter case, and an
    // argument to a request that takes none.
    for (const auto* bad :
         {"setOnDemandSync maybe", "revealSyncFailure", "openrootfolder", "credentialsChanged now"}) {
        EXPECT_THROW(identityRequestFromLine(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace quarn::tools
