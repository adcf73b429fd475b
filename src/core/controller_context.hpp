#pragma once

#include <functional>
#include <memory>

#include "platform/foundation/environment.hpp"

namespace quarn::common {
class ClockSkewDetector;
class HangTrackingControl;
class QuarnService;
class QuarnSDKClient;
}  // namespace quarn::common

namespace quarn::platform {
class Application;
class DistributedNotificationCenter;
class FileProviderSystem;
class NameLookup;
class NotificationCenter;
class PathMonitor;
class WorkspaceActions;
}  // namespace quarn::platform

namespace quarn {

// What the controller is built on: the program's environment, its notification centres, the application
// object, the File Provider system, the console client's library and the way to make the one console client.
// main() builds the real ones; tests build fakes.
struct ControllerContext {
    platform::Environment& environment;
    platform::DistributedNotificationCenter& bus;
    platform::NotificationCenter& notifications;
    platform::Application& application;
    platform::FileProviderSystem& fileProvider;
    common::QuarnSDKClient& sdkClient;
    std::function<std::shared_ptr<common::QuarnService>()> makeQuarnService;
    // The app-hang tracking that is paused while a new domain is added; none in programs without a reporter.
    common::HangTrackingControl* hangTracking = nullptr;
    // Measures this computer's clock against the time servers; none makes the controller ask the servers of
    // the settings.
    std::shared_ptr<common::ClockSkewDetector> clockSkewDetector = nullptr;
    // The LAN transport's network path monitor and name lookup; none makes the controller use the system's
    // (netlink, getaddrinfo on a blocking pool of its own).
    std::shared_ptr<platform::PathMonitor> pathMonitor = nullptr;
    std::shared_ptr<platform::NameLookup> nameLookup = nullptr;
    // What opens folders in the desktop's file manager; none makes the controller start xdg-open.
    std::shared_ptr<platform::WorkspaceActions> workspaceActions = nullptr;
};

}  // namespace quarn
