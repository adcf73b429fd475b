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

// The names of the domains of `from` that `other` lacks, sorted and joined with ", "; empty when none.
std::string namesMissingFrom(const std::map<std::string, std::string>& from,
                             const std::map<std::string, std::string>& other) {
    std::vector<std::string> names;
    for (const auto& [domainId, name] : from) {
        if (!other.contains(domainId)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) {
        joined += joined.empty() ? name : ", " + name;
    }
    return joined;
}

}  // namespace

void QuarnAppController::reportAccessChanges(const std::map<std::string, std::string>& old,
                                             const std::map<std::string, std::string>& current) {
    const bool added = std::any_of(current.begin(), current.end(),
                                   [&](const auto& entry) { return !old.contains(entry.first); });
    const bool removed = std::any_of(old.begin(), old.end(),
                                     [&](const auto& entry) { return !current.contains(entry.first); });
    if (!added && !removed) {
        return;
    }
    const std::string names = added ? namesMissingFrom(current, old) : namesMissingFrom(old, current);
    QuarnLog::info(LogTag::mainApp,
                   LogText::join(added ? "Quarn access added: " : "Quarn access removed: ", names));
    const auto& message = added ? kAccessAddedMessage : kAccessRemovedMessage;
    ovxSender.postMessage(LocalizedText::localized(kAccessChangedTitle),
                          LocalizedText::format(LocalizedText::localized(message), names));
}

void QuarnAppController::setAuthorizedDomainIds(std::set<std::string> domainIds) {
    authorizedDomainIds = std::move(domainIds);
}

}  // namespace quarn
