#pragma once

#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/unique_function.hpp"

namespace quarn::platform {

// How an extension process ended.
struct ExtensionExit {
    enum class Kind { exited, signalled };

    Kind kind = Kind::exited;
    int value = 0;  // the exit status, or the signal's number

    static ExtensionExit exitedWith(int status) { return ExtensionExit{Kind::exited, status}; }
    static ExtensionExit killedBy(int signal) { return ExtensionExit{Kind::signalled, signal}; }

    // "exited with status 1", "was ended by signal 9".
    std::string description() const;

    bool operator==(const ExtensionExit&) const = default;
};

// The extension program could not be started; what() says why.
class ExtensionLaunchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One started extension process. Destroying the handle ends the process when it still runs (asking first,
// then killing it after a short grace) and waits for it; the exit of a process whose handle is gone is not
// reported.
class ExtensionProcess {
  public:
    virtual ~ExtensionProcess() = default;

    virtual pid_t pid() const = 0;
    // Asks the process to end (SIGTERM); its exit is reported as usual. Does nothing once it has ended.
    virtual void terminate() = 0;
    // Ends the process at once (SIGKILL). Does nothing once it has ended.
    virtual void kill() = 0;
    // Sends one of the system's messages (see extension_program.hpp; without its "\n") over the process's
    // lifeline, without waiting: false when it could not be sent whole (the process has ended, its lifeline
    // is full, the message is too long). Never raises SIGPIPE.
    virtual bool deliver(std::string_view message) = 0;
};

// Starts the extension program of a domain. The File Provider stand-in calls it through this interface so
// that tests can count and script the processes instead of starting programs.
class ExtensionLauncher {
  public:
    using ExitHandler = runtime::UniqueFunction<void(ExtensionExit exit)>;

    virtual ~ExtensionLauncher() = default;

    // Starts one extension process serving `domainId`. `onExit` runs once, on a thread of the launcher's
    // choosing and never inside this call, when the process has ended. Throws ExtensionLaunchError when the
    // process cannot be started (then `onExit` never runs).
    virtual std::unique_ptr<ExtensionProcess> launch(const std::string& domainId, ExitHandler onExit) = 0;
};

}  // namespace quarn::platform
