/*
 * Finds the credentials and addresses needed to reach a console. The two credential lookups read
 * the keychain anew on each call, while the dial lookup first moves to the main thread, gathers
 * candidate addresses and lets the LAN transport manager answer. A missing credential, token,
 * manager or address gives an empty result instead of an error.
 */
#include <algorithm>
#include <cctype>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/network/lan_address.hpp"
#include "core/quarn_app_controller.hpp"
#include "lan/lan_transport_manager.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/run_on.hpp"

namespace quarn {
namespace {

// The first credential of the console, in keychain order; none when the keychain cannot be read.
std::optional<common::OrvexConsoleCredential> firstCredential(const platform::Environment& environment,
                                                              const std::string& consoleId) {
    try {
        for (auto& credential : common::OVXKeychainRepository(environment).readConsoleCredentials()) {
            if (credential.consoleID == consoleId) {
                // credential is a reference into the list, so without the move the return would
                // copy it.
                return std::move(credential);
            }
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// One group of a direct name: its leading zeros dropped ("0" when nothing is left), then one "0" in front.
std::string directGroup(std::string_view group) {
    // Examples: "00ab" becomes "0ab", "ab" also becomes "0ab", and "0000" becomes "00".
    const auto first = group.find_first_not_of('0');
    std::string result = "0";
    result += first == std::string_view::npos ? std::string_view("0") : group.substr(first);
    return result;
}

}  // namespace

std::optional<std::string> QuarnAppController::credentialTokenLookup(const std::string& consoleId) const {
    const auto credential = firstCredential(context_.environment, consoleId);
    return credential ? std::optional<std::string>(credential->token) : std::nullopt;
}

std::optional<common::LANUserToken> QuarnAppController::lanCredentialLookup(
    const std::string& consoleId) const {
    const auto credential = firstCredential(context_.environment, consoleId);
    // Empty in two cases the caller cannot tell apart: no credential was found, or it has no LAN
    // token.
    return credential ? credential->lanToken : std::nullopt;
}

asio::awaitable<std::optional<std::string>> QuarnAppController::lanDialURLLookup(
    std::string consoleId) const {
    // The inner coroutine is only created here; its body starts on the main executor, which is
    // what its thread check requires.
    co_return co_await runtime::runOn(runtime::MainExecutor(context_.environment.mainLoop),
                                      lanDialURLOnMainThread(std::move(consoleId)));
}

asio::awaitable<std::optional<std::string>> QuarnAppController::lanDialURLOnMainThread(
    std::string consoleId) const {
    mainThread_.check();
    // The local copy is used across the await below, so a change of the member meanwhile does not
    // affect this call.
    const auto lan = lanTransportManager;
    if (!lan) {
        co_return std::nullopt;
    }
    const auto credential = firstCredential(context_.environment, consoleId);
    if (!credential || !credential->lanToken) {
        co_return std::nullopt;
    }
    auto candidates = candidateBaseURLs(*credential);
    if (candidates.empty()) {
        co_return std::nullopt;
    }
    co_return co_await lan->dialURL(std::move(consoleId), std::move(candidates));
}

// Yields zero to two addresses, the direct name first and then the one derived from the source
// URL. The second is dropped when it equals the first, so no address is listed twice.
std::vector<std::string> QuarnAppController::candidateBaseURLs(
    const common::OrvexConsoleCredential& credential) const {
    std::vector<std::string> candidates;
    if (auto direct = directBaseURL(credential.consoleID)) {
        candidates.push_back(std::move(*direct));
    }
    if (credential.sourceURL) {
        auto lan = common::LanAddress::candidateBaseURL(*credential.sourceURL);
        if (lan && std::find(candidates.begin(), candidates.end(), *lan) == candidates.end()) {
            candidates.push_back(std::move(*lan));
        }
    }
    return candidates;
}

std::optional<std::string> QuarnAppController::directBaseURL(const std::string& consoleId) const {
    // Without a colon, find returns npos and substr keeps the whole id.
    std::string name = consoleId.substr(0, consoleId.find(':'));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.size() != 60 || containsNonHex(name)) {
        return std::nullopt;
    }
    const std::string_view text(name);
    // The 60 characters split into 12 + 16 + 16 + 16. The first 12 are kept as they are, while
    // each group of 16 is shortened: "00000000000012ab" becomes "012ab". The name's length
    // therefore varies with the leading zeros.
    return "https://" + std::string(text.substr(0, 12)) + directGroup(text.substr(12, 16)) +
           directGroup(text.substr(28, 16)) + directGroup(text.substr(44, 16)) +
           context_.environment.settings.directNameDnsSuffix;
}

// Empty text gives false, so callers need their own length test. The unsigned char parameter
// matters because isxdigit is undefined for negative values.
bool QuarnAppController::containsNonHex(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) == 0; });
}

void QuarnAppController::launchMainThreadHook(std::string text,
                                              std::function<asio::awaitable<void>(std::string)> handler) {
    // The lambda captures nothing and takes its data as parameters: those are stored in the
    // coroutine frame, whereas captures would vanish with the temporary lambda at the end of this
    // statement.
    onMain([](std::function<asio::awaitable<void>(std::string)> run,
              std::string value) -> asio::awaitable<void> {
        co_await run(std::move(value));
    }(std::move(handler), std::move(text)));
}

}  // namespace quarn
