/*
 * Picks domains out of a list by their identifier. The single-result lookups share one search
 * helper and return a copy of the match, or nothing, while the two filters build new lists. For
 * the same set the filters are complements, so each input domain lands in exactly one of their
 * results.
 */
#include "fileprovider/domain_lookups.hpp"

#include <algorithm>

namespace quarn {
namespace {

template <class Predicate>
std::optional<platform::FileProviderDomain> firstWhere(const DomainList& domains, Predicate predicate) {
    // The result is a copy, so it stays valid after the list changes or goes away.
    const auto found = std::find_if(domains.begin(), domains.end(), predicate);
    return found == domains.end() ? std::nullopt : std::optional<platform::FileProviderDomain>(*found);
}

}  // namespace

std::optional<platform::FileProviderDomain> domainForConsole(const DomainList& domains,
                                                             std::string_view rewrittenConsoleId) {
    // The leading "_" keeps a longer id from matching: for "10_0_0_5" the ending is "_10_0_0_5",
    // which "user_10_0_0_5" has and "user_110_0_0_5" has not.
    const std::string ending = "_" + std::string(rewrittenConsoleId);
    return firstWhere(domains, [&](const platform::FileProviderDomain& domain) {
        // The size test comes first because the subtraction is unsigned and would wrap round for
        // an identifier shorter than the ending.
        return domain.identifier.size() >= ending.size() &&
               domain.identifier.compare(domain.identifier.size() - ending.size(), ending.size(), ending) ==
                   0;
    });
}

std::optional<platform::FileProviderDomain> firstDomain(const DomainList& domains,
                                                        const common::OrvexConsoleCredential& credential) {
    return firstDomainWithIdentifier(domains, credential.domainId());
}

std::optional<platform::FileProviderDomain> firstDomainWithIdentifier(const DomainList& domains,
                                                                      std::string_view identifier) {
    return firstWhere(
        domains, [&](const platform::FileProviderDomain& domain) { return domain.identifier == identifier; });
}

DomainList authorizedDomains(const DomainList& domains, const std::set<std::string>& authorized) {
    DomainList result;
    std::copy_if(
        domains.begin(), domains.end(), std::back_inserter(result),
        [&](const platform::FileProviderDomain& domain) { return authorized.contains(domain.identifier); });
    return result;
}

DomainList staleDomains(const DomainList& domains, const std::set<std::string>& authorized) {
    DomainList result;
    std::copy_if(
        domains.begin(), domains.end(), std::back_inserter(result),
        [&](const platform::FileProviderDomain& domain) { return !authorized.contains(domain.identifier); });
    return result;
}

}  // namespace quarn
