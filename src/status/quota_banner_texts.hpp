#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/service/status_types.hpp"

namespace quarn {

// The four texts of one quota banner post, in the order the identity app's event message takes them.
struct QuotaBannerTexts {
    std::string title;
    std::string message;
    std::string notificationTitle;
    std::string notificationMessage;

    bool operator==(const QuotaBannerTexts&) const = default;
};

// Classification of a console's storage pools and the texts of the quota banners. Pure functions: no state,
// no logging, no failure. Texts are plain English, built by concatenation: names and numbers are written as
// they are (a "%" or "{}" in a name stays as it is).
//
// A pool with total 0 is neither full nor nearly full. Otherwise, with used and total as doubles, a pool is
// full when used ≥ total × 0.995 (so used above total is full) and nearly full when it is not full and
// used ≥ total × 0.9. Both keep the input order.
std::vector<common::StoragePoolInfo> fullPools(const std::vector<common::StoragePoolInfo>& pools);
std::vector<common::StoragePoolInfo> nearlyFullPools(const std::vector<common::StoragePoolInfo>& pools);

// The numbers in decimal, joined with ", ", in the order given.
std::string poolNumberList(const std::vector<std::int64_t>& numbers);
// "Contact your admin to free up space." or "... free up space on NAME.".
std::string adminContactMessage(const std::optional<std::string>& consoleName);

// `poolCount` is the number of pools the console reported; the list holds the pools the banner is about,
// sorted ascending by the caller.
QuotaBannerTexts poolFullTexts(std::int64_t poolCount, const std::vector<std::int64_t>& fullPools,
                               const std::optional<std::string>& consoleName);
QuotaBannerTexts poolNearlyFullTexts(std::int64_t poolCount, const std::vector<std::int64_t>& pools,
                                     const std::optional<std::string>& consoleName);
QuotaBannerTexts quotaFullTexts(const std::vector<std::string>& quarnNames);
QuotaBannerTexts limitReducedTexts(const std::string& quarnName,
                                   const std::optional<std::string>& consoleName);

}  // namespace quarn
