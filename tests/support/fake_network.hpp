#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/network/name_lookup.hpp"
#include "platform/network/path_monitor.hpp"

namespace quarn::testing {

// A path monitor whose updates the test sends: start() only records the handler; deliver() calls it on the
// test's thread. Thread-safe.
class FakePathMonitor final : public platform::PathMonitor {
  public:
    void start(Handler handler) override;
    // Calls the handler with a path; false when start() was not called yet.
    bool deliver(const platform::NetworkPath& path = {});
    int startCount() const;

  private:
    mutable std::mutex mutex_;
    Handler handler_;
    int starts_ = 0;
};

// A name lookup that answers from a table, at once: a host not in the table answers the reason "no such
// host" (as a failed lookup would). Records every host asked, in order. Thread-safe.
class ScriptedNameLookup final : public platform::NameLookup {
  public:
    void answer(const std::string& host, platform::IPv4LookupResult result);
    std::vector<std::string> hostsAsked() const;

    asio::awaitable<platform::IPv4LookupResult> firstIPv4Address(std::string host) override;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, platform::IPv4LookupResult> answers_;
    std::vector<std::string> asked_;
};

}  // namespace quarn::testing
