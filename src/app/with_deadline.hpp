#pragma once

#include <functional>

#include "runtime/asio.hpp"
#include "runtime/pool.hpp"

namespace quarn {

// Runs `operation` as a task of its own on the pool and waits for it at most `seconds`. When the deadline
// passes first, logs one warning and returns while the operation goes on: it is never cancelled, so it must
// own everything it touches.
asio::awaitable<void> withDeadline(runtime::Pool& pool, double seconds,
                                   std::function<asio::awaitable<void>()> operation);

}  // namespace quarn
