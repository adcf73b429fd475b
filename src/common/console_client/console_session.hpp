#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/console_client/console_route.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::common {

class ConsoleEventChannel;

// What the client holds for one connected console: the token given to connect(), the route its requests
// take now, its connection state, its requests in flight by task id, when download bytes last arrived, and
// its event channel. Thread-safe.
class ConsoleSession {
  public:
    ConsoleSession(std::string consoleId, ConsoleRoute route);

    const std::string& consoleId() const { return consoleId_; }
    std::shared_ptr<ConsoleEventChannel> channel() const;
    void setChannel(std::shared_ptr<ConsoleEventChannel> channel);

    ConsoleRoute route() const;
    void setRoute(ConsoleRoute route);
    // enableLan and disableLan of the console act in call order: each takes a ticket when it is called
    // (before it waits for anything), and its route change applies only when no call with a later ticket has
    // applied one first. applyLanRoute answers whether it applied.
    std::uint64_t takeLanTicket();
    bool applyLanRoute(std::uint64_t ticket, ConsoleRoute route);
    std::string token() const;
    // The LAN base URL in use, or none on the remote transport.
    std::optional<std::string> lanDialURL() const;

    // One of ConsoleConnectionState.
    int state() const;
    void setOffline(bool offline);

    void track(const std::string& taskId, const runtime::TaskHandle& task);
    void untrack(const std::string& taskId, const runtime::TaskHandle& task);
    bool cancel(const std::string& taskId);
    void cancelAll();

    void noteDownloadBytes(runtime::SteadyTime now);
    std::optional<runtime::SteadyTime> lastDownloadBytes() const;

  private:
    const std::string consoleId_;
    mutable std::mutex mutex_;
    std::shared_ptr<ConsoleEventChannel> channel_;
    ConsoleRoute route_;
    std::uint64_t lastLanTicket_ = 0;
    std::uint64_t appliedLanTicket_ = 0;
    bool offline_ = false;
    std::multimap<std::string, runtime::TaskHandle> inFlight_;
    std::atomic<runtime::Duration::rep> lastDownloadBytes_{0};
    std::atomic<bool> hadDownloadBytes_{false};
};

}  // namespace quarn::common
