#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quarn::platform {

// What the machine's network looks like: one line per interface (name and whether it is up and running),
// per address and per IPv4 route, sorted. Two paths are the same when every line is.
struct NetworkPath {
    std::vector<std::string> lines;

    bool operator==(const NetworkPath&) const = default;
};

// The path as it is now (interfaces and addresses from getifaddrs, routes from /proc/net/route); empty when
// neither can be read.
NetworkPath readNetworkPath();

// Reports changes of the network path.
class PathMonitor {
  public:
    using Handler = std::function<void(const NetworkPath& path)>;

    virtual ~PathMonitor();

    // Starts the monitor; called once. `handler` gets the current path once, then every path that differs
    // from the one delivered last, one call at a time on the monitor's own sequence (never on the caller's).
    // It must hand its work to an executor and return.
    virtual void start(Handler handler) = 0;
};

}  // namespace quarn::platform
