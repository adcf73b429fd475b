/*
 * Turns the tool's text input into values: an option list into IdentitySimArguments and a request
 * line into an IdentityRequest. Options are gathered in one pass and judged only afterwards, so
 * their order does not matter; the credentials then come either from a file or from the single set
 * of options, and both ways go through the same check of console ids. Texts given with --send are
 * stored unparsed, and a bad one is noticed only when identityRequestFromLine() gets it. Input
 * that is refused ends in std::invalid_argument.
 */
#include "identity_sim_commands.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "common/identity_app/ovx_bus_names.hpp"
#include "secret_file.hpp"

namespace quarn::tools {
namespace {

constexpr const char* kUsage =
    "usage: identity-sim --console-id ID --token-file FILE [--console-name NAME] [--source-url URL]\n"
    "                    [--lan-user USER --lan-token-file FILE] [--no-quarn-feature]\n"
    "                    [--credentials FILE] [--current CONSOLE_ID] [--no-lock] [--send REQUEST]...";

// Splits at runs of whitespace, so leading, trailing and doubled blanks vanish and a blank line
// gives an empty list.
std::vector<std::string> words(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

}  // namespace

bool isDirectFormConsoleId(std::string_view consoleId) {
    // The length is compared first, so 59 digits fail without a scan. The characters are taken as
    // unsigned char because std::isxdigit is undefined for negative values.
    return consoleId.size() == 60 && std::all_of(consoleId.begin(), consoleId.end(),
                                                 [](unsigned char c) { return std::isxdigit(c) != 0; });
}

IdentitySimArguments parseIdentitySimArguments(const std::vector<std::string>& args) {
    IdentitySimArguments parsed;
    common::OrvexConsoleCredential single;
    single.quarnFeature = true;
    std::optional<std::string> lanUser;
    std::optional<std::string> lanToken;
    std::optional<std::string> credentialsFile;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& name = args[i];
        // The two options without a value are handled before the check for a following argument,
        // so either may stand last on the command line.
        if (name == "--no-lock") {
            parsed.holdLock = false;
            continue;
        }
        if (name == "--no-quarn-feature") {
            single.quarnFeature = false;
            continue;
        }
        if (i + 1 >= args.size()) {
            throw std::invalid_argument("\"" + name + "\" needs a value\n" + kUsage);
        }
        // Advancing i here consumes the value, whatever it looks like: in "--console-name
        // --no-lock" the name becomes "--no-lock" and the lock stays on.
        const auto& value = args[++i];
        if (name == "--console-id") {
            single.consoleID = value;
        } else if (name == "--token-file") {
            single.token = readSecretFile(value);
        } else if (name == "--console-name") {
            single.consoleName = value;
        } else if (name == "--source-url") {
            single.sourceURL = value;
        } else if (name == "--lan-user") {
            lanUser = value;
        } else if (name == "--lan-token-file") {
            lanToken = readSecretFile(value);
        } else if (name == "--credentials") {
            credentialsFile = value;
        } else if (name == "--current") {
            parsed.currentConsoleId = value;
        } else if (name == "--send") {
            parsed.sends.push_back(value);
        } else {
            throw std::invalid_argument("unknown option \"" + name + "\"\n" + kUsage);
        }
    }
    // The file replaces the single credential altogether: --console-id and --token-file are not
    // required then, and what the single credential's options collected is dropped. A token file
    // named beside it has been read by now, though, and could already have thrown.
    if (credentialsFile) {
        std::ifstream in(*credentialsFile);
        // With exceptions turned off, a failed parse yields a discarded value, which is not an
        // array. A missing file, broken JSON and a JSON object thus all end in the error below,
        // while an empty array passes and leaves no credentials.
        const auto json = nlohmann::json::parse(in, nullptr, false);
        if (!json.is_array()) {
            throw std::invalid_argument("the credentials file must hold a JSON array of credentials");
        }
        for (const auto& entry : json) {
            try {
                parsed.credentials.push_back(common::OrvexConsoleCredential::fromJson(entry));
            } catch (const std::exception& error) {
                throw std::invalid_argument(std::string("a credential of the file is not valid: ") +
                                            error.what());
            }
        }
    } else {
        if (single.consoleID.empty() || single.token.empty()) {
            throw std::invalid_argument(std::string("--console-id and --token-file are required\n") + kUsage);
        }
        // Having one without the other is refused here, which is what lets the next step
        // dereference both optionals after testing only lanUser.
        if (lanUser.has_value() != lanToken.has_value()) {
            throw std::invalid_argument("--lan-user and --lan-token-file go together");
        }
        if (lanUser) {
            single.lanToken = common::LANUserToken{*lanUser, *lanToken};
        }
        single.identifier = "identity-sim-" + single.consoleID;
        parsed.credentials.push_back(std::move(single));
    }
    // Runs after both branches, so ids from a credentials file are checked as strictly as one from
    // --console-id. The message quotes only the first 20 characters of the id.
    for (const auto& credential : parsed.credentials) {
        if (isDirectFormConsoleId(credential.consoleID)) {
            throw std::invalid_argument(
                "console id " + credential.consoleID.substr(0, 20) +
                "… has the 60-hex-digit direct form, which would make the client resolve a real host name");
        }
    }
    // Without --current the first credential is the current one; with an empty list the value
    // stays unset, since front() needs an element.
    if (!parsed.currentConsoleId && !parsed.credentials.empty()) {
        parsed.currentConsoleId = parsed.credentials.front().consoleID;
    }
    return parsed;
}

std::optional<IdentityRequest> identityRequestFromLine(std::string_view line) {
    const auto parts = words(line);
    if (parts.empty()) {
        return std::nullopt;
    }
    using common::OVXBusKey;
    using common::OVXRequestName;
    const auto& verb = parts[0];
    // Shared by the three requests about a sync failure: "retrySyncFailure 42" gives a userInfo
    // object with the one entry failureId = "42". The id is passed on as typed, without a check of
    // its form.
    const auto withFailureId = [&](std::string_view name) {
        if (parts.size() != 2) {
            throw std::invalid_argument(verb + " needs a failure id");
        }
        return IdentityRequest{std::string(name), {{std::string(OVXBusKey::failureId), parts[1]}}, false};
    };
    // The word count is part of each match, so "openRootFolder now" matches no branch and reaches
    // the throw at the end.
    if (verb == "credentialsChanged" && parts.size() == 1) {
        return IdentityRequest{std::string(OVXRequestName::credentialsChanged)};
    }
    if (verb == "openRootFolder" && parts.size() == 1) {
        return IdentityRequest{std::string(OVXRequestName::openRootFolder)};
    }
    if (verb == "releaseOfflineStorage" && parts.size() == 1) {
        return IdentityRequest{std::string(OVXRequestName::releaseOfflineStorage)};
    }
    if (verb == "prepareForShutdown" && parts.size() == 1) {
        return IdentityRequest{std::string(OVXRequestName::prepareForShutdown), nlohmann::json::object(),
                               true};
    }
    if (verb == "revealSyncFailure") {
        return withFailureId(OVXRequestName::revealSyncFailure);
    }
    if (verb == "retrySyncFailure") {
        return withFailureId(OVXRequestName::retrySyncFailure);
    }
    if (verb == "dismissSyncFailure") {
        return withFailureId(OVXRequestName::dismissSyncFailure);
    }
    // The word becomes a JSON boolean, true for "on" and false for "off"; any other word falls
    // through to the error.
    if (verb == "setOnDemandSync" && parts.size() == 2 && (parts[1] == "on" || parts[1] == "off")) {
        return IdentityRequest{std::string(OVXRequestName::setOnDemandSync),
                               {{std::string(OVXBusKey::enabled), parts[1] == "on"}},
                               false};
    }
    throw std::invalid_argument(
        "unknown request \"" + std::string(line) +
        "\" (credentialsChanged, openRootFolder, releaseOfflineStorage, prepareForShutdown, "
        "revealSyncFailure ID, retrySyncFailure ID, dismissSyncFailure ID, "
        "setOnDemandSync on|off)");
}

}  // namespace quarn::tools
