/*
 * Decides for each console whether its traffic may go over LAN HTTP or stays on WebRTC, and keeps
 * the status rows in step. New targets, network path changes, a poll timer, reconnects and HTTP
 * 401 replies lead to a per-console evaluation, which checks the credential, probes the candidates
 * in order and then promotes, keeps or demotes the console. The state lives on one strand, which
 * the public coroutines hop to; only the copy of the target list is guarded by a mutex. Since each
 * co_await lets other strand work run, state read before one is checked again after it.
 */
#include "lan/lan_transport_manager.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <exception>

#include "common/log/quarn_log.hpp"
#include "common/network/lan_address.hpp"
#include "common/service/quarn_service.hpp"
#include "platform/network/name_lookup.hpp"
#include "platform/network/path_monitor.hpp"
#include "runtime/continuation.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/run_on.hpp"
#include "runtime/sleep.hpp"

namespace quarn {

using common::LanCredentialGate;
using common::LanProbeOutcome;
using common::LANUserToken;
using common::LogTag;
using common::QuarnLog;
using State = LanTransportStatus::State;

namespace {

// Longest host name a lookup is asked for (the DNS limit).
constexpr std::size_t kMaxHostName = 253;

// The separator goes in only once the text is non-empty, so two parts "a" and "b" give "a, b" with
// ", ", a single part gives itself and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) {
            text += separator;
        }
        text += part;
    }
    return text;
}

// A candidate that is dialed as written is shown once; one whose host name was resolved is shown
// with an arrow to the URL really dialed.
std::string shown(const std::string& candidate, const std::string& dialURL) {
    return candidate == dialURL ? dialURL : candidate + " → " + dialURL;
}

}  // namespace

// The strand checker reads the member services_, since the parameter has been moved from by then.
// Members are initialized in the order the class declares them, so services_ must stay declared
// before onStrand_.
LanTransportManager::LanTransportManager(std::shared_ptr<common::QuarnService> quarnService,
                                         common::LanCredentialGate credentials, AuthRecovered onAuthRecovered,
                                         Services services)
    : quarnService_(std::move(quarnService)),
      credentials_(std::move(credentials)),
      onAuthRecovered_(std::move(onAuthRecovered)),
      services_(std::move(services)),
      onStrand_(runtime::SequenceChecker::onStrand(services_.strand)) {}

// Only the poll needs cancelling. It holds the manager weakly while it sleeps, whereas a running
// evaluation holds it strongly, so destruction cannot happen in the middle of evaluate().
LanTransportManager::~LanTransportManager() {
    pollTask_.cancel();
}

// Public members: their bodies run on the strand.

asio::awaitable<void> LanTransportManager::setTargets(std::vector<Target> targets) {
    // The list is taken by value and moved along, so it lives in the coroutine frames while the
    // call waits for its turn on the strand.
    co_await runtime::runOn(services_.strand, setTargetsOnStrand(std::move(targets)));
}

asio::awaitable<std::optional<std::string>> LanTransportManager::dialURL(
    std::string consoleId, std::vector<std::string> candidates) {
    co_return co_await runtime::runOn(services_.strand,
                                      dialURLOnStrand(std::move(consoleId), std::move(candidates)));
}

asio::awaitable<void> LanTransportManager::consoleReconnected(std::string consoleId) {
    co_await runtime::runOn(services_.strand, consoleReconnectedOnStrand(std::move(consoleId)));
}

asio::awaitable<void> LanTransportManager::handleUnauthorized(std::string consoleId) {
    co_await runtime::runOn(services_.strand, handleUnauthorizedOnStrand(std::move(consoleId)));
}

// Reads the mutex-guarded copy instead of targets_, so a caller needs neither the strand nor a
// co_await.
std::vector<LanTransportManager::Target> LanTransportManager::targets() const {
    std::lock_guard lock(targetsMutex_);
    return targetsCopy_;
}

// Targets and triggers.

