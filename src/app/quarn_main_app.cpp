/*
 * Brings up the process-wide services in the constructor and attaches the delegate to the
 * application; run then only enters the application's loop. Logging is initialized first, so the
 * services after it can write to the log. The context's environment is lent by reference to work
 * on the pool and has to outlive it.
 */
#include "app/quarn_main_app.hpp"

#include "common/log/crash_report_collector.hpp"
#include "common/log/crash_reporter.hpp"
#include "common/log/quarn_log.hpp"
#include "common/monitors/app_nap_disabler.hpp"
#include "common/monitors/memory_pressure_monitor.hpp"
#include "core/quarn_app_controller.hpp"
#include "runtime/task.hpp"

namespace quarn {
namespace {

asio::awaitable<void> collectCrashReports(platform::Environment& environment) {
    common::CrashReportCollector(environment).collectIfNeeded();
    co_return;
}

}  // namespace

QuarnMainApp::QuarnMainApp(ControllerContext context, common::CrashReporterSetup& crashReporter,
                           QuarnAppDelegate::ExitFunction exit)
    : context_(context) {
    using common::QuarnLog;
    QuarnLog::initialize(common::QuarnProcessType::mainApp, QuarnLog::Level::info, false);
    QuarnLog::mirrorLogsForOVXExporter();
    crashReporter.start(common::QuarnProcessType::mainApp);
    common::MemoryPressureMonitor::shared().start(context_.environment);
    common::AppNapDisabler::shared().start();
    // Collection goes to the pool so that launch does not wait for it.
    runtime::spawn(context_.environment.pool.executor(), collectCrashReports(context_.environment));

    appDelegate_ = std::make_shared<QuarnAppDelegate>(context_, crashReporter, std::move(exit));
    context_.application.setDelegate(appDelegate_);
}

void QuarnMainApp::run() {
    context_.application.run();
}

}  // namespace quarn
