#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "runtime/asio.hpp"

namespace quarn::common {

// The TLS settings of every connection to a console: TLS 1.2 or later, certificates always verified against
// the certificate authority of the console CA file setting (the system's authorities when the setting is
// empty). A CA file that cannot be read leaves no authority to trust, so every connection is refused, and is
// logged once.
class ConsoleTls {
  public:
    explicit ConsoleTls(const std::string& caFile);

    asio::ssl::context& context() { return context_; }

  private:
    asio::ssl::context context_;
};

// Verifies the peer of one connection: the chain (as OpenSSL checked it), the host that was dialled (an IP
// address against the certificate's IP addresses, a name against its DNS names) and, when a console id is
// given, that the certificate names that console (the URI "urn:orvex:console:" + the percent-encoded id among
// its subject alternative names). Records a refusal, so that the failed handshake can say why.
class ConsolePeerVerification {
  public:
    ConsolePeerVerification(std::string host, std::optional<std::string> consoleId,
                            std::shared_ptr<bool> refused)
        : host_(std::move(host)), consoleId_(std::move(consoleId)), refused_(std::move(refused)) {}

    bool operator()(bool preverified, asio::ssl::verify_context& context) const;

  private:
    std::string host_;
    std::optional<std::string> consoleId_;
    std::shared_ptr<bool> refused_;
};

// The subject alternative name URI by which a console's certificate names the console.
std::string consoleCertificateUri(const std::string& consoleId);

}  // namespace quarn::common
