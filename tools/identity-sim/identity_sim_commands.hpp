#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/identity_app/orvex_console_credential.hpp"

namespace quarn::tools {

// What identity-sim was asked to do on its command line:
//   identity-sim --console-id ID --token-file FILE [--console-name NAME] [--source-url URL]
//                [--lan-user USER --lan-token-file FILE] [--no-quarn-feature]
//                [--credentials FILE] [--current CONSOLE_ID] [--no-lock] [--send REQUEST]...
// Tokens come from files (see readSecretFile), never from the command line, which every local user can
// read. --credentials reads a JSON array of credentials (the keychain's form) in place of the single one the
// other options describe.
struct IdentitySimArguments {
    std::vector<common::OrvexConsoleCredential> credentials;
    std::optional<std::string> currentConsoleId;
    bool holdLock = true;
    std::vector<std::string> sends;
};

// A console id of 60 hexadecimal digits has the direct form, from which the client derives a real host name;
// a stand-in must never use one.
bool isDirectFormConsoleId(std::string_view consoleId);

// Throws std::invalid_argument (with the usage) for missing or unknown options, a direct-form console id or
// an unreadable credentials or token file.
IdentitySimArguments parseIdentitySimArguments(const std::vector<std::string>& args);

// One request of the identity app to the application, as identity-sim sends it on the bus.
struct IdentityRequest {
    std::string name;
    nlohmann::json userInfo = nlohmann::json::object();
    bool expectsReply = false;  // prepareForShutdown waits for the application's answer
};

// The request a command line of identity-sim's input stands for:
//   credentialsChanged | openRootFolder | releaseOfflineStorage | prepareForShutdown
//   revealSyncFailure UUID | retrySyncFailure UUID | dismissSyncFailure UUID | setOnDemandSync on|off
// None for an empty line. Throws std::invalid_argument for anything else.
std::optional<IdentityRequest> identityRequestFromLine(std::string_view line);

}  // namespace quarn::tools
