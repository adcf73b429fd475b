#include "core/quarn_app_controller.hpp"

namespace quarn {

// The single-instance check and the identity-app watchdog; they look for other programs once the running
// applications can be listed.
void QuarnAppController::terminateIfAnotherInstanceIsRunning() {}

void QuarnAppController::checkIdentityAppRunning() {}

}  // namespace quarn
