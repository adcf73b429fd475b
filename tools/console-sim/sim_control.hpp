#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quarn::tools {

class ConsoleSimServer;

// The control socket of a running console-sim: a Unix stream socket in its state folder (0700), on which
// each connection sends one JSON command (see SimConsoleState, plus {"command": "event", "messageType",
// "eventType", "payload"}, {"command": "dropEvents"}, {"command": "clockOffset", "seconds": -12.5} (how far
// ahead the SNTP responder's clock reads), {"command": "closeIdle"} (answers "closed", how many),
// {"command": "resetPeak"} (answers the new "peakRequestConnections") and {"command": "status"}, whose
// answer holds the ports, "clockOffset", "anchor" and the connection counts of ConsoleSimServer:
// "eventChannels", "acceptedConnections", "openConnections", "peakRequestConnections") and gets one JSON
// answer ({"ok": true, ...} or {"ok": false, "error": text}). Only a peer of our own uid is served.
//
// A thread of its own serves every connection at once, so a client that connects and sends nothing keeps
// no other waiting; each connection has `exchangeLimit` from its acceptance to send its command (one line,
// at most kMaxCommandBytes) and take the answer, after which it is closed. Commands run on that thread, one
// at a time. Serves from construction (the socket is bound and listening when the constructor returns) until
// destruction, which closes every connection and removes the socket.
class SimControlServer {
  public:
    static constexpr std::chrono::milliseconds kDefaultExchangeLimit{2000};
    static constexpr std::size_t kMaxCommandBytes = 1024 * 1024;

    // Throws boost::system::system_error when the socket cannot be bound.
    SimControlServer(ConsoleSimServer& console, std::filesystem::path socketPath,
                     std::chrono::milliseconds exchangeLimit = kDefaultExchangeLimit);
    ~SimControlServer();
    SimControlServer(const SimControlServer&) = delete;
    SimControlServer& operator=(const SimControlServer&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Carries out one command on the console; the answer as above.
nlohmann::json runSimCommand(ConsoleSimServer& console, const nlohmann::json& command);

// The command that the words of "console-sim ctl <words...>" stand for. Throws std::invalid_argument with
// the usage for words it does not know.
nlohmann::json simCommandFromWords(const std::vector<std::string>& words);

// Sends a command to the control socket and gives the answer. Throws std::runtime_error.
nlohmann::json sendSimCommand(const std::filesystem::path& socketPath, const nlohmann::json& command);

}  // namespace quarn::tools
