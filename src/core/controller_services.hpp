#pragma once

#include "platform/appkit/workspace.hpp"

namespace quarn::platform {
struct Environment;
class FileProviderSystem;
}  // namespace quarn::platform

namespace quarn {

// The services that the controller's stateless operations call (the Finder actions, the folder-listing
// wait): the environment (main loop, timers, keychain folders), the File Provider system and the workspace
// that opens folders in the file manager. They hold none of the controller's state, so a task that holds
// them does not hold the controller. The environment and the File Provider system are owned by main() and
// outlive the controller and its tasks.
struct ControllerServices {
    platform::Environment& environment;
    platform::FileProviderSystem& fileProvider;
    platform::Workspace workspace;
};

}  // namespace quarn
