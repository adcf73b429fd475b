#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/fileprovider/extension_launcher.hpp"
#include "platform/foundation/folders.hpp"

namespace quarn::runtime {
class Pool;
namespace detail {
class PoolContext;
}  // namespace detail
}  // namespace quarn::runtime

namespace quarn::platform {

// Starts the extension program as a child process: posix_spawn with an argument vector (no shell), the
// command line of extension_program.hpp, this process's environment (so it finds the same folders),
// standard input from /dev/null, the default disposition of the termination signals and an empty signal
// mask. The child holds its standard descriptors and its lifeline and no other descriptor of this process
// (none of its connections, nor its log file), whether close-on-exec or not. The child's lifeline is one end
// of a pair of sequenced-packet sockets that no other child inherits; the other end stays with the handle,
// which sends the system's messages over it (deliver) and closes it when it goes or when this process ends in
// any way, so an extension never outlives the application.
//
// Files that the domain's extension left behind (it was killed, it crashed) are removed before the program
// is started and again once it has ended, so a lookup never finds a dead socket; while another extension
// holds the domain (see ExtensionDomainLock), its socket is left alone.
//
// No thread waits for a process: the pool's reactor watches a pidfd of each, reaps the process once it is
// readable (under the handle's lock, so a signal never reaches a reused process id) and reports its exit
// from a pool thread. So the threads of the application do not grow with its domains; while the pool is shut
// down, an end is not reported. Destroying a handle whose process still runs sends SIGTERM, waits up to two
// seconds, then sends SIGKILL and waits for it, without the pool; an end being reported meanwhile finishes
// first.
class PosixExtensionLauncher final : public ExtensionLauncher {
  public:
    // The ends of the processes are waited for on `pool`, whose context the launcher and every handle keep
    // (the pool itself may go first).
    PosixExtensionLauncher(std::filesystem::path executable, Folders folders, runtime::Pool& pool);

    const std::filesystem::path& executable() const { return executable_; }

    std::unique_ptr<ExtensionProcess> launch(const std::string& domainId, ExitHandler onExit) override;

  private:
    std::filesystem::path executable_;
    Folders folders_;
    std::shared_ptr<runtime::detail::PoolContext> pool_;
};

}  // namespace quarn::platform
