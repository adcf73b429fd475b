#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/shared_defaults.hpp"

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

// The app-group defaults the application shares with the identity app and with its extension:
// - the user's on-demand-sync switch, one for all consoles, in the group shared with the identity app
//   (`settings.identityAppGroup`), since the identity app shows and changes it;
// - every other key (such as the extensions' instance nonces, "fpe_instance_" + domain id), in the group
//   shared with the extension (`settings.extensionAppGroup`).
// Each read goes to the file. Safe from any thread.
class SharedContainerDefaults {
  public:
    static constexpr std::string_view kOnDemandSyncUserEnabledKey = "onDemandSyncUserEnabled";

    explicit SharedContainerDefaults(const platform::Environment& environment);

    // On when never set. Also on, with a logged error, when the stored value is not a bool or the file is
    // damaged: a broken file must not silently unmount every console.
    bool onDemandSyncUserEnabled() const;
    // False, with a logged error, when the switch could not be stored.
    bool setOnDemandSyncUserEnabled(bool enabled);

    // A text in the extension's group; nothing when unset or not a text.
    std::optional<std::string> string(std::string_view key) const;
    bool setString(std::string_view key, std::string_view value);
    // Every text of the extension's group from one read of its file, so they belong to the same state.
    std::map<std::string, std::string, std::less<>> strings() const;

  private:
    platform::SharedDefaults identityGroup_;
    platform::SharedDefaults extensionGroup_;
};

}  // namespace quarn::common
