#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/network/lan_credential_gate.hpp"
#include "runtime/asio.hpp"
#include "runtime/pool.hpp"
#include "runtime/sequence_checker.hpp"

namespace quarn::common {
class QuarnService;
}

namespace quarn {

// Chooses, per console, between LAN HTTP and the remote transport for the console client.
//
// A serialised object bound to its own strand: each asynchronous member below runs its whole body there, as
// a child task (runtime::runOn), so the manager's state is touched only on the strand, after every
// suspension too. Callers on any executor await a member and resume on their own executor; a cancellation
// of the caller reaches the body. The caller keeps the manager alive until the member has answered.
class LanTransportManager {
  public:
    struct Target {
        std::string consoleId;
        std::vector<std::string> candidates;

        bool operator==(const Target&) const = default;
    };
    using AuthRecovered = std::function<void(const std::string& consoleId)>;

    LanTransportManager(std::shared_ptr<common::QuarnService> quarnService,
                        common::LanCredentialGate credentials, AuthRecovered onAuthRecovered,
                        runtime::Strand strand);

    // The base URL to dial over LAN HTTP, or none for the remote transport only. Candidates are not probed
    // yet, so none answers.
    asio::awaitable<std::optional<std::string>> dialURL(std::string consoleId,
                                                        std::vector<std::string> candidates);
    // Reports from the console client.
    asio::awaitable<void> consoleReconnected(std::string consoleId);
    asio::awaitable<void> handleUnauthorized(std::string consoleId);
    // Replaces the consoles the manager watches with `targets` (those of the last connection pass).
    asio::awaitable<void> setTargets(std::vector<Target> targets);
    // The consoles the manager watches; safe from any thread.
    std::vector<Target> targets() const;

  private:
    // The bodies of the members above, on the strand.
    asio::awaitable<std::optional<std::string>> dialURLOnStrand(std::string consoleId,
                                                                std::vector<std::string> candidates);
    asio::awaitable<void> consoleReconnectedOnStrand(std::string consoleId);
    asio::awaitable<void> handleUnauthorizedOnStrand(std::string consoleId);
    asio::awaitable<void> setTargetsOnStrand(std::vector<Target> targets);

    std::shared_ptr<common::QuarnService> quarnService_;
    common::LanCredentialGate credentials_;
    AuthRecovered onAuthRecovered_;
    runtime::Strand strand_;
    runtime::SequenceChecker onStrand_;
    mutable std::mutex targetsMutex_;
    std::vector<Target> targets_;
};

}  // namespace quarn
