/*
 * Builds launch options whose launcher runs the given program with the environment's folders and
 * pool, while the restart policy keeps its defaults; the caller owns the launcher through the
 * returned options.
 */
#include "platform/fileprovider/extension_launch_options.hpp"

#include <utility>

#include "platform/fileprovider/posix_extension_launcher.hpp"
#include "platform/foundation/environment.hpp"

namespace quarn::platform {

ExtensionLaunchOptions ExtensionLaunchOptions::program(const Environment& environment,
                                                       std::filesystem::path executable) {
    ExtensionLaunchOptions options;
    options.launcher = std::make_unique<PosixExtensionLauncher>(std::move(executable), environment.folders,
                                                                environment.pool);
    return options;
}

}  // namespace quarn::platform
