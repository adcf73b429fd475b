// The single-instance check at start and the identity-app watchdog. Both end the application through the
// ordinary terminate request, and so through the exit sequence.
#include <cstdio>
#include <string>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/appkit/application.hpp"
#include "platform/appkit/running_applications.hpp"
#include "platform/appkit/workspace.hpp"
#include "runtime/main_loop.hpp"

namespace quarn {

using common::LogTag;
using common::QuarnLog;

// Two copies that start at the same moment each see the other: only the copy launched later (by process
// start, then process identifier) gives way, so exactly one stays.
void QuarnAppController::terminateIfAnotherInstanceIsRunning() {
    const auto& environment = context_.environment;
    const std::string& bundleIdentifier = environment.settings.appBundleIdentifier;
    if (bundleIdentifier.empty()) {
        return;
    }

    std::vector<platform::RunningApplication> running;
    try {
        running = platform::RunningApplications::withBundleIdentifier(environment.folders, bundleIdentifier);
    } catch (const std::exception& error) {
        QuarnLog::warn(
            LogTag::mainApp,
            std::string("Single-instance check skipped: running applications could not be listed (") +
                error.what() + ")");
        return;
    }
    const auto self = platform::currentApplication(bundleIdentifier);
    std::vector<platform::RunningApplication> earlier;
    for (const auto& application : running) {
        if (application.processIdentifier != self.processIdentifier && application.launchedBefore(self)) {
            earlier.push_back(application);
        }
    }
    if (earlier.empty()) {
        return;
    }

    std::string pids;
    for (const auto& application : earlier) {
        pids += (pids.empty() ? "" : ", ") + std::to_string(application.processIdentifier);
    }
    const std::string line =
        "Another instance already running (pid " + pids + ") — activating existing instance and terminating";
    QuarnLog::warn(LogTag::mainApp, line);
    // Whoever started this copy from a terminal learns there why it ends at once.
    std::fprintf(stderr, "orvex-quarn: %s\n", line.c_str());
    for (const auto& application : earlier) {
        application.activate(context_.bus, platform::ActivationOptions::activateIgnoringOtherApps);
    }
    context_.application.terminate();
}

// A listing that fails says nothing about the identity app: the watchdog waits for the next tick then.
void QuarnAppController::checkIdentityAppRunning() {
    const auto& environment = context_.environment;
    std::vector<platform::RunningApplication> running;
    try {
        running = platform::Workspace(environment.folders).runningApplications();
    } catch (const std::exception& error) {
        QuarnLog::warn(LogTag::mainApp,
                       std::string("Identity App check skipped: running applications could not be listed (") +
                           error.what() + ")");
        return;
    }
    if (isApplicationRunning(running, environment.settings.identityAppBundleIdentifier)) {
        return;
    }

    QuarnLog::error(LogTag::mainApp, "Identity App not running — terminating Quarn");
    identityCheckTimer.invalidate();
    identityCheckTimer = runtime::Timer();
    // In the common modes, so that the request is served while an alert runs modally too.
    auto& application = context_.application;
    environment.mainLoop.perform([&application] { application.terminate(); }, runtime::RunLoopModes::common);
    environment.mainLoop.wake();
}

bool QuarnAppController::isApplicationRunning(const std::vector<platform::RunningApplication>& applications,
                                              std::string_view bundleIdentifier) {
    for (const auto& application : applications) {
        if (application.bundleIdentifier && *application.bundleIdentifier == bundleIdentifier) {
            return true;
        }
    }
    return false;
}

}  // namespace quarn
