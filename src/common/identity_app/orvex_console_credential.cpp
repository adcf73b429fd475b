/*
 * Converts a console credential from and to JSON, derives a domain identifier and a display name
 * from it, and prints it for people to read. Decoding is strict: a missing required field or a
 * value of the wrong type ends in fail(), so the caller gets a complete credential or a
 * CredentialDecodeError. Encoding writes absent optionals as null, which decoding reads as absent
 * again, so a credential with a non-empty consoleID survives the round trip.
 */
#include "common/identity_app/orvex_console_credential.hpp"

#include <algorithm>
#include <ostream>

namespace quarn::common {
namespace {

using Json = nlohmann::json;

// Being noreturn lets the helpers use the value straight after their check. The reasons passed in
// name keys only, not the values found, so no token ends up in an error message.
[[noreturn]] void fail(const std::string& reason) {
    throw CredentialDecodeError("console credential: " + reason);
}

// An empty text is accepted here; fromJson adds its own check for consoleID, while an empty token
// passes.
std::string requiredText(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) {
        fail(std::string("'") + key + "' is missing or not a text");
    }
    return it->get<std::string>();
}

// Missing and null both mean absent, but a value of another type is an error, not silently
// dropped.
std::optional<std::string> optionalText(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        fail(std::string("'") + key + "' is not a text");
    }
    return it->get<std::string>();
}

// The object is optional, its contents are not: once present, it needs both "user" and "token" as
// texts, or the whole credential is refused.
std::optional<LANUserToken> optionalLanToken(const Json& json) {
    const auto it = json.find("lanToken");
    if (it == json.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_object()) {
        fail("'lanToken' is not an object");
    }
    return LANUserToken{requiredText(*it, "user"), requiredText(*it, "token")};
}

Json textOrNull(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// True for an empty text too, as all_of holds when there is nothing to test.
bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

// Begins with a comma, so another field must have been printed before it.
void printField(std::ostream& out, const char* name, const std::optional<std::string>& value) {
    out << ", " << name << ": ";
    if (value) {
        out << '"' << *value << '"';
    } else {
        out << "nil";
    }
}

}  // namespace

// "a.b:1" becomes "a_b_1". The mapping cannot be reversed, since "a.b" and "a:b" both give "a_b";
// keep the original ID wherever it is still needed.
std::string consoleIdAsDomainEnding(std::string_view consoleID) {
    std::string ending(consoleID);
    std::replace_if(
        ending.begin(), ending.end(), [](char c) { return c == '.' || c == ':'; }, '_');
    return ending;
}

std::string domainIdForConsoleID(std::string_view consoleID) {
    return "quarn_" + consoleIdAsDomainEnding(consoleID);
}

std::string OrvexConsoleCredential::domainId() const {
    return domainIdForConsoleID(consoleID);
}

std::string OrvexConsoleCredential::defaultDisplayName() const {
    // The blank test only decides whether the name is used. A name with spaces around it is
    // returned as it is, not trimmed.
    if (consoleName && !isBlank(*consoleName)) {
        return *consoleName;
    }
    return consoleID;
}

OrvexConsoleCredential OrvexConsoleCredential::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) {
        fail("not an object");
    }
    OrvexConsoleCredential credential;
    credential.consoleID = requiredText(json, "consoleID");
    if (credential.consoleID.empty()) {
        fail("'consoleID' is empty");
    }
    credential.token = requiredText(json, "token");
    const auto feature = json.find("quarnFeature");
    // Only a JSON true or false will do; 1 or "true" is refused.
    if (feature == json.end() || !feature->is_boolean()) {
        fail("'quarnFeature' is missing or not a bool");
    }
    credential.quarnFeature = feature->get<bool>();
    credential.identifier = optionalText(json, "identifier");
    credential.consoleName = optionalText(json, "consoleName");
    credential.sourceURL = optionalText(json, "sourceURL");
    credential.userId = optionalText(json, "userId");
    credential.email = optionalText(json, "email");
    credential.siteId = optionalText(json, "siteId");
    credential.siteName = optionalText(json, "siteName");
    credential.lanToken = optionalLanToken(json);
    return credential;
}

nlohmann::json OrvexConsoleCredential::toJson() const {
    // Every key is written each time, with null for what is absent. The token is included in clear
    // text, so the result is for storing or passing on, not for logs.
    Json json{
        {"identifier", textOrNull(identifier)},
        {"consoleID", consoleID},
        {"token", token},
        {"consoleName", textOrNull(consoleName)},
        {"sourceURL", textOrNull(sourceURL)},
        {"userId", textOrNull(userId)},
        {"email", textOrNull(email)},
        {"siteId", textOrNull(siteId)},
        {"siteName", textOrNull(siteName)},
        {"quarnFeature", quarnFeature},
        {"lanToken", nullptr},
    };
    // Replaces the null set above with an object of the shape optionalLanToken expects.
    if (lanToken) {
        json["lanToken"] = Json{{"user", lanToken->user}, {"token", lanToken->token}};
    }
    return json;
}

std::ostream& operator<<(std::ostream& out, const OrvexConsoleCredential& credential) {
    out << "OrvexConsoleCredential(consoleID: \"" << credential.consoleID << '"';
    printField(out, "identifier", credential.identifier);
    printField(out, "consoleName", credential.consoleName);
    printField(out, "userId", credential.userId);
    printField(out, "email", credential.email);
    printField(out, "siteId", credential.siteId);
    printField(out, "siteName", credential.siteName);
    // For the source URL and both tokens only their presence is shown. The token is a plain
    // string, so an empty one counts as "none".
    out << ", quarnFeature: " << (credential.quarnFeature ? "true" : "false")
        << ", sourceURL: " << (credential.sourceURL ? "<redacted>" : "nil")
        << ", token: " << (credential.token.empty() ? "none" : "<redacted>")
        << ", lanToken: " << (credential.lanToken ? "<redacted>" : "nil") << ')';
    return out;
}

}  // namespace quarn::common
