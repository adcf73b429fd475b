#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <tuple>

namespace quarn::tools {

// One try to accept a connection: how it failed (operation_aborted once the listener is closed) and the
// connection.
using SimAccept = std::function<
    boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>()>;

// Accepts connections with `accept` and hands each to `admit`, until a try ends with operation_aborted. After
// a try that failed otherwise it waits `pause` before the next one: the process is out of descriptors or
// memory, and trying again at once would fail again at once, at full speed. A client that gave up before it
// was accepted (connection_aborted) is only skipped. Runs on the caller's executor.
boost::asio::awaitable<void> simAcceptLoop(SimAccept accept,
                                           std::function<void(boost::asio::ip::tcp::socket)> admit,
                                           std::chrono::milliseconds pause);

}  // namespace quarn::tools
