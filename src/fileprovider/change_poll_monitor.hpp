#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/fileprovider/file_provider_domain.hpp"
#include "runtime/asio.hpp"
#include "runtime/pool.hpp"

namespace quarn::common {
class QuarnService;
}

namespace quarn {

// The per-console change feed: long-polls each console for changes and signals the domain's working set.
// A serialised object: its methods run on its own strand.
class ChangePollMonitor {
  public:
    using ServiceDisabledHandler = std::function<asio::awaitable<void>(std::string consoleId)>;

    ChangePollMonitor(std::shared_ptr<common::QuarnService> service, runtime::Strand strand);

    // Called when a console answers that desktop sync is disabled by its admin.
    ServiceDisabledHandler onServiceDisabled;

    // Stops every console's feed; runs on the monitor's strand.
    asio::awaitable<void> stopAll();
    asio::awaitable<void> stop(std::string consoleId);
    // Starts (or keeps) the console's feed for the domain.
    asio::awaitable<void> start(std::string consoleId, platform::FileProviderDomain domain);
    asio::awaitable<void> pause(std::string consoleId);
    asio::awaitable<void> resume(std::string consoleId);

    const runtime::Strand& strand() const { return strand_; }

  private:
    std::shared_ptr<common::QuarnService> service_;
    runtime::Strand strand_;
};

}  // namespace quarn
