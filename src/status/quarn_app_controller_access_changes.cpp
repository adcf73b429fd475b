/*
 * Compares an old and a current map of domain id to name and reports the difference in each
 * direction with one log line and one message to the identity app. Gained and lost domains come
 * from the same helper with its arguments swapped. The names found are sorted and joined into one
 * text first, so several domains share a single message.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/log/localized_text.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "core/quarn_app_controller.hpp"

namespace quarn {

using common::LocalizedText;
using common::LogTag;
using common::LogText;
using common::QuarnLog;

namespace {

constexpr common::TextKey kAccessChangedTitle{"banner.accessChanged.title", "Access Permissions Updated"};
constexpr common::TextKey kAccessAddedMessage{"banner.accessAdded.message",
                                              "You now have access to Orvex Quarn on %@."};
constexpr common::TextKey kAccessRemovedMessage{"banner.accessRemoved.message",
                                                "Your access to Orvex Quarn on %@ has been removed."};

// The names of the domains of `from` that `other` lacks, sorted (a name held twice is listed twice).
std::vector<std::string> namesMissingFrom(const std::map<std::string, std::string>& from,
                                          const std::map<std::string, std::string>& other) {
    std::vector<std::string> names;
    // Only the ids decide: a domain kept under a new name is neither added nor removed.
    for (const auto& [domainId, name] : from) {
        if (!other.contains(domainId)) {
            names.push_back(name);
        }
    }
    // The map runs in id order, so the names need a sort of their own; it compares bytes, which
    // puts "Z" before "a".
    std::sort(names.begin(), names.end());
    return names;
}

std::string joinedNames(const std::vector<std::string>& names) {
    std::string joined;
    for (std::size_t index = 0; index < names.size(); ++index) {
        // The separator precedes each name but the first: "A" and "B" give "A, B", and an empty
        // list gives an empty text.
        joined += (index == 0 ? "" : ", ") + names[index];
    }
    return joined;
}

}  // namespace

void QuarnAppController::reportAccessChanges(const std::map<std::string, std::string>& old,
                                             const std::map<std::string, std::string>& current) {
    // With old {1: "A"} and current {2: "B"}, "B" is added and "A" is removed, so both blocks
    // below run and two messages go out.
    const auto addedNames = namesMissingFrom(current, old);
    const auto removedNames = namesMissingFrom(old, current);
    const std::string added = joinedNames(addedNames);
    const std::string removed = joinedNames(removedNames);
    // The names go in as the argument of the one placeholder: a "%@" or "{}" in a name stays as it is.
    if (!addedNames.empty()) {
        QuarnLog::info(LogTag::mainApp, LogText::join("Quarn access added: ", added));
        ovxSender.postMessage(LocalizedText::localized(kAccessChangedTitle),
                              LocalizedText::format(LocalizedText::localized(kAccessAddedMessage), added));
    }
    if (!removedNames.empty()) {
        QuarnLog::info(LogTag::mainApp, LogText::join("Quarn access removed: ", removed));
        ovxSender.postMessage(
            LocalizedText::localized(kAccessChangedTitle),
            LocalizedText::format(LocalizedText::localized(kAccessRemovedMessage), removed));
    }
}

}  // namespace quarn
