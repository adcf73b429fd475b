#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/network/lan_credential_gate.hpp"
#include "lan/lan_transport_status.hpp"
#include "runtime/asio.hpp"
#include "runtime/pool.hpp"
#include "runtime/sequence_checker.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::common {
class QuarnService;
}
namespace quarn::platform {
class NameLookup;
class PathMonitor;
}  // namespace quarn::platform
namespace quarn::runtime {
class MainLoop;
}

namespace quarn {

// Chooses, per console, between LAN HTTP at a private IPv4 address and the remote transport (WebRTC) for the
// console client, and keeps each console's transport row.
//
// A serialised object bound to its own strand: every field is touched only there, and the public members
// run their whole body there as child tasks (runtime::runOn), so callers on any executor await them and
// resume on their own executor; a caller's cancellation reaches the body. Owned by a shared_ptr: the tasks
// it starts (evaluations, the poll, LAN disabling, path-change handling) hold it weakly between steps.
//
// What starts an evaluation of a console: a new target list, every network path change, the poll every
// 30 s (a quiet sleep on the TimerService, so it also runs while a modal alert holds the main loop), and the
// console client's notices (reconnect, HTTP 401 on LAN). At most one evaluation runs per console; a trigger
// for a console whose evaluation runs is dropped, except a reconnect over the remote transport, which runs
// one more afterwards. An evaluation probes the candidates in order (each turned into a URL with a private
// IPv4 address, by inet_pton for a literal or by the name lookup), enables LAN HTTP at the first that
// answers, keeps or drops LAN when none answers, logs the console's state line when its on-LAN value
// changed and writes its row at every end.
//
// The LAN credential never reaches an address the manager did not see answer as the console: an address is
// used only after a probe answered 0, and the client's probe is an unauthenticated HTTPS request verified
// against the console's certificate name. Rows change through main-loop jobs posted straight from the
// strand, one per change, in the order made. Every log line begins "[LAN] ".
class LanTransportManager : public std::enable_shared_from_this<LanTransportManager> {
  public:
    struct Target {
        std::string consoleId;
        std::vector<std::string> candidates;

        bool operator==(const Target&) const = default;
    };
    using AuthRecovered = std::function<void(const std::string& consoleId)>;

    // What the manager runs on. `status` receives the row changes on `mainLoop`.
    struct Services {
        runtime::Strand strand;
        runtime::MainLoop& mainLoop;
        runtime::TimerService& timers;
        std::shared_ptr<platform::PathMonitor> pathMonitor;
        std::shared_ptr<platform::NameLookup> nameLookup;
        LanTransportStatus& status;
    };

    static constexpr std::chrono::seconds pollInterval{30};
    static constexpr std::chrono::milliseconds probeRetryDelay{500};
    static constexpr std::chrono::seconds downloadWindow{30};

    // Starts nothing: the path monitor and the poll start with the first target list.
    LanTransportManager(std::shared_ptr<common::QuarnService> quarnService,
                        common::LanCredentialGate credentials, AuthRecovered onAuthRecovered,
                        Services services);
    ~LanTransportManager();

    // Replaces the targets (the later of two with the same console id wins): consoles on LAN that are no
    // longer listed are taken off LAN without a line; the path monitor starts (once); the poll stops when
    // the list is empty and starts when it is not and none runs; then every target and console on LAN is
    // evaluated.
    asio::awaitable<void> setTargets(std::vector<Target> targets);

    // The console client's dial hook: the dial URL of the first candidate that answers a probe, or none to
    // dial over the remote transport only (no credential, a blocked credential, no answer). Never throws;
    // changes neither the consoles on LAN nor the rows.
    asio::awaitable<std::optional<std::string>> dialURL(std::string consoleId,
                                                        std::vector<std::string> candidates);
    // The client reconnected: adopts its LAN dial URL, or else (remote only) resets a target's LAN state
    // and evaluates it again. Never throws.
    asio::awaitable<void> consoleReconnected(std::string consoleId);
    // HTTP 401 over LAN for a console on LAN: re-enables with a newer credential, or takes the console off
    // LAN until the gate allows its credential again and then calls onAuthRecovered. Never throws.
    asio::awaitable<void> handleUnauthorized(std::string consoleId);

