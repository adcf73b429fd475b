/*
 * Keeps one process-wide instance, whose first start() logs a debug line and changes nothing else.
 */
#include "common/monitors/app_nap_disabler.hpp"

#include "common/log/quarn_log.hpp"

namespace quarn::common {

AppNapDisabler& AppNapDisabler::shared() {
    static AppNapDisabler disabler;
    return disabler;
}

void AppNapDisabler::start() {
    // Tests and sets in one step, so only one of several concurrent callers logs.
    if (started_.exchange(true)) {
        return;
    }
    QuarnLog::debug(
        LogTag::mainApp,
        "Background throttling: this system does not throttle background applications; nothing to disable");
}

}  // namespace quarn::common
