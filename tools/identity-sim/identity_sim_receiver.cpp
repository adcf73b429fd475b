/*
 * Subscribes one observer for each listed post name; all of them feed the same print function,
 * which gets one line of text for every notification.
 */
#include "identity_sim_receiver.hpp"

#include <memory>
#include <string_view>

#include "common/identity_app/ovx_bus_names.hpp"
#include "platform/foundation/distributed_notification_center.hpp"

namespace quarn::tools {

void printApplicationPosts(platform::DistributedNotificationCenter& bus,
                           std::function<void(const std::string& line)> print) {
    // The observers stay registered after this call returns, so they own the function jointly and
    // it lives until the last of them is gone. Sharing one object also means that a print function
    // with state keeps a single state across all names.
    const auto shared = std::make_shared<std::function<void(const std::string&)>>(std::move(print));
    for (const auto name : {common::OVXPostName::launch, common::OVXPostName::availableToConnect,
                            common::OVXPostName::unableToConnect, common::OVXPostName::connectionType,
                            common::OVXPostName::eventMessage, common::OVXPostName::eventClear,
                            common::OVXPostName::onDemandSyncState, common::OVXPostName::consoleReachability,
                            common::OVXPostName::message, common::OVXPostName::syncingCount,
                            common::OVXPostName::syncFailures}) {
        bus.addObserver(std::string(name), [shared](const platform::DistributedNotification& post) {
            (*shared)("received " + post.name + " " + post.userInfo.dump());
        });
    }
}

}  // namespace quarn::tools
