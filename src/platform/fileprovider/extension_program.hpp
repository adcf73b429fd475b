#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quarn::platform {

// The extension program that the File Provider stand-in starts for each connected domain, and the command
// line it is started with:
//   orvex-quarn-provider --domain <domain id> --lifeline-fd <descriptor>
// The lifeline is one end of a connected pair of Unix sockets (or the read end of a pipe) whose other end
// only the starting process holds: when it reads end of file, the process that started the extension has gone
// (or let it go), and the extension ends. The starting process also sends the system's messages to the
// extension over it, one text line each (at most kExtensionMessageMaxLength bytes with its "\n"):
//   signalEnumerator <container item identifier>    enumerate that container again
// A line the extension does not know is ignored.
inline constexpr std::string_view kExtensionProgramName = "orvex-quarn-provider";
inline constexpr std::string_view kExtensionDomainArgument = "--domain";
inline constexpr std::string_view kExtensionLifelineArgument = "--lifeline-fd";
// The descriptor number the lifeline has in the extension's process.
inline constexpr int kExtensionLifelineDescriptor = 3;
inline constexpr std::string_view kExtensionSignalEnumeratorMessage = "signalEnumerator";
inline constexpr std::size_t kExtensionMessageMaxLength = 512;
// The exit status of an extension that can never listen where it must (no Unix address can name its socket
// path): starting it again cannot help, so it is not started again (EX_CONFIG).
inline constexpr int kExtensionSocketUnusableStatus = 78;

// The extension program in the folder of the running executable (the two programs are installed side by
// side). Falls back to the bare program name when the executable's path cannot be read.
std::filesystem::path extensionProgramNextToExecutable();

}  // namespace quarn::platform
