/*
 * Sets up the client's TLS context and judges each certificate that OpenSSL presents during a
 * handshake. Certificates above the console's own pass on the chain result alone; the console's
 * own must also match the dialled host and, if one is given, the console id. A refusal goes into a
 * flag shared with connectTls, which reads it after the handshake fails.
 */
#include "common/console_client/console_tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/host_name_verification.hpp>

#include "common/console_client/https_url.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"

namespace quarn::common {
namespace {

// Compares length and bytes, so neither a prefix nor text after an embedded NUL can match: a
// 19-character "urn:orvex:console:a" does not match the 20 characters of "urn:orvex:console:ab".
// The decoded names belong to this function and must be freed; null means there was no usable
// extension.
bool namesUri(X509* certificate, const std::string& uri) {
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) {
        return false;
    }
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_URI) {
            continue;
        }
        const ASN1_IA5STRING* text = name->d.uniformResourceIdentifier;
        found = text != nullptr && static_cast<std::size_t>(text->length) == uri.size() &&
                std::equal(uri.begin(), uri.end(), reinterpret_cast<const char*>(text->data));
    }
    GENERAL_NAMES_free(names);
    return found;
}

}  // namespace

ConsoleTls::ConsoleTls(const std::string& caFile) : context_(asio::ssl::context::tls_client) {
    context_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    context_.set_verify_mode(asio::ssl::verify_peer);
    // With an error code a failed load does not throw, so construction completes and the failure
    // surfaces at each handshake instead.
    boost::system::error_code error;
    if (caFile.empty()) {
        context_.set_default_verify_paths(error);
    } else {
        context_.load_verify_file(caFile, error);
    }
    if (error) {
        QuarnLog::error(
            LogTag::mainApp,
            LogText::join("Console certificate authority unusable (", caFile.empty() ? "system" : caFile,
                          "): ", error.message(), " — every console connection will be refused"));
    }
}

bool ConsolePeerVerification::operator()(bool preverified, asio::ssl::verify_context& context) const {
    bool accepted = preverified;
    // Depth 0 is the peer's own certificate. Authorities higher in the chain do not carry the
    // host's name, so checking them here would refuse valid chains.
    if (accepted && X509_STORE_CTX_get_error_depth(context.native_handle()) == 0) {
        accepted = asio::ssl::host_name_verification(host_)(true, context);
        if (accepted && consoleId_) {
            X509* certificate = X509_STORE_CTX_get_current_cert(context.native_handle());
            accepted = certificate != nullptr && namesUri(certificate, consoleCertificateUri(*consoleId_));
        }
    }
    // The flag is only ever raised, so a later accepted certificate cannot hide an earlier
    // refusal. It is shared because the callback is copied into the stream.
    if (!accepted && refused_) {
        *refused_ = true;
    }
    return accepted;
}

// The certificate must carry the id in this same encoded form, since namesUri compares without
// decoding.
std::string consoleCertificateUri(const std::string& consoleId) {
    return "urn:orvex:console:" + percentEncode(consoleId);
}

}  // namespace quarn::common
