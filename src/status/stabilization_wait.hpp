#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/fileprovider/file_provider_domain.hpp"
#include "runtime/asio.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::platform {
class FileProviderManager;
}

namespace quarn {

// Waits until the File Provider system reports the manager's domain stable, at most until `until` on the
// timer service of the calling task's executor. Answers true when the system reported it stable in time;
// false at the deadline (a deadline already past answers false at once), when the system reports an error
// (logged as the warning "waitForStabilization failed: " and the description), or as soon as the calling
// task is cancelled, also when it already was. Three parties race to answer (the system's answer, the
// timeout on the timer service, the cancellation, each from its own thread): a OneShotResume lets the first
// through. The system's wait runs as a child task on the caller's executor; once the answer is in, the
// child is cancelled if it still waits (which logs nothing). Never throws; run it in a task (it needs the
// task's cancellation and timer service).
asio::awaitable<bool> waitForStabilization(std::shared_ptr<platform::FileProviderManager> manager,
                                           runtime::SteadyTime until);

// The domains of the list, in list order, whose identifier the log's domain registry (QuarnLog::
// consoleForDomain) maps to `consoleId`.
std::vector<platform::FileProviderDomain> domainsOfConsole(
    const std::vector<platform::FileProviderDomain>& domains, std::string_view consoleId);

}  // namespace quarn
