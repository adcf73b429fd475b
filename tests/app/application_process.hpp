#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace quarn::testing {

// Starts the orvex-quarn program of this build as a child of the test, in the test's environment; -1 when
// fork failed.
pid_t startApplication();

// Waits up to `limit` for the child to end and reaps it; kills it when it does not. The status waitpid gave,
// or none when the child had to be killed.
std::optional<int> waitForExit(pid_t child, std::chrono::milliseconds limit);

}  // namespace quarn::testing
