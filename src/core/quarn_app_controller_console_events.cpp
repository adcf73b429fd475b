#include "common/orvex_console_credential.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/domain_lookups.hpp"

namespace quarn {

// Console events arrive on the console client's thread; the reactions to them are main-thread tasks.
void QuarnAppController::handleConsoleEvent(const std::string& /*consoleId*/, const std::string& /*event*/) {}

std::optional<std::string> QuarnAppController::domainIdForConsole(const std::string& consoleId) const {
    if (const auto mapped = consoleToDomainMap.find(consoleId); mapped != consoleToDomainMap.end()) {
        return mapped->second;
    }
    if (const auto domain = domainForConsole(activeDomains, common::consoleIdAsDomainEnding(consoleId))) {
        return domain->identifier;
    }
    return std::nullopt;
}

}  // namespace quarn
