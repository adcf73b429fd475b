#pragma once

#include <filesystem>
#include <string_view>

namespace quarn::platform {

// The extension program that the File Provider stand-in starts for each connected domain, and the command
// line it is started with:
//   orvex-quarn-provider --domain <domain id> --lifeline-fd <descriptor>
// The lifeline is the read end of a pipe whose write end only the starting process holds: when it reads end
// of file, the process that started the extension has gone (or let it go), and the extension ends.
inline constexpr std::string_view kExtensionProgramName = "orvex-quarn-provider";
inline constexpr std::string_view kExtensionDomainArgument = "--domain";
inline constexpr std::string_view kExtensionLifelineArgument = "--lifeline-fd";
// The descriptor number the lifeline has in the extension's process.
inline constexpr int kExtensionLifelineDescriptor = 3;

// The extension program in the folder of the running executable (the two programs are installed side by
// side). Falls back to the bare program name when the executable's path cannot be read.
std::filesystem::path extensionProgramNextToExecutable();

}  // namespace quarn::platform
