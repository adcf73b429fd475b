#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/identity_app/orvex_console_credential.hpp"
#include "platform/foundation/keychain_store.hpp"

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

enum class OVXKeychainErrorKind {
    // The keychain file exists but cannot be read, or is not JSON.
    readFailed,
    // The file is JSON but not of the shape below, or an entry is not a credential.
    decodeFailed,
};

// Reading the shared keychain failed. A damaged keychain is an error, never "no credentials", so that the
// connection pass does not take every console away. The message names the problem, never a secret.
class OVXKeychainError : public std::runtime_error {
  public:
    OVXKeychainError(OVXKeychainErrorKind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind) {}
    OVXKeychainErrorKind kind() const { return kind_; }

  private:
    OVXKeychainErrorKind kind_;
};

// The console credentials that the identity app keeps in the keychain group `settings.keychainGroup`, in
// one file of the shape
//   {"credentials": [OrvexConsoleCredential JSON, ...], "currentConsoleId": text or null}
// Every read goes to the file (nothing is cached). A missing file means no credentials and no current
// console.
class OVXKeychainRepository {
  public:
    explicit OVXKeychainRepository(const platform::Environment& environment);

    // Throws OVXKeychainError when the file cannot be read or any entry cannot be decoded.
    std::vector<OrvexConsoleCredential> readConsoleCredentials() const;
    // The console shown in the identity app, or nothing. Throws OVXKeychainError like the above.
    std::optional<std::string> readCurrentConsoleID() const;

    // Replaces the keychain's contents; for tests and the identity-app stand-in. Throws
    // platform::KeychainWriteError or platform::FolderError.
    void write(const std::vector<OrvexConsoleCredential>& credentials,
               const std::optional<std::string>& currentConsoleId) const;

  private:
    // The file's object, or nothing when there is no file.
    std::optional<nlohmann::json> readObject() const;

    platform::KeychainStore store_;
};

}  // namespace quarn::common
