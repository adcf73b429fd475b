#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/identity_app/orvex_console_credential.hpp"
#include "platform/fileprovider/file_provider_domain.hpp"

namespace quarn {

using DomainList = std::vector<platform::FileProviderDomain>;

// Lookups over a list of domains. They change nothing and log nothing; "first" is in list order.

// The first domain whose identifier ends with "_" followed by `rewrittenConsoleId` (a console id whose "."
// and
// ":" are already turned into "_", as common::consoleIdAsDomainEnding does).
std::optional<platform::FileProviderDomain> domainForConsole(const DomainList& domains,
                                                             std::string_view rewrittenConsoleId);
std::optional<platform::FileProviderDomain> firstDomain(const DomainList& domains,
                                                        const common::OrvexConsoleCredential& credential);
std::optional<platform::FileProviderDomain> firstDomainWithIdentifier(const DomainList& domains,
                                                                      std::string_view identifier);
// The domains whose identifier is (authorizedDomains) or is not (staleDomains) in the set, in list order.
DomainList authorizedDomains(const DomainList& domains, const std::set<std::string>& authorized);
DomainList staleDomains(const DomainList& domains, const std::set<std::string>& authorized);

}  // namespace quarn
