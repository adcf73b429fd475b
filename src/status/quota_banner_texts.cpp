/*
 * Sorts a console's storage pools into full and nearly full, and words the banner for each quota
 * state. The two filters return whole pools, while the text builders take bare pool numbers or
 * names, so the caller extracts and sorts the numbers in between. Each builder fills a banner pair
 * and a notification pair; the console's name, when there is one, goes only into the notification
 * pair for pool banners, but into both titles for a reduced limit.
 */
#include "status/quota_banner_texts.hpp"

#include <algorithm>

namespace quarn {
namespace {

constexpr const char* kQuotaAdminContact = "Contact your admin to free up space.";
constexpr const char* kQuotaFreeUpOneQuarn =
    "Free up space on this quarn in Orvex Quarn by removing files or emptying its trash.";
constexpr const char* kQuotaFreeUpQuarns =
    "Free up space on these quarns in Orvex Quarn by removing files or emptying their trash.";

// With total 0 the threshold is 0 and an unused pool would pass, so both callers test total first.
bool poolUsedAtLeast(const common::StoragePoolInfo& pool, double share) {
    const auto total = static_cast<double>(pool.total);
    return static_cast<double>(pool.used) >= total * share;
}

bool poolIsFull(const common::StoragePoolInfo& pool) {
    return pool.total != 0 && poolUsedAtLeast(pool, 0.995);
}

bool poolIsNearlyFull(const common::StoragePoolInfo& pool) {
    // Leaving out full pools keeps a pool from appearing in both lists. With total 1000, used 900
    // to 994 is nearly full and 995 upward is full.
    return pool.total != 0 && !poolIsFull(pool) && poolUsedAtLeast(pool, 0.9);
}

// "Storage Pool N" for one number, "Storage Pools N, M" for several.
std::string poolPartOf(const std::vector<std::int64_t>& numbers) {
    // An empty list would take the plural branch and name no pool; both callers rule it out first.
    return numbers.size() == 1 ? "Storage Pool " + std::to_string(numbers.front())
                               : "Storage Pools " + poolNumberList(numbers);
}

std::string joinQuarnNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        // Compares addresses, not text, so a repeated name still gets its separator: {"A", "A"}
        // gives "A, A".
        if (&name != &names.front()) {
            joined += ", ";
        }
        joined += name;
    }
    return joined;
}

}  // namespace

std::vector<common::StoragePoolInfo> fullPools(const std::vector<common::StoragePoolInfo>& pools) {
    std::vector<common::StoragePoolInfo> kept;
    std::copy_if(pools.begin(), pools.end(), std::back_inserter(kept), poolIsFull);
    return kept;
}

std::vector<common::StoragePoolInfo> nearlyFullPools(const std::vector<common::StoragePoolInfo>& pools) {
    std::vector<common::StoragePoolInfo> kept;
    std::copy_if(pools.begin(), pools.end(), std::back_inserter(kept), poolIsNearlyFull);
    return kept;
}

std::string poolNumberList(const std::vector<std::int64_t>& numbers) {
    std::string joined;
    for (std::size_t index = 0; index < numbers.size(); ++index) {
        if (index > 0) {
            joined += ", ";
        }
        joined += std::to_string(numbers[index]);
    }
    return joined;
}

std::string adminContactMessage(const std::optional<std::string>& consoleName) {
    if (!consoleName) {
        return kQuotaAdminContact;
    }
    return "Contact your admin to free up space on " + *consoleName + ".";
}

QuotaBannerTexts poolFullTexts(std::int64_t poolCount, const std::vector<std::int64_t>& fullPools,
                               const std::optional<std::string>& consoleName) {
    // With fewer than two pools a number would tell the user nothing, so the title speaks of the
    // storage as a whole and the console is named in the notification message.
    if (poolCount < 2 || fullPools.empty()) {
        const std::string title = "Orvex Quarn Storage Space Is Full.";
        return {title, kQuotaAdminContact, title, adminContactMessage(consoleName)};
    }
    const auto pools = poolPartOf(fullPools);
    const std::string verb = fullPools.size() == 1 ? " Is Full" : " Are Full";
    // Here the console goes into the notification title instead. Pools {1, 3} on "Desk" give the
    // title "Storage Pools 1, 3 Are Full" and the notification title "Storage Pools 1, 3 on Desk
    // Are Full".
    const std::string console = consoleName ? " on " + *consoleName : std::string();
    return {pools + verb, kQuotaAdminContact, pools + console + verb, kQuotaAdminContact};
}

QuotaBannerTexts poolNearlyFullTexts(std::int64_t poolCount, const std::vector<std::int64_t>& pools,
                                     const std::optional<std::string>& consoleName) {
    std::string title;
    if (poolCount < 2 || pools.empty()) {
        title = "Orvex Quarn Storage Is 90% Full";
    } else {
        title = poolPartOf(pools) + (pools.size() == 1 ? " Is 90% Full" : " Are 90% Full");
    }
    // The console is named in the notification message with or without pool numbers, whereas
    // poolFullTexts moves it to the title once pools are numbered.
    return {title, kQuotaAdminContact, title, adminContactMessage(consoleName)};
}

QuotaBannerTexts quotaFullTexts(const std::vector<std::string>& quarnNames) {
    const bool one = quarnNames.size() == 1;
    const std::string title = joinQuarnNames(quarnNames) + (one ? " Is Full" : " Are Full");
    const std::string message = one ? kQuotaFreeUpOneQuarn : kQuotaFreeUpQuarns;
    return {title, message, title, message};
}

QuotaBannerTexts limitReducedTexts(const std::string& quarnName,
                                   const std::optional<std::string>& consoleName) {
    std::string title = "Reduced Storage Limit for " + quarnName;
    if (consoleName) {
        title += " on " + *consoleName;
    }
    return {title, kQuotaFreeUpOneQuarn, title, kQuotaFreeUpOneQuarn};
}

}  // namespace quarn
