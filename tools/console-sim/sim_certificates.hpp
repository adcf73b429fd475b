#pragma once

#include <filesystem>
#include <string>

namespace quarn::tools {

// PEM texts of a certificate authority and of a server certificate it signed, with the server's key.
struct SimCertificates {
    std::string caCertificate;
    std::string serverCertificate;
    std::string serverKey;

    // A new authority (EC P-256, valid a year) and a server certificate for 127.0.0.1 and localhost that
    // names the console (subject alternative name "urn:orvex:console:" + the percent-encoded id). Throws
    // std::runtime_error when OpenSSL fails.
    static SimCertificates generate(const std::string& consoleId);

    // Reads the three files. Throws std::runtime_error.
    static SimCertificates load(const std::filesystem::path& caFile,
                                const std::filesystem::path& certificateFile,
                                const std::filesystem::path& keyFile);

    // Writes ca.pem, server.pem and server-key.pem (0600) into `folder`. Throws std::runtime_error.
    void write(const std::filesystem::path& folder) const;
};

// Writes `text` to `file` with mode 0600 (replacing it through a temporary file). Throws std::runtime_error.
void writePrivateText(const std::filesystem::path& file, const std::string& text);

}  // namespace quarn::tools
