/*
 * Makes, loads and stores the PEM texts a TLS server needs to prove itself to a client that trusts
 * its authority. generate() builds the authority first, since the server certificate takes its
 * issuer name and key identifier from it and is signed with its key. That key is not returned, so
 * no further certificate can be signed by the same authority. Owning pointers hold the OpenSSL
 * objects, and check() turns a failed call into an exception that unwinds them.
 */
#include "sim_certificates.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "common/console_client/console_tls.hpp"

namespace quarn::tools {
namespace {

// The free function is a template argument, so the deleter carries no state and one template
// serves every OpenSSL type here.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* value) const { Free(value); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("OpenSSL failed: ") + what);
    }
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

// The context tells OpenSSL which certificates to work from: "hash" is computed from the subject's
// key, "keyid" is taken from the issuer. X509_add_ext stores a copy, so the local extension is
// still freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    check(extension != nullptr, "certificate extension");
    check(X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension");
}

CertificatePtr newCertificate(EVP_PKEY* key, const std::string& commonName) {
    CertificatePtr certificate(X509_new());
    check(certificate != nullptr, "certificate allocation");
    // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
    // Keeps the number below 2^127, so that its DER form fits in 16 bytes without a leading zero
    // byte for the sign.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(
        number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr,
        "serial number");
    BN_free(number);
    // Starts an hour back, so that a client whose clock runs a little behind does not find the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 24 * 3600);
    check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    // The name belongs to the certificate: the entry added below changes it in place, and nothing
    // is freed here.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // X.509 limits a common name to 64 characters and OpenSSL refuses a longer one. The URI that
    // generate() adds carries the id without this cut.
    const std::string cn = commonName.substr(0, 64);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1,
          "subject name");
    return certificate;
}

std::string pem(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
    char* data = nullptr;
    // The bytes belong to the BIO and have no terminating null, so they are copied by size before
    // it is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

SimCertificates SimCertificates::generate(const std::string& consoleId) {
    const auto caKey = newKey();
    const auto ca = newCertificate(caKey.get(), "Orvex Quarn stand-in console authority");
    // An issuer equal to the subject makes this a self-signed root.
    check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needed before the server certificate is built: "keyid:always" there copies this identifier
    // from the authority.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names, key and extensions; a change
    // after it would make the certificate invalid.
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "signing the authority");

    const auto serverKey = newKey();
    const auto server = newCertificate(serverKey.get(), consoleId);
    check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_subject_alt_name,
                 "IP:127.0.0.1,DNS:localhost,URI:" + common::consoleCertificateUri(consoleId));
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "signing the server certificate");

    return SimCertificates{pem(ca.get()), pem(server.get()), pem(serverKey.get())};
}

SimCertificates SimCertificates::load(const std::filesystem::path& caFile,
                                      const std::filesystem::path& certificateFile,
                                      const std::filesystem::path& keyFile) {
    return SimCertificates{readText(caFile), readText(certificateFile), readText(keyFile)};
}

void SimCertificates::write(const std::filesystem::path& folder) const {
    writePrivateText(folder / "ca.pem", caCertificate);
    writePrivateText(folder / "server.pem", serverCertificate);
    writePrivateText(folder / "server-key.pem", serverKey);
}

void writePrivateText(const std::filesystem::path& file, const std::string& text) {
    const auto temporary = file.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + file.string());
    }
    std::size_t done = 0;
    // One write may take fewer bytes than asked, so each round goes on from `done`. An empty text
    // skips the loop and leaves an empty file.
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + file.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The temporary file lies beside the target, so the rename stays within one folder and
    // replaces it in one step: a reader finds the old text or the new one, not a part. A failed
    // rename throws filesystem_error, which is a runtime_error.
    std::filesystem::rename(temporary, file);
}

}  // namespace quarn::tools
