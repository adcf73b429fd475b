#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::platform {

class DistributedNotificationCenter;

// Posted on the notification bus to bring another program of this user to the front. Object: the target's
// bundle identifier. userInfo: {"processIdentifier": the target's pid, "options": ActivationOptions as a
// number}. Only the program with that process identifier acts on it.
inline constexpr std::string_view activateApplicationNotification = "com.orvex.platform.activateApplication";

// How an application is activated.
enum class ActivationOptions : std::uint32_t {
    none = 0,
    activateAllWindows = 1,
    activateIgnoringOtherApps = 2,
};

// One program of this user that holds its running-application lock (see RunningApplicationLock).
struct RunningApplication {
    // Empty for a program that gave none.
    std::optional<std::string> bundleIdentifier;
    pid_t processIdentifier = 0;
    // When the process started, in clock ticks since boot: the order in which programs were launched.
    std::uint64_t launchTime = 0;

    // Asks the program to come to the front with a message on the bus. Returns whether the message was
    // handed to the bus.
    bool activate(DistributedNotificationCenter& bus, ActivationOptions options) const;

    // Whether this program was launched before `other`: the earlier start, and the lower process identifier
    // between two that started in the same tick.
    bool launchedBefore(const RunningApplication& other) const;

    bool operator==(const RunningApplication&) const = default;
};

// When the process `pid` started, in clock ticks since boot, or none when it is not running (or its start
// cannot be read).
std::optional<std::uint64_t> processStartTime(pid_t pid);

// This process, under `bundleIdentifier`.
RunningApplication currentApplication(std::optional<std::string> bundleIdentifier);

}  // namespace quarn::platform
