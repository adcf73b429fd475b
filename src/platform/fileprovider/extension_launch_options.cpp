#include "platform/fileprovider/extension_launch_options.hpp"

#include <utility>

#include "platform/fileprovider/posix_extension_launcher.hpp"
#include "platform/foundation/folders.hpp"

namespace quarn::platform {

ExtensionLaunchOptions ExtensionLaunchOptions::program(const Folders& folders,
                                                       std::filesystem::path executable) {
    ExtensionLaunchOptions options;
    options.launcher = std::make_unique<PosixExtensionLauncher>(std::move(executable), folders);
    return options;
}

}  // namespace quarn::platform