asio::awaitable<void> LanTransportManager::setTargetsOnStrand(std::vector<Target> targets) {
    onStrand_.check();
    // Keyed by console id, the later of two with one id winning; the copy keeps the list's order.
    std::map<std::string, Target> keyed;
    std::vector<Target> ordered;
    // A repeated id overwrites its earlier entry in place: A1, B, A2 leaves the ordered list as
    // A2, B, and the map with A2 and B.
    for (auto& target : targets) {
        const auto same = std::find_if(ordered.begin(), ordered.end(), [&](const Target& other) {
            return other.consoleId == target.consoleId;
        });
        if (same != ordered.end()) {
            *same = target;
        } else {
            ordered.push_back(target);
        }
        // The id is copied out first because the target, which owns the string, is moved in the
        // next call.
        const std::string consoleId = target.consoleId;
        keyed.insert_or_assign(consoleId, std::move(target));
    }
    // Iterates over a copy, as demote() erases from activeConsoles_ and would invalidate the
    // iterator.
    const std::set<std::string> onLan = activeConsoles_;
    for (const auto& consoleId : onLan) {
        if (!keyed.contains(consoleId)) {
            demote(consoleId);
        }
    }
    targets_ = std::move(keyed);
    {
        // The lock covers just the swap of the copy; nothing is awaited or called out to while it
        // is held.
        std::lock_guard lock(targetsMutex_);
        targetsCopy_ = std::move(ordered);
    }
    startPathMonitor();
    if (targets_.empty()) {
        // The handle is reset as well as cancelled, so that a later non-empty list finds it empty
        // and starts a new poll.
        pollTask_.cancel();
        pollTask_ = {};
    } else if (!pollTask_) {
        startPoll();
    }
    // The poll sleeps before its first round, so a new list is evaluated here instead of one
    // interval later.
    reevaluateAll();
    co_return;
}

void LanTransportManager::reevaluateAll() {
    onStrand_.check();
    // Consoles on LAN are added to the targets so that one without a target is evaluated too, and
    // evaluate() then demotes it. The ids are gathered into a set of their own before any
    // scheduling.
    std::set<std::string> consoles = activeConsoles_;
    for (const auto& [consoleId, target] : targets_) {
        consoles.insert(consoleId);
    }
    for (const auto& consoleId : consoles) {
        scheduleEvaluation(consoleId);
    }
}

void LanTransportManager::scheduleEvaluation(const std::string& consoleId) {
    onStrand_.check();
    // At most one evaluation per console is in flight, and a trigger that comes during one is
    // dropped. A caller that needs a fresh run afterwards has to put the id in
    // reevaluateWhenDone_, as consoleReconnectedOnStrand() does.
    if (evaluations_.contains(consoleId)) {
        return;
    }
    // spawn() only queues the task, so its entry is stored before it can reach the strand.
    evaluations_[consoleId] = runtime::spawn(services_.strand, evaluationTask(weak_from_this(), consoleId));
}

