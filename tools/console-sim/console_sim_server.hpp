#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/wall_clock.hpp"
#include "sim_certificates.hpp"
#include "sim_console_state.hpp"
#include "sim_file_tree.hpp"
#include "sim_sntp_server.hpp"

namespace quarn::tools {

struct SimRecordedRequest;

// How long the stand-in console waits for its clients and how much it holds for them. A client that goes
// past a limit loses its connection (after an answer where one is due: 413, 431).
struct ConsoleSimLimits {
    // From accepting a connection to the end of its TLS handshake.
    std::chrono::milliseconds handshakeTimeout{10'000};
    // From the first byte of a request (or from the handshake, for a connection's first request) to the end
    // of its header.
    std::chrono::milliseconds headerTimeout{10'000};
    // An open connection between requests, and a body or an answer on which no byte moved.
    std::chrono::milliseconds idleTimeout{30'000};
    // Connections held at once (also kept below what the process may open); see SimConnectionTable.
    std::size_t maxConnections = 256;
    // The body of any request but an upload (JSON texts).
    std::size_t maxTextBodyBytes = 64 * 1024;
    // An upload's body, written to a file as it arrives.
    std::uint64_t maxUploadBytes = 512ull << 20;
};

// Who the stand-in console is and where it listens. Ports 0 take free ones.
struct ConsoleSimConfig {
    std::string consoleId = "sim-console-1";
    std::string consoleName = "Stand-in Console";
    std::string token = "sim-access-token";
    std::string lanUser = "sim-lan-user";
    std::string lanToken = "sim-lan-secret";
    std::filesystem::path root;
    std::uint16_t lanPort = 0;
    std::uint16_t relayPort = 0;
    std::uint16_t sntpPort = 0;
    // The time its SNTP responder gives: this clock, read this much ahead (negative: behind). The clock must
    // outlive the console.
    std::reference_wrapper<const runtime::WallClock> clock = runtime::SystemWallClock::instance();
    std::chrono::duration<double> clockOffset{0};
    SimCertificates certificates;
    // Where the ids of renamed and moved items are kept across restarts (none: for this run only).
    std::filesystem::path itemIdsFile;
    ConsoleSimLimits limits;
    std::size_t threads = 2;
    // Told of every request as it arrives, on a thread of the console (the program prints them).
    std::function<void(const SimRecordedRequest&)> onRequest;
};

// One request the stand-in console received, for tests: which listener ("lan" or "relay"), the method, the
// target below the console (the relay's "/consoles/<id>" taken off), the headers by lower-case name (the
// Authorization and LAN credential headers only as "present") and the body (uploads only as their size; a
// body the console did not read is empty). The console keeps the latest 10 000.
struct SimRecordedRequest {
    std::string listener;
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
};

// The stand-in console: the console protocol of docs/console-protocol.md on two loopback ports, a LAN port
// (the console itself: access token and LAN credential required) and a relay port (the remote transport:
// "/consoles/<console id>/..." with the access token; a relay fault is a 502 or 504 with the
// X-Quarn-Relay-Fault header), serving a folder tree, its scripted state and its events over WebSocket;
// and an SNTP responder on a UDP port, whose clock offset can be changed while it runs (sntp()). Listens
// from construction until stop() or destruction.
//
// Against clients that misbehave it holds within its limits (config().limits): the token and the LAN
// credential are checked on a request's header, before any of its body is read (a refused request's body
// is never read); a body larger than its route takes is answered 413, a header over 64 KiB 431, a malformed
// request 400, each closing the connection; every wait for a client has its time limit; and it holds at most
// maxConnections connections (see SimConnectionTable). When it runs short of descriptors it stops
// accepting for a moment rather than trying again at once.
class ConsoleSimServer {
  public:
    explicit ConsoleSimServer(ConsoleSimConfig config);
    ~ConsoleSimServer();
    ConsoleSimServer(const ConsoleSimServer&) = delete;
    ConsoleSimServer& operator=(const ConsoleSimServer&) = delete;

    const ConsoleSimConfig& config() const;
    std::uint16_t lanPort() const;
    std::uint16_t relayPort() const;
    // "https://127.0.0.1:<port>": the LAN base URL, and the relay base URL (the remote relay URL setting).
    std::string lanBaseUrl() const;
    std::string relayBaseUrl() const;
    std::uint16_t sntpPort() const;
    // "127.0.0.1:<port>": the SNTP responder, as the time servers setting names it.
    std::string sntpAddress() const;

    SimConsoleState& state();
    SimFileTree& tree();
    SimSntpServer& sntp();

    // Sends {"messageType", "eventType", "payload"} to every open event channel; returns how many.
    std::size_t pushEvent(const std::string& messageType, const std::string& eventType,
                          const nlohmann::json& payload = nlohmann::json::object());
    // Closes every open event channel (as a dropped connection would).
    void dropEventChannels();
    std::size_t eventChannelCount() const;

    std::vector<SimRecordedRequest> requests() const;
    void clearRequests();
    // The HTTPS connections (both listeners, event channels included) it holds now.
    std::size_t openConnections() const;
    // The connections both listeners accepted since the start (those refused for want of room too).
    std::uint64_t acceptedConnections() const;
    // The most connections held at once that were not event channels (a connection is one from its
    // upgrade on), since the start or the last resetPeakRequestConnections(), which sets it to the number
    // of such connections held now.
    std::size_t peakRequestConnections() const;
    void resetPeakRequestConnections();
    // Closes every connection kept open after an answer and waiting for its next request, as a console
    // may at any time (not one reading or serving a request, not one yet to send its first, not an event
    // channel); how many.
    std::size_t closeIdleConnections();

    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::tools
