/*
 * Turns the keychain store's JSON document into typed credentials and back. Both public reads
 * start at readObject, which separates an absent document from a broken one, and then pick out
 * their own key. Errors from the store and from single credentials are rethrown as
 * OVXKeychainError with the place of the damage in the text. write builds the same two keys that
 * the reads look for and lets the store's errors pass unchanged.
 */
#include "common/identity_app/ovx_keychain_repository.hpp"

#include "platform/foundation/environment.hpp"

namespace quarn::common {
namespace {

using Json = nlohmann::json;

constexpr const char* kCredentialsKey = "credentials";
constexpr const char* kCurrentConsoleKey = "currentConsoleId";

// Being noreturn matters: callers use the iterator or value they just checked right after this
// call, with no else branch.
[[noreturn]] void failDecode(const std::string& reason) {
    throw OVXKeychainError(OVXKeychainErrorKind::decodeFailed,
                           "The keychain's contents are damaged: " + reason);
}

}  // namespace

OVXKeychainRepository::OVXKeychainRepository(const platform::Environment& environment)
    : store_(environment.folders, environment.settings.keychainGroup) {}

std::optional<nlohmann::json> OVXKeychainRepository::readObject() const {
    std::optional<Json> contents;
    try {
        contents = store_.read();
    } catch (const platform::KeychainReadError& error) {
        throw OVXKeychainError(OVXKeychainErrorKind::readFailed,
                               std::string("The keychain could not be read: ") + error.what());
    }
    // Checked before any key lookup, since find() on a JSON array just reports "not found" and
    // readCurrentConsoleID would then take a damaged file for one without a current console.
    if (contents && !contents->is_object()) {
        failDecode("not a JSON object");
    }
    return contents;
}

std::vector<OrvexConsoleCredential> OVXKeychainRepository::readConsoleCredentials() const {
    const auto contents = readObject();
    if (!contents) {
        return {};
    }
    const auto list = contents->find(kCredentialsKey);
    // An empty list is valid and gives no credentials, but a file holding {} fails here.
    if (list == contents->end() || !list->is_array()) {
        failDecode(std::string("'") + kCredentialsKey + "' is missing or not a list");
    }
    std::vector<OrvexConsoleCredential> credentials;
    credentials.reserve(list->size());
    for (std::size_t index = 0; index < list->size(); ++index) {
        try {
            credentials.push_back(OrvexConsoleCredential::fromJson((*list)[index]));
        } catch (const CredentialDecodeError& error) {
            // One bad entry fails the whole read instead of being skipped. The index counts from
            // 0, so a broken second entry is reported as "entry 1".
            failDecode("entry " + std::to_string(index) + ": " + error.what());
        }
    }
    return credentials;
}

std::optional<std::string> OVXKeychainRepository::readCurrentConsoleID() const {
    const auto contents = readObject();
    if (!contents) {
        return std::nullopt;
    }
    const auto current = contents->find(kCurrentConsoleKey);
    // More lenient than the credentials key: a missing key counts as null. The credentials list is
    // not looked at, so damage there does not fail this read.
    if (current == contents->end() || current->is_null()) {
        return std::nullopt;
    }
    if (!current->is_string()) {
        failDecode(std::string("'") + kCurrentConsoleKey + "' is not a text");
    }
    return current->get<std::string>();
}

void OVXKeychainRepository::write(const std::vector<OrvexConsoleCredential>& credentials,
                                  const std::optional<std::string>& currentConsoleId) const {
    // Starts as an array because a default Json is null: with no credentials the file must hold
    // [], or the next read would reject it.
    Json list = Json::array();
    for (const auto& credential : credentials) {
        list.push_back(credential.toJson());
    }
    store_.write(Json{{kCredentialsKey, std::move(list)},
                      {kCurrentConsoleKey, currentConsoleId ? Json(*currentConsoleId) : Json(nullptr)}});
}

}  // namespace quarn::common
