#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/fileprovider/extension_launcher.hpp"
#include "platform/foundation/folders.hpp"

namespace quarn::platform {

// Starts the extension program as a child process: posix_spawn with an argument vector (no shell), the
// command line of extension_program.hpp, this process's environment (so it finds the same folders),
// standard input from /dev/null, the default disposition of the termination signals and an empty signal
// mask. The child's lifeline is one end of a pair of sequenced-packet sockets that no other child inherits;
// the other end stays with the handle, which sends the system's messages over it (deliver) and closes it
// when it goes or when this process ends in any way, so an extension never outlives the application.
//
// Files that the domain's extension left behind (it was killed, it crashed) are removed before the program
// is started and again once it has ended, so a lookup never finds a dead socket; while another extension
// holds the domain (see ExtensionDomainLock), its socket is left alone.
//
// Each process has a thread of its own that waits for it (waitid, then reaps it under the handle's lock, so
// a signal never reaches a reused process id) and reports its exit from that thread. Destroying a handle
// whose process still runs sends SIGTERM, waits up to two seconds, then sends SIGKILL and waits for it.
class PosixExtensionLauncher final : public ExtensionLauncher {
  public:
    PosixExtensionLauncher(std::filesystem::path executable, Folders folders);

    const std::filesystem::path& executable() const { return executable_; }

    std::unique_ptr<ExtensionProcess> launch(const std::string& domainId, ExitHandler onExit) override;

  private:
    std::filesystem::path executable_;
    Folders folders_;
};

}  // namespace quarn::platform
