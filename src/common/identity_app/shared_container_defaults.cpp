/*
 * Reads and writes settings in two shared stores, both set up from the environment's folders at
 * construction. The sync switch goes through the identity group, while free-form keys go through
 * the extension group, where texts alone are visible. No value is kept here between calls, so a
 * result reflects what the store returned at that moment.
 */
#include "common/identity_app/shared_container_defaults.hpp"

#include "common/log/quarn_log.hpp"
#include "platform/foundation/environment.hpp"

namespace quarn::common {

SharedContainerDefaults::SharedContainerDefaults(const platform::Environment& environment)
    : identityGroup_(environment.folders, environment.settings.identityAppGroup),
      extensionGroup_(environment.folders, environment.settings.extensionAppGroup) {}

bool SharedContainerDefaults::onDemandSyncUserEnabled() const {
    // A damaged file is reported by SharedDefaults and reads as unset.
    const auto value = identityGroup_.value(kOnDemandSyncUserEnabledKey);
    if (!value) {
        return true;
    }
    // The type is tested before get<bool>(), so a stored text such as "false" is not converted: it
    // is logged and counts as on.
    if (!value->is_boolean()) {
        QuarnLog::error(LogTag::mainApp,
                        "Shared defaults: onDemandSyncUserEnabled is not a bool; taking the switch as on");
        return true;
    }
    return value->get<bool>();
}

bool SharedContainerDefaults::setOnDemandSyncUserEnabled(bool enabled) {
    return identityGroup_.setValue(kOnDemandSyncUserEnabledKey, enabled);
}

std::optional<std::string> SharedContainerDefaults::string(std::string_view key) const {
    const auto value = extensionGroup_.value(key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::map<std::string, std::string, std::less<>> SharedContainerDefaults::strings() const {
    std::map<std::string, std::string, std::less<>> texts;
    for (const auto& [key, value] : extensionGroup_.values()) {
        // Entries of other types are skipped, which matches string(): a key it reports as nothing
        // is missing here too.
        if (value.is_string()) {
            texts.emplace(key, value.get<std::string>());
        }
    }
    return texts;
}

bool SharedContainerDefaults::setString(std::string_view key, std::string_view value) {
    return extensionGroup_.setValue(key, std::string(value));
}

}  // namespace quarn::common
