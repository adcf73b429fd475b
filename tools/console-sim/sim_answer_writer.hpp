#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "sim_answer.hpp"
#include "sim_console_state.hpp"

namespace quarn::tools {

struct SimConnection;

// Writes the stand-in console's answers on a connection: a body held in memory, or a file's bytes read as
// they are sent (an answer whose file is gone becomes a 404), as the scripted state asks (a stall after so
// many bytes, a truncated body, the framing of a scripted fault: see SimFraming; the caller closes the
// connection after any framing but normal and passes keepAlive false for them). Every step within the idle
// limit. Runs on the connection's strand.
class SimAnswerWriter {
  public:
    SimAnswerWriter(std::chrono::milliseconds idleTimeout, SimConsoleState& state);

    // False when the connection failed, or the answer was cut short on purpose (the connection must close).
    boost::asio::awaitable<bool> write(SimConnection& connection, unsigned version, const SimAnswer& answer,
                                       bool keepAlive);
    // The interim 100 (Continue) that lets a client send the body it announced. False when the connection
    // failed.
    boost::asio::awaitable<bool> writeContinue(SimConnection& connection, unsigned version);

  private:
    boost::asio::awaitable<bool> writeFile(SimConnection& connection, unsigned version,
                                           const SimAnswer& answer, bool keepAlive);

    const std::chrono::milliseconds idleTimeout_;
    SimConsoleState& state_;
};

// Waits, answering nothing, until the client goes away.
boost::asio::awaitable<void> simHoldUntilClosed(SimConnection& connection);

}  // namespace quarn::tools
