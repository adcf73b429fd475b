#include "common/service/quarn_sdk_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <string>

#include "common/service/quarn_types.hpp"

namespace quarn::common {

QuarnSDKClient::~QuarnSDKClient() = default;

void QuarnSDKClient::initializeSDK() {
    // Loads the error strings as well, so that TLS failures read well in the log. OpenSSL makes repeated
    // calls no-ops.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        std::string reason = "unknown reason";
        if (const unsigned long code = ERR_get_error(); code != 0) {
            std::array<char, 256> text{};
            ERR_error_string_n(code, text.data(), text.size());
            reason = text.data();
        }
        throw SDKError(SDKErrorCode::internal, "Could not initialise OpenSSL: " + reason);
    }
}

void QuarnSDKClient::shutdownSDK() {
    // Nothing to release: OpenSSL 3 frees its global state by itself when the process exits, and an explicit
    // OPENSSL_cleanup() would forbid any later use of the library in this process.
}

}  // namespace quarn::common
