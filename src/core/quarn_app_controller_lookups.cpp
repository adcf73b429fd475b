#include "core/quarn_app_controller.hpp"

namespace quarn {

// The console client's lookups of a console's token, LAN credential and LAN dial address. They answer
// nothing until they read the keychain.
std::optional<std::string> QuarnAppController::credentialTokenLookup(const std::string& /*consoleId*/) const {
    return std::nullopt;
}

std::optional<common::LANUserToken> QuarnAppController::lanCredentialLookup(
    const std::string& /*consoleId*/) const {
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> QuarnAppController::lanDialURLLookup(
    std::string /*consoleId*/) const {
    co_return std::nullopt;
}

}  // namespace quarn