    // The consoles the manager watches, in the order of the last list; safe from any thread.
    std::vector<Target> targets() const;

  private:
    struct Hit {
        std::string candidate;
        std::string dialURL;
    };
    enum class EndStep { run, skip };

    // Bodies on the strand.
    asio::awaitable<void> setTargetsOnStrand(std::vector<Target> targets);
    asio::awaitable<std::optional<std::string>> dialURLOnStrand(std::string consoleId,
                                                                std::vector<std::string> candidates);
    asio::awaitable<void> consoleReconnectedOnStrand(std::string consoleId);
    asio::awaitable<void> handleUnauthorizedOnStrand(std::string consoleId);

    void reevaluateAll();
    void scheduleEvaluation(const std::string& consoleId);
    static asio::awaitable<void> evaluationTask(std::weak_ptr<LanTransportManager> weak,
                                                std::string consoleId);
    asio::awaitable<void> evaluate(std::string consoleId);
    asio::awaitable<EndStep> evaluateHit(const std::string& consoleId, const common::LANUserToken& token,
                                         common::LanCredentialGate::Use use, Hit hit);
    EndStep evaluateMiss(const std::string& consoleId);
    asio::awaitable<void> takeOffLanAfterEnable(std::string consoleId);
    void demote(const std::string& consoleId, std::function<void()> completion = {});
    common::LanCredentialGate::Use checkCredentialUse(const common::LANUserToken& credential,
                                                      const std::string& consoleId);
    std::optional<common::LANUserToken> currentCredential(const std::string& consoleId) const;
    LanTransportStatus::State webRTCRowState(const std::string& consoleId) const;

    void startPathMonitor();
    void startPoll();
    static asio::awaitable<void> pollTask(std::weak_ptr<LanTransportManager> weak, runtime::TimerRef timers);
    static asio::awaitable<void> pathChangedTask(std::weak_ptr<LanTransportManager> weak);
    static asio::awaitable<void> disableTask(std::shared_ptr<common::QuarnService> service,
                                             std::string consoleId, std::function<void()> completion);

    // Probing.
    asio::awaitable<std::optional<Hit>> probeCandidates(std::string consoleId,
                                                        std::vector<std::string> candidates);
    asio::awaitable<std::uint8_t> probe(std::string dialURL, std::string consoleId);
    asio::awaitable<std::optional<std::string>> resolveToIPBaseURL(std::string candidate,
                                                                   std::string consoleId);

    // Row changes, each a main-loop job of its own.
    void setRowState(const std::string& consoleId, LanTransportStatus::State state);
    void setRowCandidateURL(const std::string& consoleId, std::string candidateURL);

    void logInfo(const std::string& consoleId, const std::string& text) const;
    void logWarn(const std::string& consoleId, const std::string& text) const;

    const std::shared_ptr<common::QuarnService> quarnService_;
    common::LanCredentialGate credentials_;
    const AuthRecovered onAuthRecovered_;
    Services services_;
    runtime::SequenceChecker onStrand_;

    std::map<std::string, Target> targets_;
    mutable std::mutex targetsMutex_;  // guards targetsCopy_, the copy targets() reads from other threads
    std::vector<Target> targetsCopy_;
    std::set<std::string> activeConsoles_;
    std::map<std::string, std::string> enabledURL_;
    std::map<std::string, std::string> enabledDialURL_;
    std::map<std::string, std::int64_t> reconnectGeneration_;
    std::set<std::string> reevaluateWhenDone_;
    std::map<std::string, Hit> lastDial_;
    std::map<std::string, runtime::TaskHandle> evaluations_;
    bool monitorStarted_ = false;
    runtime::TaskHandle pollTask_;
    std::map<std::string, bool> lastLoggedOnLan_;
    std::map<std::string, bool> lastProbeOnlyTimeouts_;
};

}  // namespace quarn
