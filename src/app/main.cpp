// orvex-quarn: the desktop application. It has no command line and no window at launch; it runs until a
// terminate request (SIGTERM among them) has gone through the exit sequence.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "app/quarn_main_app.hpp"
#include "common/console_client/console_client.hpp"
#include "common/log/crash_reporter.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_sdk_client.hpp"
#include "platform/appkit/application.hpp"
#include "platform/appkit/running_application_lock.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/foundation/system_clock_change_watcher.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"

namespace {

constexpr std::size_t kPoolThreads = 4;

}  // namespace

int main() {
    using namespace quarn;
    std::optional<platform::Folders> folders;
    try {
        folders = platform::Folders::fromEnvironment();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvex-quarn: %s\n", error.what());
        return EXIT_FAILURE;
    }

    // Destroyed in the reverse order, and tasks still pending on any of them end there without running: the
    // main queue goes first, while the pool's context is whole (a dropped job may hold an object with a
    // strand of it), then the pool's threads stop and its steps go, then the pending timers.
    runtime::RealTimerService timers;
    runtime::Pool pool(kPoolThreads, timers);
    runtime::MainLoop loop(timers);
    platform::Environment environment{loop,     pool,
                                      timers,   runtime::SystemWallClock::instance(),
                                      *folders, platform::loadSettings(folders->settingsFile()).settings};

    try {
        // The log first: what the layers below report while the application is put together (a damaged
        // domain registry kept aside, say) goes to its file, not only to standard error. The application
        // object's own start finds it running.
        common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::info, false);
        // Marks this program as running for its whole life (the process ends with the lock still held, and
        // the file goes just before); a program without a bundle identifier is not listed.
        std::optional<platform::RunningApplicationLock> running;
        if (!environment.settings.appBundleIdentifier.empty()) {
            running.emplace(*folders, environment.settings.appBundleIdentifier);
        }
        platform::DistributedNotificationCenter bus(environment, "orvex-quarn");
        platform::NotificationCenter notifications;
        // Posts the system's clock-change notification, which the clock-skew recovery listens for.
        platform::SystemClockChangeWatcher clockChanges(loop, notifications, pool);
        platform::Application application(loop, notifications, [](int status) { ::_exit(status); });
        application.acceptActivationRequests(bus);
        // The process ends with _exit, past every destructor: what only its life justifies goes first.
        application.addExitCleanup([&bus] { bus.removeSocketFile(); });
        application.addExitCleanup([&running] {
            if (running) {
                running->remove();
            }
        });
        // One extension process per connected domain: the program installed beside this one, unless the
        // settings name another.
        platform::FileProviderSystem fileProvider(
            environment, environment.settings.extensionProgram.empty()
                             ? platform::ExtensionLaunchOptions::program(environment)
                             : platform::ExtensionLaunchOptions::program(
                                   environment, environment.settings.extensionProgram));
        common::QuarnSDKClient sdkClient;
        common::CrashReporterSetup crashReporter(environment);

        const auto makeQuarnService = [&environment] { return common::makeConsoleClient(environment); };
        ControllerContext context{environment,  bus,       notifications,    application,
                                  fileProvider, sdkClient, makeQuarnService, &crashReporter};
        QuarnMainApp app(context, crashReporter,
                         [&application](int status) { application.exitProcess(status); });
        app.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvex-quarn: %s\n", error.what());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
