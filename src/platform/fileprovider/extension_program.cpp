/*
 * Finds the extension program by resolving the /proc/self/exe link, which Linux points at the
 * running executable, and swapping the last path component.
 */
#include "platform/fileprovider/extension_program.hpp"

#include <system_error>

namespace quarn::platform {

std::filesystem::path extensionProgramNextToExecutable() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) {
        return std::filesystem::path(kExtensionProgramName);
    }
    return executable.parent_path() / kExtensionProgramName;
}

}  // namespace quarn::platform
