#pragma once

#include <cstdint>

namespace quarn::runtime {

// The mode a run of the main loop is in: the ordinary run, or a nested modal run (an alert, the wait for the
// terminate reply).
enum class RunLoopMode : std::uint8_t { defaultMode, modal };

// The modes in which a timer fires or a block performed on the main loop runs. Jobs posted to the main queue
// run in every mode.
enum class RunLoopModes : std::uint8_t { defaultMode = 1, modal = 2, common = 3 };

constexpr bool includes(RunLoopModes modes, RunLoopMode mode) {
    const auto bit = mode == RunLoopMode::defaultMode ? 1u : 2u;
    return (static_cast<unsigned>(modes) & bit) != 0;
}

}  // namespace quarn::runtime
