/*
 * Runs the application binary as a child process and collects its wait status; a failed exec shows
 * up as exit code 127.
 */
#include "application_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/xpc_test_support.hpp"

namespace quarn::testing {

pid_t startApplication() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(ORVEX_QUARN_BINARY, ORVEX_QUARN_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

std::optional<int> waitForExit(pid_t child, std::chrono::milliseconds limit) {
    int status = 0;
    // WNOHANG makes each poll return at once, so that the limit can be kept.
    if (waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit)) {
        return status;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
}

}  // namespace quarn::testing
