#pragma once

#include "platform/foundation/folders.hpp"
#include "platform/foundation/settings.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"

namespace quarn::platform {

// What a program runs on, handed to every object that needs it: the main loop, the task pool, the clocks,
// the folders and the settings. Production builds one in main(); tests build one on a virtual clock and
// private folders.
struct Environment {
    runtime::MainLoop& mainLoop;
    runtime::Pool& pool;
    runtime::TimerService& timers;
    runtime::WallClock& wallClock;
    Folders folders;
    Settings settings;
};

}  // namespace quarn::platform
