/*
 * Identifies running programs by process id and start time, orders them by launch, and asks one to
 * come forward through a bus message. Start times come from the proc filesystem, so they are
 * comparable only within one boot.
 */
#include "platform/appkit/running_application.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/foundation/distributed_notification_center.hpp"

namespace quarn::platform {

bool RunningApplication::activate(DistributedNotificationCenter& bus, ActivationOptions options) const {
    // The process id singles out the target among programs that share a bundle identifier.
    nlohmann::json userInfo = {{"processIdentifier", processIdentifier},
                               {"options", static_cast<std::uint32_t>(options)}};
    return bus.post(activateApplicationNotification, bundleIdentifier, std::move(userInfo));
}

bool RunningApplication::launchedBefore(const RunningApplication& other) const {
    // Start ticks are coarse enough to tie: with both at 500, process 40 counts as launched before
    // process 41.
    if (launchTime != other.launchTime) {
        return launchTime < other.launchTime;
    }
    return processIdentifier < other.processIdentifier;
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    // For a process that does not exist the file fails to open, the line stays empty and the
    // search below finds no parenthesis.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name (field 2) is in parentheses and may hold spaces and parentheses itself: the fields
    // after it start behind the last ')'. The start time is field 22, the 20th after the name.
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string field;
    // Numbering resumes at 3, the field after the name, so the loop leaves field 22 in the string;
    // a shorter line gives none.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

RunningApplication currentApplication(std::optional<std::string> bundleIdentifier) {
    const pid_t pid = ::getpid();
    // An unreadable start time becomes 0, which sorts ahead of any program with a later tick.
    return RunningApplication{std::move(bundleIdentifier), pid, processStartTime(pid).value_or(0)};
}

}  // namespace quarn::platform
