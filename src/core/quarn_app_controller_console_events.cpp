#include "core/quarn_app_controller.hpp"

namespace quarn {

// Console events arrive on the console client's thread; the reactions to them are main-thread tasks.
void QuarnAppController::handleConsoleEvent(const std::string& /*consoleId*/, const std::string& /*event*/) {}

}  // namespace quarn
