#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/network/path_monitor.hpp"
#include "runtime/pool.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::platform {

// The path monitor of Linux: a NETLINK_ROUTE socket subscribed to the link, address and route groups, read
// on a strand of its own on the pool. A datagram counts only when it comes from the kernel (sender port 0)
// and holds at least one well-formed link, address or route message; anything else is ignored. A counted
// datagram starts a short settle wait (`settle`, on the TimerService) so that a burst of changes gives one
// read; a receive buffer overrun (ENOBUFS) counts the same, since changes were lost. After the wait the path
// is read afresh and delivered only when it differs from the one delivered last. The current path is
// delivered once at start.
//
// Without a socket (refused by the system) start() gives `warn` one line naming `label` and never delivers:
// the periodic re-evaluation of its user goes on without it. The monitor runs until it is destroyed, which
// must happen before the pool it reads on; a callback that comes after is a no-op.
class NetlinkPathMonitor final : public PathMonitor {
  public:
    using ReadPath = std::function<NetworkPath()>;
    using Warn = std::function<void(const std::string& line)>;

    // `label` names the monitor's sequence (a reverse-DNS setting) in its lines.
    NetlinkPathMonitor(runtime::Pool& pool, runtime::TimerService& timers, std::string label, Warn warn,
                       runtime::Duration settle = std::chrono::milliseconds(200),
                       ReadPath readPath = readNetworkPath);
    ~NetlinkPathMonitor() override;

    void start(Handler handler) override;

  private:
    class Core;
    std::shared_ptr<Core> core_;
};

}  // namespace quarn::platform
