#pragma once

#include <functional>
#include <string>

namespace quarn::platform {
class DistributedNotificationCenter;
}

namespace quarn::tools {

// identity-sim's receiving end: for every message the application posts to the identity app
// (common::OVXPostName), hands `print` the line "received <name> <userInfo as compact JSON>", on the main
// loop, in arrival order. The bus must outlive nothing here: observers are removed with the bus.
void printApplicationPosts(platform::DistributedNotificationCenter& bus,
                           std::function<void(const std::string& line)> print);

}  // namespace quarn::tools
