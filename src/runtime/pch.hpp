#pragma once

// Precompiled for every target that uses the runtime: Asio and its coroutine support dominate build time.
#include "runtime/asio.hpp"