// Takes a weak pointer so that a queued task does not keep the manager alive; the strong one is
// held only while evaluate() runs. An exception is kept aside until the bookkeeping is done and
// then rethrown.
asio::awaitable<void> LanTransportManager::evaluationTask(std::weak_ptr<LanTransportManager> weak,
                                                          std::string consoleId) {
    std::exception_ptr failure;
    if (const auto self = weak.lock()) {
        try {
            co_await self->evaluate(consoleId);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The entry goes however the evaluation ended, or the console would never be evaluated again.
    if (const auto self = weak.lock()) {
        self->evaluations_.erase(consoleId);
        // The entry has to be erased before this, as scheduleEvaluation() returns at once while
        // one exists. Erasing the mark first makes one reconnect cause one extra run, not an
        // endless chain.
        if (self->reevaluateWhenDone_.erase(consoleId) > 0) {
            self->scheduleEvaluation(consoleId);
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void LanTransportManager::startPathMonitor() {
    if (monitorStarted_) {
        return;
    }
    // Set before the monitor is looked at, so later target lists neither start it twice nor look
    // for it again.
    monitorStarted_ = true;
    if (!services_.pathMonitor) {
        return;
    }
    // The callback may not touch strand state itself, so it just spawns a task there. It captures
    // the manager weakly, so the monitor does not keep it alive.
    services_.pathMonitor->start(
        [weak = weak_from_this(), strand = services_.strand](const platform::NetworkPath&) {
            if (const auto self = weak.lock()) {
                runtime::spawn(strand, pathChangedTask(weak));
            }
        });
}

asio::awaitable<void> LanTransportManager::pathChangedTask(std::weak_ptr<LanTransportManager> weak) {
    if (const auto self = weak.lock()) {
        QuarnLog::info(LogTag::mainApp, "[LAN] Network path changed — re-evaluating all consoles");
        self->reevaluateAll();
    }
    co_return;
}

void LanTransportManager::startPoll() {
    // The task gets its own timer reference and a weak pointer, so it needs nothing from the
    // manager while it sleeps.
    pollTask_ = runtime::spawn(services_.strand, pollTask(weak_from_this(), services_.timers.ref()));
}

asio::awaitable<void> LanTransportManager::pollTask(std::weak_ptr<LanTransportManager> weak,
                                                    runtime::TimerRef timers) {
    for (;;) {
        auto state = runtime::taskStateOf(co_await asio::this_coro::executor);
        const auto [error] = co_await runtime::asyncSleep(timers, std::move(state), pollInterval,
                                                          asio::as_tuple(asio::use_awaitable));
        // Cancellation is asked for separately from the sleep's error, so a cancel that arrives
        // just as the timer fires still ends the loop before another round.
        const bool cancelled = co_await runtime::isCancelled();
        if (error || cancelled) {
            co_return;
        }
        // Locked only after the sleep and released at the end of each round; holding it across the
        // wait would keep the manager alive for as long as it polls.
        const auto self = weak.lock();
        if (!self) {
            co_return;
        }
        self->reevaluateAll();
    }
}

// Evaluation.

asio::awaitable<void> LanTransportManager::evaluate(std::string consoleId) {
    // Credential checks come before any probe, so a console without a usable credential costs no
    // network traffic. The branches that return early set the row themselves or leave it to
    // demote(); the others meet in the end step.
    onStrand_.check();
    const auto target = targets_.find(consoleId);
    if (target == targets_.end()) {
        demote(consoleId);
        co_return;
    }
    // Copied because a new target list may replace targets_ during the probes and leave the
    // iterator dangling.
    const std::vector<std::string> candidates = target->second.candidates;
    const auto token = currentCredential(consoleId);
    if (!token) {
        logInfo(consoleId, "[LAN] No LAN credential — staying on WebRTC");
        demote(consoleId);
        co_return;
    }
    const auto use = checkCredentialUse(*token, consoleId);
    if (use == LanCredentialGate::Use::blocked) {
        demote(consoleId);
        // Needed besides demote(), which does nothing, not even for the row, when the console was
        // not on LAN.
        setRowState(consoleId, webRTCRowState(consoleId));
        co_return;
    }
    setRowState(consoleId, State::probing);
    auto hit = co_await probeCandidates(consoleId, candidates);
    EndStep step = EndStep::run;
    if (hit) {
        step = co_await evaluateHit(consoleId, *token, use, std::move(*hit));
    } else {
        step = evaluateMiss(consoleId);
    }
    // Skip means the outcome was already dealt with, or a reconnect overtook this run, so neither
    // the row nor the log record may be touched here.
    if (step == EndStep::skip) {
        co_return;
    }
    // End step.
    const bool onLan = activeConsoles_.contains(consoleId);
    // Read after the awaits, so a promotion, a demotion or a reconnect that happened during the
    // probes is taken into account.
    const State rowState = onLan ? State::lanHTTP : webRTCRowState(consoleId);
    const auto logged = lastLoggedOnLan_.find(consoleId);
    // Logs the first result and then only changes: off, off, on, on writes two lines. Without
    // this, each poll round would repeat the state.
    if (logged == lastLoggedOnLan_.end() || logged->second != onLan) {
        lastLoggedOnLan_[consoleId] = onLan;
        if (onLan) {
            const auto url = enabledURL_.find(consoleId);
            logInfo(consoleId,
                    "[LAN] State: LAN · HTTP (" + (url != enabledURL_.end() ? url->second : "?") + ")");
        } else {
            const std::string label =
                rowState == State::wanWebRTC ? "WAN · WebRTC" : "OFFLINE · console not connected";
            logInfo(consoleId, "[LAN] State: " + label + " (" + joined(candidates, ", ") + ")");
        }
    }
    // Posted even when nothing changed, because the row was set to probing above and would
    // otherwise stay there.
    setRowState(consoleId, rowState);
}

// Promotes a console whose candidate answered, or leaves it as it is when it is already on LAN
// with the same URLs and credential. The reference parameters belong to evaluate(), which stays
// suspended and keeps them alive until this returns.
asio::awaitable<LanTransportManager::EndStep> LanTransportManager::evaluateHit(const std::string& consoleId,
                                                                               const LANUserToken& token,
                                                                               LanCredentialGate::Use use,
                                                                               Hit hit) {
    if (!targets_.contains(consoleId)) {
        demote(consoleId);
        co_return EndStep::skip;
    }
    // The credential is read again, since a 401 handled during the probes may have blocked it
    // after the first check.
    if (const auto again = currentCredential(consoleId); again && credentials_.isBlocked(*again, consoleId)) {
        demote(consoleId);
        setRowState(consoleId, webRTCRowState(consoleId));
        co_return EndStep::skip;
    }
    const bool onLan = activeConsoles_.contains(consoleId);
    const auto url = enabledURL_.find(consoleId);
    const auto dial = enabledDialURL_.find(consoleId);
    // Both URLs are compared: the candidate can stay the same while its host name now resolves to
    // another address, and that needs a new dial too.
    const bool urlChanged = url == enabledURL_.end() || url->second != hit.candidate ||
                            dial == enabledDialURL_.end() || dial->second != hit.dialURL;
    const bool reenable = onLan && credentials_.needsReenable(token, consoleId);
    if (onLan && !urlChanged && !reenable) {
        co_return EndStep::run;
    }

    // A console that has not reconnected yet has no entry and counts as 0, so the comparison below
    // works without one.
    const auto generationOf = [this](const std::string& id) {
        const auto found = reconnectGeneration_.find(id);
        return found == reconnectGeneration_.end() ? std::int64_t{0} : found->second;
    };
    // Taken right before the await. If it is 3 here and a reconnect makes it 4 while enableLan
    // runs, the enable belonged to the former connection and the result is discarded.
    const std::int64_t generation = generationOf(consoleId);
    std::optional<LANUserToken> enabledWith;
    std::string failure;
    try {
        enabledWith = co_await quarnService_->enableLan(consoleId, hit.dialURL);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Nothing was recorded yet, so the end step shows whichever state the console had before the
    // attempt, and a later trigger can try again.
    if (!enabledWith) {
        logWarn(consoleId, "[LAN] Probe passed but enable failed: " + failure);
        co_return EndStep::run;
    }
    if (generationOf(consoleId) != generation) {
        logInfo(consoleId, "[LAN] Console reconnected during enable — discarding this promotion, re-probing");
        co_return EndStep::skip;
    }
    if (!targets_.contains(consoleId)) {
        // Dropped by a new target list while LAN was being enabled: nothing may keep it on LAN untracked.
        co_await takeOffLanAfterEnable(consoleId);
        co_return EndStep::skip;
    }

    const std::string display = shown(hit.candidate, hit.dialURL);
    std::optional<std::string> old;
    // Copied before the entry is overwritten, as the log line at the end names both the old and
    // the new URL.
    if (const auto current = enabledDialURL_.find(consoleId); current != enabledDialURL_.end()) {
        old = current->second;
    }
    activeConsoles_.insert(consoleId);
    enabledURL_[consoleId] = hit.candidate;
    enabledDialURL_[consoleId] = hit.dialURL;
    // Records the credential that enableLan returned, not the token read before the probes, as the
    // two can differ if the credential changed in between.
    credentials_.didEnable(*enabledWith, consoleId);
    setRowCandidateURL(consoleId, display);

    if (reenable) {
        if (onAuthRecovered_) {
            onAuthRecovered_(consoleId);
        }
        // With a changed URL as well, control goes on to the re-dial line below, so one promotion
        // writes one line.
        if (!urlChanged) {
            logInfo(consoleId, "[LAN] LAN credential rotated — re-enabled LAN HTTP (" + display + ")");
            co_return EndStep::run;
        }
    } else if (use == LanCredentialGate::Use::changedSinceRejection && onAuthRecovered_) {
        onAuthRecovered_(consoleId);
    }
    logInfo(consoleId, old ? "[LAN] Re-dialed LAN HTTP: " + *old + " → " + display
                           : "[LAN] Promoted to LAN HTTP (" + display + ")");
    co_return EndStep::run;
}

// demote() would not do here: the new target list has already taken the console out of
// activeConsoles_, or it was never in it, and demote() returns at once in that case. The disable
// is awaited, so the evaluation ends only after it.
asio::awaitable<void> LanTransportManager::takeOffLanAfterEnable(std::string consoleId) {
    co_await quarnService_->disableLan(consoleId);
    credentials_.didDisable(consoleId);
    setRowState(consoleId, webRTCRowState(consoleId));
}

// A failed probe round does not always end LAN use. A console that is not on LAN has nothing to
// undo, and the end step then shows its WebRTC state.
LanTransportManager::EndStep LanTransportManager::evaluateMiss(const std::string& consoleId) {
    if (!activeConsoles_.contains(consoleId)) {
        return EndStep::run;
    }
    const auto recorded = lastProbeOnlyTimeouts_.find(consoleId);
    // A missing record counts as timeouts only. Timeouts can come from a link busy with a
    // download, so recent bytes outweigh them; any other probe outcome demotes however much was
    // downloaded.
    const bool onlyTimeouts = recorded == lastProbeOnlyTimeouts_.end() || recorded->second;
    if (onlyTimeouts && quarnService_->hadDownloadBytes(consoleId, downloadWindow)) {
        logInfo(consoleId, "[LAN] Probes timed out but download bytes flowed within " +
                               std::to_string(downloadWindow.count()) + " s — keeping LAN HTTP");
        return EndStep::run;
    }
    logInfo(consoleId, "[LAN] All candidates failed — demoting to WebRTC");
    demote(consoleId);
    return EndStep::run;
}

// The local state changes at once, while the call to the console runs in a task of its own, so
// callers need not be coroutines. For a console that is not on LAN this does nothing and the
// completion is not called, which makes repeated calls harmless.
void LanTransportManager::demote(const std::string& consoleId, std::function<void()> completion) {
    onStrand_.check();
    if (!activeConsoles_.contains(consoleId)) {
        return;
    }
    activeConsoles_.erase(consoleId);
    enabledURL_.erase(consoleId);
    enabledDialURL_.erase(consoleId);
    credentials_.didDisable(consoleId);
    setRowState(consoleId, webRTCRowState(consoleId));
    // The task holds the service, not the manager, so the disable still goes through if the
    // manager is destroyed meanwhile.
    runtime::spawn(services_.strand, disableTask(quarnService_, consoleId, std::move(completion)));
}

asio::awaitable<void> LanTransportManager::disableTask(std::shared_ptr<common::QuarnService> service,
                                                       std::string consoleId,
                                                       std::function<void()> completion) {
    co_await service->disableLan(consoleId);
    // Runs only after disableLan has returned; if that throws, the completion is skipped.
    if (completion) {
        completion();
    }
}

// Passes on the gate's verdict and logs the two cases in which a rejected credential is tried
// again. Evaluation and dialing both come through here.
LanCredentialGate::Use LanTransportManager::checkCredentialUse(const LANUserToken& credential,
                                                               const std::string& consoleId) {
    const auto use = credentials_.use(credential, consoleId);
    if (use == LanCredentialGate::Use::changedSinceRejection) {
        logInfo(consoleId,
                "[LAN] LAN credential changed since the console rejected it — LAN HTTP allowed again");
    } else if (use == LanCredentialGate::Use::cooldownOver) {
        logInfo(consoleId, "[LAN] Retrying the LAN credential the console rejected " +
                               std::to_string(LanCredentialGate::cooldown.count()) + " min ago");
    }
    return use;
}

// No provider installed is treated like having no credential, which keeps the console on WebRTC.
std::optional<LANUserToken> LanTransportManager::currentCredential(const std::string& consoleId) const {
    const auto& provider = quarnService_->lanCredentialProvider;
    return provider ? provider(consoleId) : std::nullopt;
}

State LanTransportManager::webRTCRowState(const std::string& consoleId) const {
    return quarnService_->connectedConsoles().contains(consoleId) ? State::wanWebRTC : State::connectFailed;
}

// The client's hooks.

asio::awaitable<std::optional<std::string>> LanTransportManager::dialURLOnStrand(
    std::string consoleId, std::vector<std::string> candidates) {
    // An empty result tells the caller to dial WebRTC only. This does not mark the console as on
    // LAN; that happens in consoleReconnectedOnStrand() once the connection reports its dial URL.
    onStrand_.check();
    try {
        const auto token = currentCredential(consoleId);
        if (!token) {
            co_return std::nullopt;
        }
        if (checkCredentialUse(*token, consoleId) == LanCredentialGate::Use::blocked) {
            logInfo(
                consoleId,
                "[LAN] Dial probe skipped: the console rejected this LAN credential — dialing WebRTC only");
            co_return std::nullopt;
        }
        auto hit = co_await probeCandidates(consoleId, std::move(candidates));
        if (!hit) {
            logInfo(consoleId, "[LAN] Dial probe: no candidate answered — dialing WebRTC only");
            co_return std::nullopt;
        }
        if (const auto again = currentCredential(consoleId);
            again && credentials_.isBlocked(*again, consoleId)) {
            co_return std::nullopt;
        }
        // Kept so that consoleReconnectedOnStrand() can find the candidate behind a dial URL,
        // which may hold just the resolved address.
        lastDial_[consoleId] = *hit;
        logInfo(consoleId,
                "[LAN] Dial probe passed (" + hit->candidate + ") — dialing with LAN HTTP " + hit->dialURL);
        co_return hit->dialURL;
    } catch (const runtime::CancellationError&) {
    }
    // Reached only after a cancellation, which is thus answered like a failed probe; other
    // exceptions go on to the caller.
    co_return std::nullopt;
}

asio::awaitable<void> LanTransportManager::consoleReconnectedOnStrand(std::string consoleId) {
    onStrand_.check();
    // Comes before everything else, so that an enable in flight sees the change whichever branch
    // is taken below.
    ++reconnectGeneration_[consoleId];
    const auto dial = quarnService_->currentLanDialURL(consoleId);
    if (dial) {
        const auto last = lastDial_.find(consoleId);
        // The remembered candidate counts only if it led to this very dial URL; otherwise the dial
        // URL stands in for it, so a stale dial is not shown as the source.
        const std::string candidate =
            last != lastDial_.end() && last->second.dialURL == *dial ? last->second.candidate : *dial;
        activeConsoles_.insert(consoleId);
        enabledURL_[consoleId] = candidate;
        enabledDialURL_[consoleId] = *dial;
        // The former enable is withdrawn first, so with no credential at hand none stays recorded
        // for the new connection.
        credentials_.didDisable(consoleId);
        if (const auto credential = currentCredential(consoleId)) {
            credentials_.didEnable(*credential, consoleId);
        }
        // The line below already tells the state, so the end step of the next evaluation does not
        // log it again.
        lastLoggedOnLan_[consoleId] = true;
        const std::string display = shown(candidate, *dial);
        logInfo(consoleId, "[LAN] State: LAN · HTTP (" + display + ") — dialed with LAN HTTP");
        setRowCandidateURL(consoleId, display);
        setRowState(consoleId, State::lanHTTP);
        co_return;
    }
    if (!targets_.contains(consoleId)) {
        co_return;
    }
    // erase() returns the number of entries removed, so this clears the state and tells whether
    // there was any in one step.
    const bool wasOnLan = activeConsoles_.erase(consoleId) > 0;
    enabledURL_.erase(consoleId);
    enabledDialURL_.erase(consoleId);
    credentials_.didDisable(consoleId);
    logInfo(consoleId, std::string("[LAN] SDK console reconnected (WebRTC-only)") +
                           (wasOnLan ? " — LAN HTTP state reset" : "") + " — re-probing");
    if (wasOnLan) {
        // Forgetting the last logged state makes the next end step write a line, even if the
        // console is back on LAN by then.
        lastLoggedOnLan_.erase(consoleId);
        setRowState(consoleId, webRTCRowState(consoleId));
    }
    // scheduleEvaluation() would drop this trigger while an evaluation runs, and that run may rest
    // on the former connection; the mark makes evaluationTask() start another when it ends.
    if (evaluations_.contains(consoleId)) {
        reevaluateWhenDone_.insert(consoleId);
    } else {
        scheduleEvaluation(consoleId);
    }
}

asio::awaitable<void> LanTransportManager::handleUnauthorizedOnStrand(std::string consoleId) {
    onStrand_.check();
    // Several requests can fail with 401 together. The first rejection demotes the console, and
    // the later ones end here.
    if (!activeConsoles_.contains(consoleId)) {
        co_return;
    }
    const auto current = currentCredential(consoleId);
    switch (credentials_.authRejected(consoleId, current)) {
        case LanCredentialGate::AuthRejection::noAction:
            break;
        case LanCredentialGate::AuthRejection::newerCredential:
            logInfo(consoleId,
                    "[LAN] HTTP 401 on LAN — the keychain has a newer LAN credential, re-enabling");
            // The console stays marked as on LAN; the evaluation reads the newer credential and
            // enables LAN again if the gate asks for it.
            scheduleEvaluation(consoleId);
            break;
        case LanCredentialGate::AuthRejection::rejected:
            logWarn(consoleId,
                    "[LAN] HTTP 401 on LAN — the console rejected the LAN credential; demoting to WebRTC "
                    "until OVX "
                    "delivers a new one (retry in " +
                        std::to_string(LanCredentialGate::cooldown.count()) + " min)");
            // Set before demoting because the warning above already reports the change; the next
            // end step then stays quiet while the console is off LAN.
            lastLoggedOnLan_[consoleId] = false;
            // The callback is captured by value, as the disable task may outlive the manager. It
            // is called only after LAN has been disabled.
            demote(consoleId, [callback = onAuthRecovered_, consoleId] {
                if (callback) {
                    callback(consoleId);
                }
            });
            break;
    }
    co_return;
}

// Probing.

asio::awaitable<std::optional<LanTransportManager::Hit>> LanTransportManager::probeCandidates(
    std::string consoleId, std::vector<std::string> candidates) {
    // No candidates counts as timeouts only, so evaluateMiss() still keeps a console on LAN while
    // its downloads flow.
    if (candidates.empty()) {
        lastProbeOnlyTimeouts_[consoleId] = true;
        co_return std::nullopt;
    }
    bool onlyTimeouts = true;
    for (const auto& candidate : candidates) {
        const bool cancelled = co_await runtime::isCancelled();
        // Returns without touching lastProbeOnlyTimeouts_, since a round cut short says nothing
        // about the candidates not yet tried.
        if (cancelled) {
            co_return std::nullopt;
        }
        const auto dialURL = co_await resolveToIPBaseURL(candidate, consoleId);
        // A candidate that cannot be resolved was not probed, so it leaves onlyTimeouts as it is.
        if (!dialURL) {
            continue;
        }
        const std::uint8_t outcome = co_await probe(*dialURL, consoleId);
        if (outcome == LanProbeOutcome::answered) {
            lastProbeOnlyTimeouts_[consoleId] = onlyTimeouts;
            co_return Hit{candidate, *dialURL};
        }
        // One outcome other than unanswered is enough: unanswered twice records true, unanswered
        // plus a refusal of any kind records false.
        if (outcome != LanProbeOutcome::unanswered) {
            onlyTimeouts = false;
        }
    }
    lastProbeOnlyTimeouts_[consoleId] = onlyTimeouts;
    co_return std::nullopt;
}

// Makes at most two attempts. Only silence is retried; an answer or any other outcome is returned
// from the first.
asio::awaitable<std::uint8_t> LanTransportManager::probe(std::string dialURL, std::string consoleId) {
    const std::uint8_t first = co_await quarnService_->probe(consoleId, dialURL);
    if (first != LanProbeOutcome::unanswered) {
        co_return first;
    }
    logInfo(consoleId, "[LAN] Probe " + dialURL + " unanswered (attempt 1/2) — retrying");
    // A cancelled task still makes the second attempt: the wait ends early, and the probe is shielded from
    // the task's cancellation, which is sticky and would end it at once.
    auto state = runtime::taskStateOf(co_await asio::this_coro::executor);
    co_await runtime::asyncSleep(services_.timers.ref(), std::move(state), probeRetryDelay,
                                 asio::as_tuple(asio::use_awaitable));
    co_return co_await runtime::shielded(quarnService_->probe(consoleId, dialURL));
}

// Turns a candidate into a base URL whose host is a private IPv4 address, or returns nothing so
// that probeCandidates() moves on. Both literals and lookup answers have to pass the private
// address check.
asio::awaitable<std::optional<std::string>> LanTransportManager::resolveToIPBaseURL(std::string candidate,
                                                                                    std::string consoleId) {
    const auto parsed = boost::urls::parse_uri_reference(candidate);
    std::string host;
    bool usable = parsed.has_value() && parsed->has_authority();
    if (usable) {
        const auto type = parsed->host_type();
        host = parsed->host();
        // The host is percent-decoded, so it can contain a NUL, at which c_str() would end:
        // "a%00b" would be read as "a". A name of 253 characters passes, one of 254 does not.
        usable = !host.empty() && host.size() <= kMaxHostName && type != boost::urls::host_type::ipv6 &&
                 type != boost::urls::host_type::ipvfuture && host.find('\0') == std::string::npos;
    }
    if (!usable) {
        logWarn(consoleId, "[LAN] Unusable candidate base URL: " + candidate);
        co_return std::nullopt;
    }
    std::array<unsigned char, 4> literal{};
    // inet_pton accepts only a complete dotted IPv4 address, so a host name fails here and goes on
    // to the lookup. A private literal returns the candidate unchanged, with its scheme, port and
    // path.
    if (inet_pton(AF_INET, host.c_str(), literal.data()) == 1) {
        if (common::LanAddress::isPrivateIPv4(host)) {
            co_return candidate;
        }
        logInfo(consoleId, "[LAN] Candidate " + host + " is not a private address — skipping");
        co_return std::nullopt;
    }
    // Starts out as a failed answer, which is what remains when no lookup service is set.
    platform::IPv4LookupResult answer{std::nullopt, "no name lookup"};
    if (services_.nameLookup) {
        // A lookup dropped before it answered is treated as no answer, so one lost callback skips
        // this candidate instead of ending the whole evaluation.
        try {
            answer = co_await services_.nameLookup->firstIPv4Address(host);
        } catch (const runtime::ContinuationDroppedError& error) {
            answer = platform::IPv4LookupResult{std::nullopt, error.what()};
        }
    }
    if (!answer.address) {
        logInfo(consoleId,
                "[LAN] DNS " + host + " → no answer (" + answer.reason + ") — skipping this candidate");
        co_return std::nullopt;
    }
    if (!common::LanAddress::isPrivateIPv4(*answer.address)) {
        logInfo(consoleId, "[LAN] DNS " + host + " → " + *answer.address +
                               " is not a private address — skipping this candidate");
        co_return std::nullopt;
    }
    QuarnLog::debug(LogTag::mainApp, "[LAN] DNS " + host + " → " + *answer.address, consoleId);
    co_return "https://" + *answer.address;
}

// Rows and lines.

void LanTransportManager::setRowState(const std::string& consoleId, State state) {
    // Captures the status object by reference and not the manager, so a queued update may run
    // after the manager is gone, but the status object must outlive the work queued on the main
    // loop.
    services_.mainLoop.post(
        [&status = services_.status, consoleId, state] { status.setRowState(consoleId, state); });
}

void LanTransportManager::setRowCandidateURL(const std::string& consoleId, std::string candidateURL) {
    // The lambda is mutable because it moves its captured string out when it runs.
    services_.mainLoop.post(
        [&status = services_.status, consoleId, candidateURL = std::move(candidateURL)]() mutable {
            status.setRowCandidateURL(consoleId, std::move(candidateURL));
        });
}

void LanTransportManager::logInfo(const std::string& consoleId, const std::string& text) const {
    QuarnLog::info(LogTag::mainApp, text, consoleId);
}

void LanTransportManager::logWarn(const std::string& consoleId, const std::string& text) const {
    QuarnLog::warn(LogTag::mainApp, text, consoleId);
}

}  // namespace quarn
