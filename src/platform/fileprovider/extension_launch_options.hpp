#pragma once

#include <filesystem>
#include <memory>

#include "platform/fileprovider/extension_launcher.hpp"
#include "platform/fileprovider/extension_process_supervisor.hpp"
#include "platform/fileprovider/extension_program.hpp"

namespace quarn::platform {

struct Environment;

// Whether and how the File Provider stand-in starts the extension program of its domains. The default
// starts none: tests of the application script the extension side themselves. The application's main()
// asks for program().
struct ExtensionLaunchOptions {
    std::unique_ptr<ExtensionLauncher> launcher;  // null: no extension process is started
    ExtensionRestartPolicy restart;

    // Starts `executable` as a child process per connected domain (see PosixExtensionLauncher), waited for
    // on the environment's pool.
    static ExtensionLaunchOptions program(
        const Environment& environment,
        std::filesystem::path executable = extensionProgramNextToExecutable());
};

}  // namespace quarn::platform
