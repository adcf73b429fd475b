/*
 * Fetches quota and storage pools of the connected consoles, reviews which upload refusals still
 * stand, and turns the result into banners. pollQuota does this in three stages: a suspending
 * fetch into lastQuotaByConsole and lastPoolsByConsole, a review of quotaRefusedConsoles, and an
 * evaluation that gives postQuotaBanner a set of keys per banner and console. An empty set clears
 * a banner, a filled one posts it unless the cooldown covers it. Passes can overlap, and
 * quotaPassGeneration makes the older one give way.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/identity_app/ovx_notification_sender.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "core/quarn_app_controller.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "status/quota_banner_texts.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::OVXEventId;
using common::QuarnLog;
using namespace std::chrono_literals;

namespace {

constexpr auto kQuotaPollInterval = 30s;
// How long a posted banner stays quiet while it has nothing new to tell; a key it has not yet
// shown ends the quiet earlier.
constexpr auto kQuotaBannerCooldown = 600s;
// Age past which a refusal is dropped if no quarn of the console is full. The log message in
// pollQuota spells out the 180 itself, so both have to change together.
constexpr auto kQuotaRefusalMaxAge = 180s;

// One pass and the local disk check after it, shielded by the caller: a cancelled getQuota would answer as
// if nothing were known, which would clear banners.
asio::awaitable<void> quotaPassAndDiskCheck(std::shared_ptr<QuarnAppController> self) {
    co_await self->pollQuota();
    // Also runs when the pass ended early, for want of a service or because a newer pass took
    // over.
    self->checkLocalStorage();
}

// Polls the quota and checks the local storage every 30 s. A cancellation before the first sleep ends the
// loop at once; one that comes during a sleep or a pass still lets that pass and its check run, then the
// loop ends.
asio::awaitable<void> quotaPollLoop(std::weak_ptr<QuarnAppController> weak) {
    const bool cancelledAtStart = co_await runtime::isCancelled();
    if (cancelledAtStart) {
        co_return;
    }
    for (;;) {
        // Sleeping comes first, so the loop makes its first pass 30 s after the start.
        co_await runtime::sleepQuietly(kQuotaPollInterval);
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        // The strong pointer is moved into the pass and goes with it, so the loop does not keep
        // the controller alive during the next sleep.
        co_await runtime::shielded(quotaPassAndDiskCheck(std::move(self)));
        const bool cancelled = co_await runtime::isCancelled();
        if (cancelled) {
            co_return;
        }
    }
}

// A sorted list joined with ", ".
std::string joinRefusedNames(const std::set<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        joined += joined.empty() ? name : ", " + name;
    }
    return joined;
}

std::vector<std::int64_t> sortedPoolNumbers(const std::vector<common::StoragePoolInfo>& pools) {
    std::vector<std::int64_t> numbers;
    for (const auto& pool : pools) {
        numbers.push_back(pool.number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The set orders the keys as text, so 2 and 10 become "10", "2". That is enough for
// postQuotaBanner, which only compares sets of the same ordering; the banner texts get the sorted
// numbers instead.
std::set<std::string> decimalKeys(const std::vector<std::int64_t>& numbers) {
    std::set<std::string> keys;
    for (const auto number : numbers) {
        keys.insert(std::to_string(number));
    }
    return keys;
}

// How a refusal that the review kept reaches the banner pass.
struct StandingRefusals {
    // A console lands in at most one of these three. It is here if names were recorded and at
    // least one is still at 90%, in attributedName if none was recorded but the refused id now has
    // a name, and in unexplained if there is no such name either.
    std::map<std::string, std::set<std::string>> refusedNames;
    std::map<std::string, std::string> attributedName;
    std::set<std::string> unexplained;
};

}  // namespace

void QuarnAppController::startQuotaPolling() {
    quotaPollingTask.cancel();
    quotaPollingTask = onMain(quotaPollLoop(weak_from_this()));
    QuarnLog::info(LogTag::mainApp, "Quarn quota polling started (every 30s, cooldown 10min)");
}

// Runs on the main thread, called by the loop and by the handlers for refused and successful
// uploads. Without a service it returns before touching any record, so the banners stay as they
// are.
asio::awaitable<void> QuarnAppController::pollQuota() {
    mainThread_.check();
    const auto service = quarnService;
    if (!service) {
        co_return;
    }
    const std::int64_t generation = ++quotaPassGeneration;
    // The ids are copied out because the fetch loop suspends; the whole pass works from this one
    // list of connected consoles.
    std::set<std::string> consoles;
    for (const auto& [consoleId, token] : service->connectedConsoles()) {
        consoles.insert(consoleId);
    }
    std::map<std::string, std::vector<std::string>> fullNamesOfPass;
    for (const auto& consoleId : consoles) {
        auto quota = co_await service->getQuota(consoleId);
        mainThread_.check();
        // A pass begun meanwhile works from a fresher console list and fresher records: its review and its
        // banners stand, and this pass ends without touching them.
        if (quotaPassGeneration != generation) {
            co_return;
        }
        // Copied before quota is moved from on the next line. These names belong to this pass
        // alone, so a console that is no longer connected has no entry and its quarn banner is
        // cleared.
        fullNamesOfPass[consoleId] = quota.fullQuarnNames;
        lastQuotaByConsole[consoleId] = std::move(quota);
        auto pools = co_await service->getStoragePools(consoleId);
        mainThread_.check();
        if (quotaPassGeneration != generation) {
            co_return;
        }
        // An empty answer keeps the pools of the last successful fetch, so a failed request does
        // not clear a pool banner.
        if (pools) {
            lastPoolsByConsole[consoleId] = std::move(*pools);
        }
    }

    // Nothing suspends from here to the last post: the review and the banners see one state.
    const auto now = context_.environment.timers.now();
    StandingRefusals standing;
    // A copy, since the loop erases from the member while the names below still refer to the
    // entry.
    const auto refusals = quotaRefusedConsoles;
    for (const auto& entry : refusals) {
        // Named locals, not a structured binding: clang 14 cannot capture a binding in the lambdas below.
        const auto& consoleId = entry.first;
        const auto& refused = entry.second;
        // No longer connected: the refusal and the cached quota go together, so nothing old counts
        // if the console comes back.
        if (!consoles.contains(consoleId)) {
            quotaRefusedConsoles.erase(consoleId);
            lastQuotaRefusalAt.erase(consoleId);
            refusedQuarnIdByConsole.erase(consoleId);
            lastQuotaByConsole.erase(consoleId);
            continue;
        }
        const auto known = lastQuotaByConsole.find(consoleId);
        const auto quota = known != lastQuotaByConsole.end() ? known->second : common::QuarnQuotaResult{};
        std::set<std::string> atNinety(quota.fullQuarnNames.begin(), quota.fullQuarnNames.end());
        atNinety.insert(quota.nearlyFullQuarnNames.begin(), quota.nearlyFullQuarnNames.end());
        const auto forget = [&] {
            quotaRefusedConsoles.erase(consoleId);
            lastQuotaRefusalAt.erase(consoleId);
            refusedQuarnIdByConsole.erase(consoleId);
        };
        // One remaining name is enough to keep the refusal: with "a" and "b" refused it stands
        // while "b" is at 90%, and falls when neither is. none_of is true for an empty set, hence
        // the extra test below; a refusal without names cannot be said to have dropped.
        const bool belowNinety = std::none_of(refused.begin(), refused.end(),
                                              [&](const auto& name) { return atNinety.contains(name); });
        if (!refused.empty() && belowNinety) {
            forget();
            QuarnLog::info(LogTag::mainApp,
                           LogText::join("Quota refusal on console ", LogText::consoleId(consoleId),
                                         " cleared: ", joinRefusedNames(refused), " dropped below 90%"));
            continue;
        }
        // A refusal at second 0 still stands in a pass at second 180 and is dropped in one at 181.
        // A full quarn keeps it standing at any age.
        const auto refusedAt = lastQuotaRefusalAt.find(consoleId);
        // Added to the refusal's time, never subtracted: a time point minus the clock's minimum overflows.
        if (refusedAt != lastQuotaRefusalAt.end() && now > refusedAt->second + kQuotaRefusalMaxAge &&
            quota.fullQuarnNames.empty()) {
            forget();
            QuarnLog::info(LogTag::mainApp,
                           LogText::join("Quota refusal on console ", LogText::consoleId(consoleId),
                                         " cleared: no refusal for ", 180, "s, the upload is gone"));
            continue;
        }
        if (!refused.empty()) {
            standing.refusedNames[consoleId] = refused;
            continue;
        }
        // No name could be given at the time of the refusal. The quota fetched since may know the
        // refused id, so it is looked up again in each pass.
        const auto quarnId = refusedQuarnIdByConsole.find(consoleId);
        // Both a missing id and an id without a name end up as the end iterator of the same map,
        // so one comparison covers the two cases.
        const auto name = quarnId != refusedQuarnIdByConsole.end()
                              ? quota.quarnNamesById.find(quarnId->second)
                              : quota.quarnNamesById.end();
        if (name != quota.quarnNamesById.end()) {
            standing.attributedName[consoleId] = name->second;
        } else {
            standing.unexplained.insert(consoleId);
        }
    }

    // Goes beyond the connected consoles: one that has left but still has a banner must be
    // evaluated too, or its banner would never be cleared.
    std::set<std::string> evaluated = consoles;
    for (const auto& [id, banners] : quotaBanners) {
        for (const auto& [consoleId, state] : banners) {
            evaluated.insert(consoleId);
        }
    }
    for (const auto& [consoleId, names] : standing.refusedNames) {
        evaluated.insert(consoleId);
    }
    for (const auto& [consoleId, name] : standing.attributedName) {
        evaluated.insert(consoleId);
    }
    evaluated.insert(standing.unexplained.begin(), standing.unexplained.end());

    for (const auto& consoleId : evaluated) {
        const auto domainId = domainIdForConsole(consoleId);
        std::optional<std::string> consoleName;
        if (domainId && lastQuarnConsoles) {
            if (const auto entry = lastQuarnConsoles->find(*domainId); entry != lastQuarnConsoles->end()) {
                consoleName = entry->second;
            }
        }
        // Without this the cached pools of a console that has left would keep producing keys and
        // hold its banners up.
        if (!consoles.contains(consoleId)) {
            lastPoolsByConsole.erase(consoleId);
        }
        const auto poolsEntry = lastPoolsByConsole.find(consoleId);
        const auto pools = poolsEntry != lastPoolsByConsole.end() ? poolsEntry->second
                                                                  : std::vector<common::StoragePoolInfo>{};
        const auto poolCount = static_cast<std::int64_t>(pools.size());
        const auto fullNumbers = sortedPoolNumbers(fullPools(pools));
        // A full pool silences the warning for nearly full ones: with pool 1 full and pool 2
        // nearly full this list is empty, and the near-full banner is cleared.
        const auto nearlyFullNumbers =
            fullNumbers.empty() ? sortedPoolNumbers(nearlyFullPools(pools)) : std::vector<std::int64_t>{};
        auto fullKeys = decimalKeys(fullNumbers);
        // A refusal that nothing explains is shown as full storage under a key that is no pool
        // number. If pool 1 is later found full, its key "1" is not among those posted, so the
        // more exact banner goes out despite the cooldown.
        if (fullNumbers.empty() && standing.unexplained.contains(consoleId)) {
            fullKeys.insert("refused");
        }
        const auto passNames = fullNamesOfPass.find(consoleId);
        auto fullQuarnNames =
            passNames != fullNamesOfPass.end() ? passNames->second : std::vector<std::string>{};
        std::optional<std::string> attributed;
        const auto isFullQuarn = [&](const std::string& name) {
            return std::find(fullQuarnNames.begin(), fullQuarnNames.end(), name) != fullQuarnNames.end();
        };
        // A full pool already accounts for the refusal, so quarns are blamed only when there is
        // none. Names the quota reports as full itself are kept either way.
        if (fullNumbers.empty()) {
            if (const auto refused = standing.refusedNames.find(consoleId);
                refused != standing.refusedNames.end()) {
                for (const auto& name : refused->second) {
                    if (!isFullQuarn(name)) {
                        fullQuarnNames.push_back(name);
                    }
                }
            }
            // The refused quarn is not at its limit by the figures, so it gets the limit-reduced
            // banner, unless it is already listed as full.
            if (const auto name = standing.attributedName.find(consoleId);
                name != standing.attributedName.end() && !isFullQuarn(name->second)) {
                attributed = name->second;
            }
        }
        const auto hasBanner = [&](OVXEventId id) {
            const auto banners = quotaBanners.find(id);
            return banners != quotaBanners.end() && banners->second.contains(consoleId);
        };
        // Has to be read before the four calls below, which add and erase these entries. The
        // near-full banner is left out, so its end alone does not count as a recovery.
        const bool hadBanner = hasBanner(OVXEventId::storageQuotaFull) ||
                               hasBanner(OVXEventId::storageQuotaQuarnFull) ||
                               hasBanner(OVXEventId::storageQuotaLimitReduced);

        postQuotaBanner(OVXEventId::storageQuotaFull, consoleId, fullKeys,
                        poolFullTexts(poolCount, fullNumbers, consoleName), now);
        postQuotaBanner(OVXEventId::storageQuotaNearFull, consoleId, decimalKeys(nearlyFullNumbers),
                        poolNearlyFullTexts(poolCount, nearlyFullNumbers, consoleName), now);
        postQuotaBanner(OVXEventId::storageQuotaQuarnFull, consoleId,
                        std::set<std::string>(fullQuarnNames.begin(), fullQuarnNames.end()),
                        quotaFullTexts(fullQuarnNames), now);
        // With nothing attributed the key set is empty and postQuotaBanner returns before it reads
        // the texts, so the blank name is not shown.
        postQuotaBanner(OVXEventId::storageQuotaLimitReduced, consoleId,
                        attributed ? std::set<std::string>{*attributed} : std::set<std::string>{},
                        limitReducedTexts(attributed.value_or(""), consoleName), now);

        // Fires on the change from blocked to free: the next pass finds no banner and stays
        // silent. The ids are captured by value because the task can outlive this loop.
        if (hadBanner && fullKeys.empty() && fullQuarnNames.empty() && !attributed && domainId) {
            onMainWhileAlive(weak_from_this(), [domain = *domainId, consoleId](QuarnAppController& self) {
                return self.signalQuotaRecovered(domain, consoleId);
            });
        }
    }
}

// The keys say what a banner is about. After a post with keys 1 and 2, a pass with just 1 is
// silent for 600 s, a pass with 1 and 3 posts at once, and after the cooldown 1 alone posts again.
void QuarnAppController::postQuotaBanner(OVXEventId id, const std::string& consoleId,
                                         const std::set<std::string>& keys, const QuotaBannerTexts& message,
                                         runtime::SteadyTime now) {
    auto& banners = quotaBanners[id];
    const auto posted = banners.find(consoleId);
    if (keys.empty()) {
        if (posted != banners.end()) {
            banners.erase(posted);
            ovxSender.postEventClear(id, consoleId);
        }
        // The lookup at the top creates an entry for an id it does not find, so an empty one is
        // removed here.
        if (banners.empty()) {
            quotaBanners.erase(id);
        }
        return;
    }
    if (posted != banners.end() && now < posted->second.cooldownEnd &&
        std::includes(posted->second.postedKeys.begin(), posted->second.postedKeys.end(), keys.begin(),
                      keys.end())) {
        return;
    }
    QuarnLog::warn(LogTag::mainApp,
                   LogText::join(common::text(id), " on console ", LogText::consoleId(consoleId), ": ",
                                 message.notificationTitle));
    ovxSender.postEventMessage(id, consoleId, common::OVXEventType::warning, message.title, message.message,
                               message.notificationTitle, message.notificationMessage,
                               {common::OVXEventAction::manageStorage});
    // The keys are replaced, not merged, and the cooldown starts afresh. Going from 1 and 2 to 1
    // and 3 therefore makes 2 count as new again.
    banners[consoleId] = QuotaBannerState{keys, now + kQuotaBannerCooldown};
}

// The earliest possible time makes the cooldown test fail, so the next pass posts again whatever
// still has keys. The entries themselves stay, since clearing a banner depends on them.
void QuarnAppController::resetQuotaBannerCooldowns() {
    for (auto& [id, banners] : quotaBanners) {
        for (auto& [consoleId, state] : banners) {
            state.cooldownEnd = runtime::SteadyTime::min();
        }
    }
}

}  // namespace quarn
