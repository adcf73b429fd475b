#include "core/quarn_app_controller.hpp"

namespace quarn {

// Status posts to the identity app.
void QuarnAppController::postConnectionStatus() {
    ovxSender.postConnectionType(sdkConnectionType);
}

}  // namespace quarn
