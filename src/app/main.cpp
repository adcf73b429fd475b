// orvex-quarn: the desktop application. It starts its log, runs the main loop and ends with status 0 when it
// is asked to terminate (SIGTERM, or SIGINT from a terminal).
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>

#include "common/quarn_log.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/timer_service.hpp"

namespace {

using quarn::common::LogTag;
using quarn::common::QuarnLog;

constexpr std::size_t kPoolThreads = 4;

}  // namespace

int main() {
    QuarnLog::initialize(quarn::common::QuarnProcessType::mainApp, QuarnLog::Level::info, false);
    QuarnLog::mirrorLogsForOVXExporter();
    QuarnLog::info(LogTag::mainApp, "Orvex Quarn starting");

    quarn::runtime::RealTimerService timers;
    quarn::runtime::MainLoop loop(timers);
    quarn::runtime::Pool pool(kPoolThreads, timers);

    boost::asio::signal_set signals(pool.context(), SIGTERM, SIGINT);
    signals.async_wait([&loop](const boost::system::error_code& error, int signalNumber) {
        if (error) {
            return;
        }
        QuarnLog::info(LogTag::mainApp, signalNumber == SIGTERM ? "SIGTERM received — terminating"
                                                                : "SIGINT received — terminating");
        loop.stop();
    });

    QuarnLog::info(LogTag::mainApp, "Orvex Quarn running");
    loop.run();

    signals.cancel();
    pool.shutdown();
    QuarnLog::info(LogTag::mainApp, "Orvex Quarn stopped");
    QuarnLog::shutdown();
    return EXIT_SUCCESS;
}
