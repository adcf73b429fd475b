/*
 * Keeps the table of connected consoles and carries each request from the caller to an HTTP
 * answer. connect() picks a route, opens the session and event channel on the pool, and only then
 * puts the session in the table; from there send() looks it up, spawns perform(), and perform()
 * goes through exchangeOn(), the one place that opens connections, enforces limits and repeats a
 * request. The table, the shutdown flag and the count of running connects share one mutex, which
 * is released before sessions are closed or hooks called. Work that outlasts a lock compares
 * session pointers again, since a console may have been reconnected meanwhile.
 */
#include "common/console_client/console_client_core.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "common/console_client/console_event_channel.hpp"
#include "common/console_client/console_session.hpp"
#include "common/console_client/console_tls.hpp"
#include "common/console_client/https_connection.hpp"
#include "common/console_client/transfer_files.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "platform/foundation/environment.hpp"
#include "runtime/run_on.hpp"

namespace quarn::common {
namespace {

// A member of a JSON object body that is a text, or none.
std::optional<std::string> jsonText(std::string_view body, const char* name) {
    // The last argument turns parse exceptions off, so a body that is not JSON (an HTML error
    // page, an empty body) comes back as discarded and ends as nullopt. Callers can therefore pass
    // the body of an answer without checking it first.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    const auto member = json.find(name);
    if (member == json.end() || !member->is_string()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

// An HTTP error is still a response here, not an exception: a 404 gives success false and
// errorCode 404. The status is stored for successes too, so errorCode is not zero after a 200;
// test success instead.
SDKHTTPResponse toResponse(HttpAnswer answer, std::string taskId) {
    SDKHTTPResponse response;
    response.success = answer.isSuccess();
    response.errorCode = answer.status;
    response.data = std::move(answer.body);
    response.headers = std::move(answer.headers);
    response.rawData = std::move(answer.bytes);
    response.taskId = std::move(taskId);
    return response;
}

// The key of a route's kept connections: where they lead and how the peer was verified, never a credential.
std::string routeKeyOf(const ConsoleRoute& route) {
    // The suffix keeps two kinds of connection to the same base apart. Without it, one opened with
    // no check of the console's name could be picked up by a route that demands that check.
    return route.base.text() + (route.certificateNamesConsole ? " (names the console)" : "");
}

// Whether two routes reach the console the same way, with the same token and LAN credential.
bool isSameRoute(const ConsoleRoute& a, const ConsoleRoute& b) {
    return routeKeyOf(a) == routeKeyOf(b) && a.token == b.token && a.lanCredential == b.lanCredential;
}

// Both settings are raised to at least 1. The clamp has to come before the cast: a setting of -1
// becomes 1, whereas casting it first would give an enormous unsigned limit.
ConnectionPoolLimits poolLimits(const platform::Settings& settings) {
    ConnectionPoolLimits limits;
    limits.maxConnectionsPerConsole =
        static_cast<std::size_t>(std::max(1, settings.maxConnectionsPerConsole));
    limits.idleLimit = std::chrono::seconds(std::max(1, settings.pooledConnectionIdleSeconds));
    return limits;
}

// Counts a connect() in progress for getConnectionState while it lives.
class ConnectingMark {
  public:
    // The mutex and the map are held by reference and must outlive the mark. The constructor and
    // the destructor both lock the mutex, so a mark must not be created or destroyed by code that
    // holds it already.
    ConnectingMark(std::mutex& mutex, std::map<std::string, int>& connecting, std::string consoleId)
        : mutex_(mutex), connecting_(connecting), consoleId_(std::move(consoleId)) {
        std::lock_guard lock(mutex_);
        ++connecting_[consoleId_];
    }
    ~ConnectingMark() {
        std::lock_guard lock(mutex_);
        // A count, not a flag, because two connects to one console may overlap: the first to
        // finish takes the count from 2 to 1 and the console still shows as connecting; the second
        // takes it to 0 and removes the entry. The entry must go, since connectionState() only
        // tests whether the key exists.
        if (--connecting_[consoleId_] <= 0) {
            connecting_.erase(consoleId_);
        }
    }
    ConnectingMark(const ConnectingMark&) = delete;
    ConnectingMark& operator=(const ConnectingMark&) = delete;

  private:
    std::mutex& mutex_;
    std::map<std::string, int>& connecting_;
    std::string consoleId_;
};

}  // namespace

// The relay URL is stored as it is and parsed only when a remote route is built, so an unusable
// setting does not stop construction; it surfaces as a transport error from remoteRoute().
ConsoleClientCore::ConsoleClientCore(const platform::Environment& environment, ConsoleClientOptions options)
    : pool_(environment.pool),
      timers_(environment.timers),
      options_(options),
      relayUrl_(environment.settings.remoteRelayUrl),
      tls_(std::make_shared<ConsoleTls>(environment.settings.consoleCaFile)),
      transferArea_(environment),
      connections_(std::make_unique<ConsoleConnectionPool>(timers_, poolLimits(environment.settings))) {
    limits_.maxAnswerBytes = options.maxAnswerBytes;
}

ConsoleClientCore::~ConsoleClientCore() = default;

// Sets the flag and empties the table in one locked step, so a connect() still in progress either
// has its session in the swapped-out table or finds the flag at its second check and gives up. The
// sessions are closed after the lock is released, because closing stops channels and cancels
// requests.
void ConsoleClientCore::shutdown() {
    std::map<std::string, std::shared_ptr<ConsoleSession>> dropped;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        dropped.swap(sessions_);
    }
    for (const auto& [consoleId, session] : dropped) {
        close(session, "the client is shutting down");
    }
    connections_->retireAll();
}

// Returns a shared pointer, so the session stays usable after the lock is gone even if it is
// dropped from the table. Callers that wait in between must call this again and compare pointers
// to learn whether the session is still the current one.
std::shared_ptr<ConsoleSession> ConsoleClientCore::findSession(const std::string& consoleId) const {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(consoleId);
    return found != sessions_.end() ? found->second : nullptr;
}

// For operations that make no sense without a session: throws notConnected where findSession()
// gives null.
std::shared_ptr<ConsoleSession> ConsoleClientCore::requireSession(const std::string& consoleId) const {
    auto session = findSession(consoleId);
    if (!session) {
        throw SDKError(SDKErrorCode::notConnected,
                       "Console " + LogText::consoleId(consoleId) + " is not connected.");
    }
    return session;
}

std::string ConsoleClientCore::newTaskId() {
    // The atomic counter keeps generated ids distinct across threads within this client. They
    // share the per-session tracking with operation ids supplied by callers, which are used
    // unchanged.
    return "t-" + std::to_string(nextTaskId_.fetch_add(1));
}

// Routes.

namespace {

// Routes are built by this function rather than by braced initialisers inside the coroutines: g++ 12
// mishandles the temporaries of a braced initialiser in a coroutine frame.
ConsoleRoute makeRoute(const std::string& consoleId, HttpsUrl base, std::string token,
                       std::optional<LANUserToken> lanCredential, bool certificateNamesConsole) {
    ConsoleRoute route;
    route.consoleId = consoleId;
    route.base = std::move(base);
    route.token = std::move(token);
    route.lanCredential = std::move(lanCredential);
    route.certificateNamesConsole = certificateNamesConsole;
    return route;
}

}  // namespace

// Builds the relay route by appending the console to the path of the configured URL: a base path
// of "/relay" and the console "c1" give "/relay/consoles/c1". The id is percent-encoded because it
// becomes part of a path. No LAN credential goes along, and the certificate is not expected to
// name the console, since the peer is the relay.
ConsoleRoute ConsoleClientCore::remoteRoute(const std::string& consoleId, const std::string& token) const {
    auto base = HttpsUrl::parse(relayUrl_);
    if (!base) {
        throw SDKError(SDKErrorCode::transport, "The remote relay URL setting is not a usable https URL.");
    }
    base->basePath += "/consoles/" + percentEncode(consoleId);
    return ConsoleRoute{consoleId, std::move(*base), token, std::nullopt, false};
}

// Prefers the LAN and falls back to the relay. Three cases lead to the relay: no dial URL
// (silently), a URL that does not parse, and a missing LAN credential (both with a warning). It
// only chooses; nothing is contacted here apart from what the URL provider does itself.
asio::awaitable<ConsoleRoute> ConsoleClientCore::chooseRoute(std::string consoleId, std::string token) {
    QuarnService::LanDialURLProvider dial;
    QuarnService::LanCredentialProvider credentials;
    // The providers are copied out and the owner is released before the wait below, so a slow URL
    // provider does not keep the client alive. With the owner gone both stay empty and the relay
    // is chosen.
    if (const auto owner = owner_.lock()) {
        dial = owner->lanDialURLProvider;
        credentials = owner->lanCredentialProvider;
    }
    std::optional<std::string> dialURL;
    if (dial) {
        dialURL = co_await dial(consoleId);
    }
    if (dialURL) {
        auto base = HttpsUrl::parse(*dialURL);
        auto credential = credentials ? credentials(consoleId) : std::nullopt;
        if (base && credential) {
            // The token is moved only on this path, which returns at once, so the relay fallback
            // below still has it intact.
            co_return makeRoute(consoleId, std::move(*base), std::move(token), std::move(credential), true);
        }
        QuarnLog::warn(
            LogTag::mainApp,
            base ? "LAN dial skipped: no LAN credential — using the remote relay"
                 : "LAN dial skipped: the dial URL is not a usable https URL — using the remote relay",
            consoleId);
    }
    co_return remoteRoute(consoleId, token);
}

// Gives the event channel a fresh route for each attempt, so a LAN address that appeared or
// vanished since the connect is taken into account. It yields nothing when the core or session is
// gone or when another session has taken the console's place, so an outdated channel gets no
// route.
asio::awaitable<std::optional<ConsoleRoute>> ConsoleClientCore::redial(
    std::weak_ptr<ConsoleClientCore> weakCore, std::weak_ptr<ConsoleSession> weakSession) {
    const auto core = weakCore.lock();
    const auto session = weakSession.lock();
    if (!core || !session || core->findSession(session->consoleId()) != session) {
        co_return std::nullopt;
    }
    co_return co_await core->chooseRoute(session->consoleId(), session->token());
}

// Connecting.

asio::awaitable<void> ConsoleClientCore::connect(std::string consoleId, std::string token) {
    // An empty id has to be refused here because disconnect() reads it as "every console".
    if (consoleId.empty()) {
        throw SDKError(SDKErrorCode::invalidArgument, "A console id is empty.");
    }
    {
        std::lock_guard lock(mutex_);
        // Checked here to fail early and again before the session is stored, since shutdown() can
        // run during the waits in between.
        if (shutDown_) {
            throw SDKError(SDKErrorCode::notConnected, "The console client has shut down.");
        }
    }
    const ConnectingMark mark(mutex_, connecting_, consoleId);
    const QuarnLog::ConsoleLogger log(consoleId);
    // A new session starts on new connections: the console may have gone and come back, or the token changed.
    connections_->retire(consoleId);

    auto route = co_await chooseRoute(consoleId, std::move(token));
    // The session gets a copy of the route, because the original is moved into openConsole()
    // below. This first route is provisional: if the LAN fails, the one that worked replaces it.
    auto session = std::make_shared<ConsoleSession>(consoleId, route);
    const auto channel = makeChannel(session);
    // Must precede the opening task, which reaches the channel through the session.
    session->setChannel(channel);
    auto opening =
        runtime::spawn(pool_.executor(), openConsole(shared_from_this(), session, std::move(route)));
    std::optional<ConsoleRoute> used;
    try {
        used = co_await runtime::join(std::move(opening));
    } catch (...) {
        // A failed attempt leaves the table alone, so an earlier session of this console stays
        // registered. Only the new channel needs stopping.
        channel->stop();
        throw;
    }
    session->setRoute(std::move(*used));

    std::shared_ptr<ConsoleSession> replaced;
    bool closed = false;
    {
        std::lock_guard lock(mutex_);
        // The flag and the table are examined under the same lock, so no session can slip in after
        // shutdown() has emptied the table. The channel is stopped outside the lock.
        if (shutDown_) {
            closed = true;
        } else {
            // The new session takes the old one's place in one step. From here on the old
            // channel's callbacks find that their session is no longer current and do nothing, so
            // closing it below does not report the console as offline.
            replaced = std::exchange(sessions_[consoleId], session);
        }
    }
    if (closed) {
        channel->stop();
        throw SDKError(SDKErrorCode::notConnected, "The console client has shut down.");
    }
    if (replaced) {
        close(replaced, "replaced by a new connection");
    }
    // Started only after the session is in the table: the callbacks ignore a session that is not
    // there, so events delivered earlier would be lost.
    channel->start();
    const auto dialURL = session->lanDialURL();
    log.info(LogTag::mainApp, dialURL ? LogText::join("Console connected over LAN HTTP (", *dialURL, ")")
                                      : std::string("Console connected over the remote relay"));
    // Hooks run on the client's threads, never on the caller's.
    asio::post(pool_.executor(), [weakSelf = weak_from_this(), consoleId] {
        if (const auto self = weakSelf.lock()) {
            self->reportReconnected(consoleId);
        }
    });
}

// Opens the session and then the event channel on the given route, and returns the route that
// worked. Only an SDKError on a LAN route leads to a second try over the relay; on a relay route
// it goes to the caller, as do exceptions of other types on either route. A failure of the event
// channel alone is enough to give up the LAN, so session and channel end up on the same route.
asio::awaitable<ConsoleRoute> ConsoleClientCore::openConsole(std::shared_ptr<ConsoleClientCore> self,
                                                             std::shared_ptr<ConsoleSession> session,
                                                             ConsoleRoute route) {
    std::string lanFailure;
    bool lanUnauthorized = false;
    try {
        co_await self->openSession(route);
        co_await session->channel()->open(route);
        co_return route;
    } catch (const SDKError& error) {
        if (!route.isLan()) {
            throw;
        }
        // The failure is copied out because a coroutine may not await inside a catch handler; the
        // relay attempt has to follow after it.
        lanFailure = error.what();
        lanUnauthorized = error.code() == SDKErrorCode::unauthorized;
    }
    if (lanUnauthorized) {
        self->reportLanUnauthorized(route.consoleId);
    }
    QuarnLog::warn(LogTag::mainApp,
                   LogText::join("LAN dial failed (", lanFailure, ") — connecting over the remote relay"),
                   route.consoleId);
    // Both steps are repeated from the start, as nothing from the LAN attempt carries over. An
    // error here is final and reaches connect().
    auto remote = self->remoteRoute(route.consoleId, route.token);
    co_await self->openSession(remote);
    co_await session->channel()->open(remote);
    co_return remote;
}

// Checks that the route leads to the right console and that it accepts the credentials. It changes
// no session state, which is why enableLan() can use it to test a route before switching to it.
asio::awaitable<void> ConsoleClientCore::openSession(const ConsoleRoute& route) {
    TransferIO none;
    const auto request = ConsoleRequests::session();
    // The slot lives until the function ends, so the reservation covers the whole exchange.
    // Waiting for it is not counted in connectTimeLimit, which starts in exchangeOn().
    auto slot = co_await connections_->reserve(route.consoleId, request.kind);
    const auto generation = slot.generation();
    const auto answer = co_await exchangeOn(slot, generation, route, request, none, RequestGuard::Mode::total,
                                            options_.connectTimeLimit);
    // Looked at before the status, because an answer with this header tells of the relay's trouble
    // and its status must not be taken for the console's own.
    if (const auto fault = answer.header(ConsoleHeaders::relayFault)) {
        throw SDKError(SDKErrorCode::transport, "The relay could not reach the console (" + *fault + ").");
    }
    if (answer.status == 401) {
        // The code matters beyond the text: openConsole() recognises a refused LAN credential by
        // it and calls the hook for it.
        throw SDKError(SDKErrorCode::unauthorized,
                       route.isLan() ? "The console refused the access token or the LAN credential."
                                     : "The console refused the access token.");
    }
    if (!answer.isSuccess()) {
        throw SDKError(SDKErrorCode::transport,
                       LogText::join("The console refused the session (HTTP ", answer.status, ")."));
    }
    // A missing or non-text member counts as a mismatch too, since an empty optional never equals
    // a string. A device that took over the console's address is thus turned away even if it
    // answers with success.
    if (jsonText(answer.body, "consoleId") != route.consoleId) {
        throw SDKError(SDKErrorCode::invalidResponse, "The console answered as another console.");
    }
}

// Takes the route by value because it runs as a spawned task: openSession() only holds a
// reference, and this frame keeps the route and the core alive for it.
asio::awaitable<void> ConsoleClientCore::openSessionTask(std::shared_ptr<ConsoleClientCore> self,
                                                         ConsoleRoute route) {
    co_await self->openSession(route);
}

// Ties a channel to one session. The callbacks hold weak pointers, so a channel that is still
// winding down keeps neither the core nor the session alive, and each of them first checks whether
// its session is the current one.
std::shared_ptr<ConsoleEventChannel> ConsoleClientCore::makeChannel(
    const std::shared_ptr<ConsoleSession>& session) {
    const ConsoleEventChannel::Settings settings{options_.connectTimeLimit, options_.keepAliveInterval,
                                                 options_.firstRetryDelay, options_.maxRetryDelay};
    const std::weak_ptr<ConsoleClientCore> weakCore = shared_from_this();
    const std::weak_ptr<ConsoleSession> weakSession = session;
    const std::string consoleId = session->consoleId();
    // The callbacks act only for the console's current session.
    const auto current =
        [weakCore,
         weakSession]() -> std::pair<std::shared_ptr<ConsoleClientCore>, std::shared_ptr<ConsoleSession>> {
        auto core = weakCore.lock();
        auto session = weakSession.lock();
        // Comparing pointers, not ids, is what tells a replaced session from its successor for the
        // same console. The empty pair makes the callbacks below return without effect.
        if (!core || !session || core->findSession(session->consoleId()) != session) {
            return {};
        }
        return {std::move(core), std::move(session)};
    };

    ConsoleEventChannel::Callbacks callbacks;
    callbacks.onEvent = [current, consoleId](std::string messageType, std::string eventType,
                                             std::string payload) {
        if (const auto [core, session] = current(); core) {
            core->dispatcher_.deliver(
                ConsoleEvent{consoleId, std::move(messageType), std::move(eventType), std::move(payload)});
        }
    };
    callbacks.redial = [weakCore, weakSession] { return redial(weakCore, weakSession); };
    callbacks.onLost = [current, consoleId] {
        if (const auto [core, session] = current(); core) {
            // The offline mark is set before the event goes out, so a handler that asks for the
            // connection state in response sees it. onBack keeps the same order.
            session->setOffline(true);
            // The kept connections went the way of the channel, most likely.
            core->connections_->retire(consoleId);
            QuarnLog::warn(LogTag::mainApp, "Console event channel lost — reporting CONSOLE_OFFLINE",
                           consoleId);
            core->emitClientEvent(consoleId, "CONSOLE_OFFLINE");
        }
    };
    callbacks.onBack = [current, consoleId] {
        if (const auto [core, session] = current(); core) {
            session->setOffline(false);
            QuarnLog::info(LogTag::mainApp, "Console event channel back — reporting CONSOLE_ONLINE",
                           consoleId);
            core->emitClientEvent(consoleId, "CONSOLE_ONLINE");
        }
    };
    callbacks.onReconnected = [current, consoleId](const ConsoleRoute& route) {
        if (const auto [core, session] = current(); core) {
            // The previous route is read before it is overwritten, to find out whether kept
            // connections can stay. They are retired when the address, the name check, the token
            // or the LAN credential differs; the same route keeps them.
            const auto before = session->route();
            session->setRoute(route);
            if (!isSameRoute(before, route)) {
                core->connections_->retire(consoleId);
            }
            QuarnLog::info(LogTag::mainApp,
                           route.isLan()
                               ? LogText::join("Console reconnected over LAN HTTP (", route.base.text(), ")")
                               : std::string("Console reconnected over the remote relay"),
                           consoleId);
            core->reportReconnected(consoleId);
        }
    };
    return std::make_shared<ConsoleEventChannel>(pool_.makeStrand(), tls_, timers_, settings,
                                                 std::move(callbacks));
}

// Ends a session for good: the channel stops first, then the requests in flight are cancelled. It
// does not touch the table or the kept connections, so callers remove the session beforehand and
// retire connections themselves where needed. Call it without the mutex held.
void ConsoleClientCore::close(const std::shared_ptr<ConsoleSession>& session, const char* why) {
    if (const auto channel = session->channel()) {
        channel->stop();
    }
    session->cancelAll();
    QuarnLog::info(LogTag::mainApp, LogText::join("Console disconnected (", why, ")"), session->consoleId());
}

asio::awaitable<void> ConsoleClientCore::disconnect(std::string consoleId) {
    std::vector<std::shared_ptr<ConsoleSession>> dropped;
    {
        std::lock_guard lock(mutex_);
        // An empty id means every console. Sessions are only collected under the lock and closed
        // after it; an unknown id leaves the list empty and the call does nothing.
        if (consoleId.empty()) {
            for (auto& entry : sessions_) {
                dropped.push_back(std::move(entry.second));
            }
            sessions_.clear();
        } else if (const auto found = sessions_.find(consoleId); found != sessions_.end()) {
            dropped.push_back(std::move(found->second));
            sessions_.erase(found);
        }
    }
    for (const auto& session : dropped) {
        close(session, "disconnect");
        connections_->retire(session->consoleId());
    }
    co_return;
}

// Returns a copy with the access tokens as values, so the result must not be logged.
std::map<std::string, std::string> ConsoleClientCore::connectedConsoles() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> consoles;
    for (const auto& [consoleId, session] : sessions_) {
        consoles.emplace(consoleId, session->token());
    }
    return consoles;
}

std::optional<std::string> ConsoleClientCore::currentLanDialURL(const std::string& consoleId) const {
    const auto session = findSession(consoleId);
    return session ? session->lanDialURL() : std::nullopt;
}

int ConsoleClientCore::connectionState(const std::string& consoleId) const {
    std::lock_guard lock(mutex_);
    // A stored session wins over a connect in progress: while a connected console is being
    // connected again, its present session's state is given, and connecting is reported only for a
    // console without a session.
    if (const auto found = sessions_.find(consoleId); found != sessions_.end()) {
        return found->second->state();
    }
    return connecting_.contains(consoleId) ? ConsoleConnectionState::connecting
                                           : ConsoleConnectionState::disconnected;
}

// False for a console without a session; otherwise the session decides by the id that send()
// tracked, either generated or the caller's operation id.
bool ConsoleClientCore::cancelTask(const std::string& consoleId, const std::string& taskId) const {
    const auto session = findSession(consoleId);
    return session && session->cancel(taskId);
}

// The session stays in the table with its event channel running; only its requests end and its
// kept connections are retired. New requests can follow at once.
void ConsoleClientCore::cancelAll(const std::string& consoleId) const {
    if (const auto session = findSession(consoleId)) {
        session->cancelAll();
        connections_->retire(consoleId);
    }
}

// LAN.

asio::awaitable<LANUserToken> ConsoleClientCore::enableLan(std::string consoleId, std::string baseURL) {
    const auto session = requireSession(consoleId);
    // Taken before any check or wait, so that it marks when this call was made. A later
    // enableLan() or disableLan() takes a newer one, and applyLanRoute() then refuses this call's
    // route.
    const auto ticket = session->takeLanTicket();
    auto base = HttpsUrl::parse(baseURL);
    if (!base) {
        throw SDKError(SDKErrorCode::invalidArgument, "The LAN base URL is not a usable https URL.");
    }
    QuarnService::LanCredentialProvider credentials;
    if (const auto owner = owner_.lock()) {
        credentials = owner->lanCredentialProvider;
    }
    auto credential = credentials ? credentials(consoleId) : std::nullopt;
    if (!credential) {
        throw SDKError(SDKErrorCode::invalidArgument, "The console has no LAN credential.");
    }
    const auto token = session->token();
    const auto route = makeRoute(consoleId, std::move(*base), token, credential, true);
    // Tries the LAN route with the session's own token while requests still use the old route. If
    // the check fails, its error goes to the caller and the session keeps the route it had.
    auto check = runtime::spawn(pool_.executor(), openSessionTask(shared_from_this(), route));
    co_await runtime::join(std::move(check));
    // A reconnect during the check leaves a session for this console, but a different one.
    // Comparing pointers catches that, so the route is not applied to a session nobody uses any
    // more.
    if (findSession(consoleId) != session) {
        throw SDKError(SDKErrorCode::notConnected,
                       "Console " + LogText::consoleId(consoleId) + " is not connected.");
    }
    const std::string text = route.base.text();
    const auto before = session->route();
    const bool changed = !isSameRoute(before, route);
    if (!session->applyLanRoute(ticket, std::move(route))) {
        // A disableLan (or another enableLan) called while the session was being checked came later.
        throw SDKError(SDKErrorCode::cancelled, "LAN HTTP was switched again while it was being enabled.");
    }
    if (changed) {
        connections_->retire(consoleId);
    }
    QuarnLog::info(LogTag::mainApp, LogText::join("Console requests now over LAN HTTP (", text, ")"),
                   consoleId);
    co_return std::move(*credential);
}

void ConsoleClientCore::disableLan(const std::string& consoleId) {
    const auto session = findSession(consoleId);
    if (!session) {
        return;
    }
    // Taken even when the requests go over the relay already: an enableLan still checking must not apply.
    const auto ticket = session->takeLanTicket();
    const auto current = session->route();
    std::optional<ConsoleRoute> remote;
    try {
        remote = remoteRoute(consoleId, session->token());
    } catch (const SDKError& error) {
        // Without a usable relay there is nothing to switch to, so a session on the LAN keeps
        // working there. A session that is on the relay route already goes on, to apply its
        // ticket.
        if (current.isLan()) {
            QuarnLog::warn(LogTag::mainApp, LogText::join("LAN kept: ", error.what()), consoleId);
            return;
        }
    }
    // With no relay route to be built, the current one is applied again. That changes nothing
    // about where requests go but still lets the ticket take effect.
    auto next = remote ? std::move(*remote) : current;
    const bool changed = !isSameRoute(current, next);
    if (session->applyLanRoute(ticket, std::move(next)) && changed) {
        connections_->retire(consoleId);
        if (current.isLan()) {
            QuarnLog::info(LogTag::mainApp, "Console requests now over the remote relay", consoleId);
        }
    }
}

// Asks a LAN address who it is, for a console that need not be connected. The results are:
// answered for a success that names this console, wrongPeer for any other HTTP answer (a 500,
// another id), untrusted for a rejected certificate, unanswered for a timeout, and refused for
// other failures, including a URL that does not parse.
asio::awaitable<std::uint8_t> ConsoleClientCore::probe(std::string consoleId, std::string baseURL) {
    auto base = HttpsUrl::parse(baseURL);
    if (!base) {
        co_return LanProbeOutcome::refused;
    }
    // Nothing secret goes along: the address has not been shown to belong to the console yet. The
    // certificate must still name the console, as the last argument of makeRoute() asks.
    const std::string noToken;
    const std::optional<LANUserToken> noCredential;
    auto route = makeRoute(consoleId, std::move(*base), noToken, noCredential, true);
    auto task =
        runtime::spawn(pool_.executor(), exchangeTask(shared_from_this(), std::move(route),
                                                      ConsoleRequests::health(), options_.probeTimeLimit));
    std::optional<HttpAnswer> answer;
    std::uint8_t failure = LanProbeOutcome::refused;
    try {
        answer = co_await runtime::join(std::move(task));
    } catch (const ConnectFailure& error) {
        failure = error.kind() == ConnectFailure::Kind::untrusted ? LanProbeOutcome::untrusted
                                                                  : LanProbeOutcome::refused;
    } catch (const SDKError& error) {
        failure =
            error.code() == SDKErrorCode::timeout ? LanProbeOutcome::unanswered : LanProbeOutcome::refused;
    } catch (...) {
        failure = LanProbeOutcome::refused;
    }
    if (!answer) {
        co_return failure;
    }
    co_return answer->isSuccess() && jsonText(answer->body, "consoleId") == consoleId
        ? LanProbeOutcome::answered
        : LanProbeOutcome::wrongPeer;
}

bool ConsoleClientCore::hadDownloadBytes(const std::string& consoleId, runtime::Duration within) const {
    const auto session = findSession(consoleId);
    const auto last = session ? session->lastDownloadBytes() : std::nullopt;
    // False without a session or before its first download bytes. The limit is inclusive: bytes
    // seen exactly 5 seconds ago count for a limit of 5 seconds. The time belongs to the session,
    // so a new connect() starts without one.
    return last && timers_.now() - *last <= within;
}

// Requests.

asio::awaitable<SDKHTTPResponse> ConsoleClientCore::send(std::string consoleId, ConsoleRequest request,
                                                         RequestExtras extras) {
    // Fetched up front to tell, once the request has ended, whether the caller itself was
    // cancelled or only its request.
    const auto caller = runtime::taskStateOf(co_await asio::this_coro::executor);
    const auto session = requireSession(consoleId);
    const std::string taskId = extras.operationId.empty() ? newTaskId() : extras.operationId;
    auto child = runtime::spawn(pool_.executor(), perform(shared_from_this(), session, std::move(request),
                                                          std::move(extras), taskId));
    // Tracking makes the task reachable for cancelTask() and cancelAll() while this coroutine
    // waits for it. The matching untrack() passes the task as well as the id.
    session->track(taskId, child);
    std::exception_ptr failure;
    std::optional<SDKHTTPResponse> response;
    try {
        response = co_await runtime::join(child);
    } catch (...) {
        // The exception is kept rather than thrown on, so that the task is untracked on success
        // and failure alike.
        failure = std::current_exception();
    }
    session->untrack(taskId, child);
    if (response) {
        co_return std::move(*response);
    }
    try {
        std::rethrow_exception(failure);
    } catch (const runtime::CancellationError&) {
        // A cancelled caller has to see the cancellation itself so that it unwinds. Errors other
        // than a cancellation leave this try block unchanged, whatever the caller's state.
        if (caller && caller->cancelRequested()) {
            throw;
        }
    }
    // Only the request was cancelled (cancelTask, cancelAllInFlightRequests, disconnect), not the caller.
    throw SDKError(SDKErrorCode::cancelled, "The request was cancelled.");
}

// For requests without files, progress or an operation id; each gets a generated task id.
asio::awaitable<SDKHTTPResponse> ConsoleClientCore::send(std::string consoleId, ConsoleRequest request) {
    RequestExtras none;
    co_return co_await send(std::move(consoleId), std::move(request), std::move(none));
}

// Runs one request on the pool: opens the local files, waits for a connection slot, exchanges,
// then turns certain answers into errors or hook calls. Other HTTP errors come back as ordinary
// responses. The shared pointers to the core and the session keep both alive until it ends, even
// if the console is disconnected meanwhile.
asio::awaitable<SDKHTTPResponse> ConsoleClientCore::perform(std::shared_ptr<ConsoleClientCore> self,
                                                            std::shared_ptr<ConsoleSession> session,
                                                            ConsoleRequest request, RequestExtras extras,
                                                            std::string taskId) {
    const QuarnLog::ConsoleLogger log(session->consoleId());
    std::optional<DownloadFile> download;
    std::optional<UploadFile> upload;
    TransferIO transfer;
    // Files are opened before a slot is reserved, so a path that cannot be opened fails without
    // taking up one of the console's connections.
    if (!extras.downloadPath.empty()) {
        download.emplace(self->transferArea_, extras.downloadPath);
        transfer.downloadFd = download->fd();
        const std::weak_ptr<ConsoleSession> weakSession = session;
        auto& timers = self->timers_;
        transfer.onDownloadBytes = [weakSession, &timers] {
            if (const auto session = weakSession.lock()) {
                session->noteDownloadBytes(timers.now());
            }
        };
    }
    if (!extras.uploadPath.empty()) {
        upload.emplace(self->transferArea_, extras.uploadPath);
        transfer.uploadFd = upload->file.fd();
        transfer.uploadSize = upload->size;
    }
    transfer.progress = std::move(extras.progress);
    const bool isTransfer = download || upload;
    // The limit means different things by kind. A transfer may take any total time as long as
    // bytes keep moving; other requests get a total, lengthened by the server-side wait: with the
    // default 30 seconds, an extraSeconds of 20 allows 50.
    const auto limit = isTransfer
                           ? self->options_.transferIdleLimit
                           : self->options_.requestTimeLimit + std::chrono::seconds(request.extraSeconds);
    // Waiting for a connection is not part of the time limit; the caller's cancellation ends the wait.
    ConsoleConnectionPool::Slot slot;
    // An unpooled request keeps an empty slot. exchangeOn() then opens a connection of its own and
    // does not keep it afterwards.
    if (request.kind != ConsoleRequestKind::unpooled) {
        slot = co_await self->connections_->reserve(session->consoleId(), request.kind);
    }
    // Read before the route on purpose. Route switches set the new route first and retire the
    // connections after, so a generation read after such a retirement goes with the new route. In
    // the other order, an old route could be paired with the generation that follows the switch.
    const auto generation = slot ? slot.generation() : 0;
    const auto route = session->route();
    const auto mode = isTransfer ? RequestGuard::Mode::idle : RequestGuard::Mode::total;
    auto answer = co_await self->exchangeOn(slot, generation, route, request, transfer, mode, limit);
    // Gives the slot back before the answer is examined, so hooks and the commit of a download do
    // not hold up requests waiting for a connection.
    slot = ConsoleConnectionPool::Slot();
    if (QuarnLog::isEnabled(QuarnLog::Level::debug)) {
        log.debug(LogTag::mainApp,
                  LogText::join(request.method, " ", request.path, " → HTTP ", answer.status));
    }

    if (const auto fault = answer.header(ConsoleHeaders::relayFault)) {
        throw SDKError(SDKErrorCode::transport, "The relay could not reach the console (" + *fault + ").");
    }
    // Both the status and the error text must match; any other 503 is returned to the caller as a
    // plain response.
    if (answer.status == 503 && jsonText(answer.body, "error") == "sync_api_not_ready") {
        throw SDKError(SDKErrorCode::notReady, "The console's sync API is not ready yet.");
    }
    // Only informs the owner. The 401 still goes back as the response, and the session stays on
    // the LAN route.
    if (answer.status == 401 && route.isLan()) {
        self->reportLanUnauthorized(route.consoleId);
    }
    if (upload) {
        if (answer.isSuccess()) {
            // The hooks run on this pool task before the response is returned, so a slow hook
            // delays the caller of uploadFile.
            self->reportUploadSucceeded(route.consoleId);
        } else if (answer.status == 507 && jsonText(answer.body, "error") == "quota_exceeded") {
            self->reportQuotaRefused(route.consoleId, jsonText(answer.body, "quarnId"));
        }
    }
    // The downloaded file is committed only for a success. An error answer, a cancellation or an
    // exception never gets here, so a partial body is not presented as the finished file.
    if (download && answer.isSuccess()) {
        download->commit();
    }
    co_return toResponse(std::move(answer), std::move(taskId));
}

// Runs one request on a kept or new connection and returns the answer whatever its status. The
// slot, route, request and transfer are references, so the awaiting coroutine must keep them
// alive; perform(), openSession() and exchangeTask() hold them in their frames. The caller's slot
// is not released here, only given the connection back when it may be reused.
asio::awaitable<HttpAnswer> ConsoleClientCore::exchangeOn(ConsoleConnectionPool::Slot& slot,
                                                          std::uint64_t generation, const ConsoleRoute& route,
                                                          const ConsoleRequest& request, TransferIO& transfer,
                                                          RequestGuard::Mode mode, runtime::Duration limit) {
    const auto executor = co_await asio::this_coro::executor;
    asio::any_io_executor home = executor;
    // Inside a runtime task the executor is a wrapper; the abort has to be posted to the one
    // beneath it, where the exchange runs.
    if (const auto* task = executor.target<runtime::TaskExecutor>()) {
        home = task->home();
    }
    // The connection in use. A cancellation or the time limit closes whichever it is, on the request's own
    // executor, where every step of the exchange runs.
    const auto inUse = std::make_shared<std::shared_ptr<HttpsConnection>>();
    const std::weak_ptr<std::shared_ptr<HttpsConnection>> weakInUse = inUse;
    // The guard may trip on another thread, so the close is posted instead of done directly. The
    // pointer to the pointer lets it close whichever connection is in use by then, and the weak
    // reference makes a late abort harmless once the exchange is over.
    auto abort = [weakInUse, home] {
        asio::post(home, [weakInUse] {
            if (const auto inUse = weakInUse.lock(); inUse && *inUse) {
                (*inUse)->close();
            }
        });
    };
    RequestGuard guard(runtime::taskStateOf(executor), timers_, limit, mode, std::move(abort));
    // A request cancelled before it began ends here, without opening a connection.
    guard.throwIfTripped();
    const bool pooled = static_cast<bool>(slot);
    if (pooled) {
        *inUse = slot.takeKept(routeKeyOf(route), generation);
    }
    // Null when there was no slot or nothing kept for this route. The flag records whether a
    // failure may be blamed on an old connection.
    bool onKeptConnection = *inUse != nullptr;
    ExchangeProgress progress;
    std::optional<HttpAnswer> answer;
    // Runs twice at the most: a repeat requires a kept connection, and the flag is cleared before
    // the second round, so a failure on the new connection is final.
    while (!answer) {
        if (!*inUse) {
            *inUse = std::make_shared<HttpsConnection>(pool_.executor(), *tls_);
            try {
                co_await (*inUse)->open(route.base, route.certificateConsoleId());
            } catch (const SDKError&) {
                // When the guard closed the connection during the opening, its own reason (time
                // limit or cancellation) is thrown in place of the connection error that the
                // closing caused.
                guard.throwIfTripped();
                throw;
            }
        }
        bool sendAgain = false;
        try {
            answer = co_await exchange(**inUse, guard, route, request, transfer, limits_, pooled, progress);
        } catch (const SDKError& error) {
            // A kept connection that the console closed meanwhile fails before the answer's first byte: a GET
            // goes once more, on a new connection. No other request is sent twice, and none once its answer
            // began.
            sendAgain = onKeptConnection && !progress.answerStarted && request.method == "GET" &&
                        error.code() == SDKErrorCode::transport &&
                        guard.reason() == RequestGuard::Reason::none;
            if (!sendAgain) {
                throw;
            }
        }
        if (sendAgain) {
            QuarnLog::debug(LogTag::mainApp, "A kept connection was closed by the console — sending again",
                            route.consoleId);
            *inUse = nullptr;
            onKeptConnection = false;
        }
    }
    // The guard is finished before the connection is handed back. If it tripped at the last
    // moment, a close may already be posted for this connection, so it is not kept, though the
    // answer is still returned.
    const bool tripped = guard.finish() != RequestGuard::Reason::none;
    if (pooled && progress.reusable && !tripped) {
        slot.keep(std::move(*inUse));
    }
    co_return std::move(*answer);
}

// The form of exchangeOn() that can be spawned: it owns its arguments and uses an empty slot, so
// it needs no session and leaves no kept connection. probe() runs on it.
asio::awaitable<HttpAnswer> ConsoleClientCore::exchangeTask(std::shared_ptr<ConsoleClientCore> self,
                                                            ConsoleRoute route, ConsoleRequest request,
                                                            runtime::Duration limit) {
    TransferIO none;
    ConsoleConnectionPool::Slot unpooled;
    co_return co_await self->exchangeOn(unpooled, 0, route, request, none, RequestGuard::Mode::total, limit);
}

// Hooks.

void ConsoleClientCore::reportReconnected(const std::string& consoleId) const {
    // The hook is copied and the owner released before the call, so the core does not hold the
    // client while foreign code runs. A missing owner or an unset hook means no call. The other
    // report functions follow the same pattern.
    QuarnService::ConsoleHook hook;
    if (const auto owner = owner_.lock()) {
        hook = owner->onConsoleReconnected;
    }
    if (hook) {
        hook(consoleId);
    }
}

void ConsoleClientCore::reportLanUnauthorized(const std::string& consoleId) const {
    QuarnService::ConsoleHook hook;
    if (const auto owner = owner_.lock()) {
        hook = owner->onLanUnauthorized;
    }
    if (hook) {
        hook(consoleId);
    }
}

void ConsoleClientCore::reportUploadSucceeded(const std::string& consoleId) const {
    QuarnService::ConsoleHook hook;
    if (const auto owner = owner_.lock()) {
        hook = owner->onUploadSucceeded;
    }
    if (hook) {
        hook(consoleId);
    }
}

// The quarnId comes from the console's error body and is empty when that body has no such text;
// the hook is called either way.
void ConsoleClientCore::reportQuotaRefused(const std::string& consoleId,
                                           const std::optional<std::string>& quarnId) const {
    QuarnService::QuotaRefusedHook hook;
    if (const auto owner = owner_.lock()) {
        hook = owner->onQuotaRefused;
    }
    if (hook) {
        hook(consoleId, quarnId);
    }
}

void ConsoleClientCore::emitClientEvent(const std::string& consoleId, const char* messageType) {
    // Goes through the same dispatcher as the console's own events, so handlers receive it in the
    // same way. The payload's source lets them tell it from one that the console sent.
    dispatcher_.deliver(ConsoleEvent{consoleId, messageType, "connection", R"({"source":"client"})"});
}

}  // namespace quarn::common
