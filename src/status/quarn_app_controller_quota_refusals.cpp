/*
 * Records refused and successful uploads per console and calls pollQuota directly when that
 * changes the picture, so the banners need not wait for the next timed pass. A refusal is stored
 * as a time, an id and a set of suspected quarn names, which pollQuota then reviews; a success
 * erases all three.
 */
#include <optional>
#include <set>
#include <string>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "core/quarn_app_controller.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;

asio::awaitable<void> QuarnAppController::handleQuotaRefusal(std::string consoleId,
                                                             std::optional<std::string> quarnId) {
    mainThread_.check();
    // Set ahead of the early return, so repeated refusals keep renewing the age that pollQuota
    // checks.
    lastQuotaRefusalAt[consoleId] = context_.environment.timers.now();
    bool changed = false;
    if (quarnId) {
        const auto stored = refusedQuarnIdByConsole.find(consoleId);
        if (stored == refusedQuarnIdByConsole.end() || stored->second != *quarnId) {
            refusedQuarnIdByConsole[consoleId] = *quarnId;
            changed = true;
        }
    }
    // A repeat with the same id or none ends here; a first refusal or a different id is attributed
    // anew.
    if (quotaRefusedConsoles.contains(consoleId) && !changed) {
        co_return;
    }
    std::set<std::string> atNinety;
    std::optional<common::QuarnQuotaResult> quota;
    if (const auto known = lastQuotaByConsole.find(consoleId); known != lastQuotaByConsole.end()) {
        quota = known->second;
        atNinety.insert(quota->fullQuarnNames.begin(), quota->fullQuarnNames.end());
        atNinety.insert(quota->nearlyFullQuarnNames.begin(), quota->nearlyFullQuarnNames.end());
    }
    // Without a usable id all quarns at 90% are suspected. With "a" and "b" there, an id named "a"
    // leaves just "a", and an id named "c" leaves nobody.
    auto refused = atNinety;
    if (quarnId && quota) {
        if (const auto name = quota->quarnNamesById.find(*quarnId); name != quota->quarnNamesById.end()) {
            refused.clear();
            if (atNinety.contains(name->second)) {
                refused.insert(name->second);
            }
        }
    }
    // Stored even when empty: the entry marks the refusal, and an empty set makes pollQuota look
    // up the id.
    quotaRefusedConsoles[consoleId] = refused;
    std::string attribution;
    for (const auto& name : refused) {
        attribution += attribution.empty() ? "attributed to " + name : ", " + name;
    }
    if (attribution.empty()) {
        attribution = "no quarn at 90%, the file does not fit";
    }
    QuarnLog::warn(LogTag::mainApp, LogText::join("Upload refused for quota on console ",
                                                  LogText::consoleId(consoleId), "; ", attribution));
    co_await pollQuota();
}

asio::awaitable<void> QuarnAppController::handleUploadSucceeded(std::string consoleId) {
    mainThread_.check();
    lastQuotaRefusalAt.erase(consoleId);
    refusedQuarnIdByConsole.erase(consoleId);
    // Nothing erased means no refusal stood, so an ordinary upload causes no quota pass.
    if (quotaRefusedConsoles.erase(consoleId) == 0) {
        co_return;
    }
    QuarnLog::info(LogTag::mainApp, LogText::join("Upload succeeded on console ",
                                                  LogText::consoleId(consoleId), "; quota refusal cleared"));
    co_await pollQuota();
}

}  // namespace quarn
