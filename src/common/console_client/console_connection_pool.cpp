/*
 * Shares out a limited number of connection places per console and keeps idle connections for
 * reuse. A request awaits reserve(), which takes a free place or queues by kind, and gets a Slot
 * that holds the place until it is released or destroyed. With the slot it reads generation(),
 * asks takeKept() for an idle connection of its route, and gives a reusable one back through
 * keep() before the slot goes. All bookkeeping sits in one State behind one mutex, which slots
 * share so that they can outlive the pool. Retiring a console changes its generation, which cuts
 * off the connections made before.
 */
#include "common/console_client/console_connection_pool.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/console_client/https_connection.hpp"
#include "common/service/quarn_types.hpp"
#include "runtime/continuation.hpp"

namespace quarn::common {
namespace {

constexpr std::size_t kPooledKinds = 3;  // application, browsing, transfer: in the order a freed place goes

// The result is both the index into `busy` and `waiting` and the priority, lowest first. reserve()
// calls this before it makes a slot, so an unpooled request fails there and not later in
// release().
std::size_t kindIndex(ConsoleRequestKind kind) {
    switch (kind) {
        case ConsoleRequestKind::application:
            return 0;
        case ConsoleRequestKind::browsing:
            return 1;
        case ConsoleRequestKind::transfer:
            return 2;
        case ConsoleRequestKind::unpooled:
            break;
    }
    throw SDKError(SDKErrorCode::internal, "An unpooled request asked for a pooled connection.");
}

SDKError shutDownError() {
    return SDKError(SDKErrorCode::notConnected, "The console client has shut down.");
}

}  // namespace

// Half of the places, but at least one and not above the browsing share. With a maximum of 6 this
// is min(4, 3) = 3; with 3 it is min(1, 1) = 1.
std::size_t ConnectionPoolLimits::transferShare() const {
    return std::min(browsingShare(), std::max<std::size_t>(1, maxConnectionsPerConsole / 2));
}

// The limit for browsing and transfers together, which leaves two places that only application
// requests can take. A maximum of 6 gives 4. With 1 or 2 the share is 1, so that browsing is not
// shut out altogether; a maximum of 1 then leaves nothing reserved.
std::size_t ConnectionPoolLimits::browsingShare() const {
    return maxConnectionsPerConsole > 2 ? maxConnectionsPerConsole - 2 : 1;
}

// Owned jointly by the pool and its slots; the sweep timer and waiting reserve() calls hold it
// weakly. The mutex guards everything in it that changes.
struct ConsoleConnectionPool::State {
    struct Kept {
        std::string routeKey;
        std::uint64_t generation = 0;
        std::shared_ptr<HttpsConnection> connection;
        runtime::SteadyTime since;
    };
    struct Waiter {
        // Identifies the waiter when a failed wait has to be removed from the queue, since the
        // continuation itself has been moved in. Tickets start at 1, so 0 means never queued.
        std::uint64_t ticket = 0;
        runtime::Continuation<void> resume;
    };
    struct Console {
        // Places held by slots, by kind. A place counts from the moment it is granted, whether or
        // not a connection exists yet; kept connections are not counted here.
        std::array<std::size_t, kPooledKinds> busy{};
        std::array<std::deque<Waiter>, kPooledKinds> waiting;
        // Holds only connections of the current generation: keep() turns others away and retire()
        // empties the queue.
        std::deque<Kept> kept;  // oldest first
        std::uint64_t generation = 0;

        std::size_t busyTotal() const { return busy[0] + busy[1] + busy[2]; }
        // An entry may be erased only when this is true. A held place therefore keeps its
        // console's entry, and with it the generation the slot compares against.
        bool isEmpty() const {
            return busyTotal() == 0 && kept.empty() &&
                   std::all_of(waiting.begin(), waiting.end(),
                               [](const auto& queue) { return queue.empty(); });
        }
    };
    // What is closed or dropped outside the lock: connections, and the continuations of waiters.
    struct Leftovers {
        // Filled while the mutex is held, so a Leftovers has to be declared before the lock guard
        // to be destroyed after it.
        std::vector<std::shared_ptr<HttpsConnection>> connections;
        std::vector<Waiter> waiters;
    };

    State(runtime::TimerRef t, ConnectionPoolLimits l) : timers(std::move(t)), limits(l) {}

    bool mayTake(const Console& console, std::size_t kind) const {
        if (console.busyTotal() >= limits.maxConnectionsPerConsole) {
            return false;
        }
        // Browsing and transfers count against one shared limit. With a maximum of 6 and busy
        // counts of 1, 2 and 2, a place is free in total, but 2 + 2 reaches the share of 4, so
        // only an application request gets it.
        if (kind >= 1 && console.busy[1] + console.busy[2] >= limits.browsingShare()) {
            return false;
        }
        return kind < 2 || console.busy[2] < limits.transferShare();
    }

    // Takes a place of the kind when one is free and no request of the kind waits before.
    bool tryTake(Console& console, std::size_t kind) const {
        // Checking the queue keeps requests of one kind in order of arrival. Queues of other kinds
        // are not looked at, so an application request can pass waiting transfers.
        if (!console.waiting[kind].empty() || !mayTake(console, kind)) {
            return false;
        }
        ++console.busy[kind];
        return true;
    }

    // A new generation: the kept connections go, and those in use are not kept after their request.
    void retire(Console& console, Leftovers& leftovers) {
        // The number comes from a counter shared by all consoles and is never reused, so a console
        // that was forgotten and added again cannot match an older generation.
        console.generation = nextGeneration++;
        for (auto& kept : console.kept) {
            leftovers.connections.push_back(std::move(kept.connection));
        }
        console.kept.clear();
    }

    Console& consoleOf(const std::string& consoleId) {
        auto [entry, added] = consoles.try_emplace(consoleId);
        if (added) {
            entry->second.generation = nextGeneration++;
        }
        return entry->second;
    }

    // Gives freed places to the waiting requests, the application's first. A waiter whose wait already
    // ended (cancelled) gives its place straight back.
    void grantWaiting(Console& console) {
        // Each kind is served until its queue is empty or its limit is reached, then the next gets
        // its turn. With a maximum of 6 and busy counts of 2, 2 and 1 after a transfer ended, a
        // waiting application request takes the place; if there is none, a browsing request can,
        // as 2 + 1 is below 4.
        for (std::size_t kind = 0; kind < kPooledKinds; ++kind) {
            auto& queue = console.waiting[kind];
            while (!queue.empty() && mayTake(console, kind)) {
                auto waiter = std::move(queue.front());
                queue.pop_front();
                // Counted before the waiter resumes, so the place is already its own when it runs
                // and no other request can take it in between.
                ++console.busy[kind];
                if (!waiter.resume.resume()) {
                    --console.busy[kind];
                }
            }
        }
    }

    void forgetIfEmpty(const std::string& consoleId) {
        const auto found = consoles.find(consoleId);
        if (found != consoles.end() && found->second.isEmpty()) {
            consoles.erase(found);
        }
    }

    // Closes the kept connections idle past the limit, and arms the sweep for the next one to expire.
    void sweep(Leftovers& leftovers) {
        const auto now = timers.now();
        std::optional<runtime::SteadyTime> next;
        for (auto entry = consoles.begin(); entry != consoles.end();) {
            auto& kept = entry->second.kept;
            // Looking at the front is enough, because entries are added at the back with the
            // current time and so stay sorted by age.
            while (!kept.empty() && now - kept.front().since >= limits.idleLimit) {
                leftovers.connections.push_back(std::move(kept.front().connection));
                kept.pop_front();
            }
            if (!kept.empty()) {
                const auto expiry = kept.front().since + limits.idleLimit;
                next = next ? std::min(*next, expiry) : expiry;
            }
            entry = entry->second.isEmpty() ? consoles.erase(entry) : std::next(entry);
        }
        // The timer that led here has fired, so the flag must be cleared first; otherwise
        // armSweep() would return at once and later connections would never expire.
        sweepArmed = false;
        if (next && !closed) {
            armSweep(*next);
        }
    }

    void armSweep(runtime::SteadyTime at) {
        // An armed sweep is never later than a newly asked one, as every connection has the same
        // idle limit. With a limit of 30 s, connections kept at 0 s and 10 s need one timer for 30
        // s; that sweep closes the first and arms the next for 40 s.
        if (sweepArmed) {
            return;
        }
        sweepArmed = true;
        // A weak reference, so that a pending timer does not keep the state alive after the pool
        // and its slots are gone.
        const std::weak_ptr<State> weak = self;
        sweepTimer = timers.schedule(at, [weak] {
            const auto state = weak.lock();
            if (!state) {
                return;
            }
            Leftovers leftovers;
            std::lock_guard lock(state->mutex);
            state->sweep(leftovers);
            // The connections close as `leftovers` goes, after the lock: it is declared first.
        });
    }

    const runtime::TimerRef timers;
    const ConnectionPoolLimits limits;
    std::weak_ptr<State> self;
    mutable std::mutex mutex;
    std::map<std::string, Console> consoles;
    std::uint64_t nextGeneration = 1;
    std::uint64_t nextTicket = 1;
    bool sweepArmed = false;
    runtime::TimerService::TimerId sweepTimer = 0;
    bool closed = false;
};

// Slot.

ConsoleConnectionPool::Slot::Slot(std::shared_ptr<State> state, std::string consoleId,
                                  ConsoleRequestKind kind)
    : state_(std::move(state)), consoleId_(std::move(consoleId)), kind_(kind) {}

ConsoleConnectionPool::Slot& ConsoleConnectionPool::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        // The place held so far goes back first, under its old console and kind; once the fields
        // are overwritten it could no longer be returned. The move then empties `other.state_`, so
        // only this slot releases the new place.
        release();
        state_ = std::move(other.state_);
        consoleId_ = std::move(other.consoleId_);
        kind_ = other.kind_;
        routeKey_ = std::move(other.routeKey_);
        generation_ = other.generation_;
        routed_ = other.routed_;
    }
    return *this;
}

ConsoleConnectionPool::Slot::~Slot() {
    release();
}

void ConsoleConnectionPool::Slot::release() {
    if (!state_) {
        return;
    }
    // Moving the pointer out makes a second release do nothing. The local copy is declared before
    // the lock, so if it is the last owner, the mutex is unlocked before it is destroyed.
    const auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    auto& console = state->consoleOf(consoleId_);
    --console.busy[kindIndex(kind_)];
    state->grantWaiting(console);
    state->forgetIfEmpty(consoleId_);
}

// Needs a slot that still holds its place. Read it before choosing the route: if the console is
// retired in between, the older number makes takeKept() and keep() refuse, so a connection of an
// outdated route is not pooled.
std::uint64_t ConsoleConnectionPool::Slot::generation() const {
    std::lock_guard lock(state_->mutex);
    return state_->consoleOf(consoleId_).generation;
}

std::shared_ptr<HttpsConnection> ConsoleConnectionPool::Slot::takeKept(const std::string& routeKey,
                                                                       std::uint64_t generation) {
    routeKey_ = routeKey;
    generation_ = generation;
    // Set even when nothing is found, so that the connection the caller then dials can be kept
    // under this route and generation.
    routed_ = true;
    while (true) {
        std::shared_ptr<HttpsConnection> connection;
        State::Leftovers leftovers;
        {
            std::lock_guard lock(state_->mutex);
            auto& console = state_->consoleOf(consoleId_);
            const auto now = state_->timers.now();
            if (console.generation == generation) {
                // Searches from the newest, which leaves the longest idle ones to expire. The idle
                // check is the counterpart of the one in sweep(), so an expired connection is not
                // handed out when the sweep is late.
                for (auto entry = console.kept.rbegin(); entry != console.kept.rend(); ++entry) {
                    if (entry->routeKey == routeKey && now - entry->since < state_->limits.idleLimit) {
                        connection = std::move(entry->connection);
                        // A reverse iterator's base() points one element further on, so it is
                        // advanced once to erase the entry itself. The loop has to end here, as
                        // the erase invalidates its iterators.
                        console.kept.erase(std::next(entry).base());
                        break;
                    }
                }
            }
            if (!connection) {
                // Room for the connection the caller dials: the longest idle go first.
                while (!console.kept.empty() &&
                       console.busyTotal() + console.kept.size() > state_->limits.maxConnectionsPerConsole) {
                    leftovers.connections.push_back(std::move(console.kept.front().connection));
                    console.kept.pop_front();
                }
                return nullptr;
            }
        }
        // Checked outside the lock. A connection that fails is dropped and the search repeats; it
        // ends because each turn has removed one entry from the queue.
        if (connection->isOpenAndQuiet()) {
            return connection;
        }
        // The console closed it while it was kept (or sent what no request asked for): look again.
    }
}

// Call it before release(), since a slot without its state keeps nothing. Each takeKept() allows
// one keep(): the flag is cleared even when the connection is then refused.
void ConsoleConnectionPool::Slot::keep(std::shared_ptr<HttpsConnection> connection) {
    if (!state_ || !routed_ || !connection) {
        return;
    }
    routed_ = false;
    std::lock_guard lock(state_->mutex);
    auto& console = state_->consoleOf(consoleId_);
    if (state_->closed || console.generation != generation_) {
        // Closed as `connection` goes, after the lock: the caller's copy is the last.
        return;
    }
    const auto now = state_->timers.now();
    console.kept.push_back(State::Kept{routeKey_, generation_, std::move(connection), now});
    state_->armSweep(now + state_->limits.idleLimit);
}

// The pool.

ConsoleConnectionPool::ConsoleConnectionPool(runtime::TimerService& timers, ConnectionPoolLimits limits)
    : limits_(limits), state_(std::make_shared<State>(timers.ref(), limits)) {
    // With a maximum of zero mayTake() would always refuse, and every reserve() would wait for a
    // place that never comes.
    if (limits_.maxConnectionsPerConsole == 0) {
        throw SDKError(SDKErrorCode::invalidArgument, "A console needs room for at least one connection.");
    }
    state_->self = state_;
}

ConsoleConnectionPool::~ConsoleConnectionPool() {
    State::Leftovers leftovers;
    runtime::TimerService::TimerId timer = 0;
    {
        std::lock_guard lock(state_->mutex);
        // Slots may still be in use. The flag stops them from keeping connections, while their
        // places can still be released into the shared state.
        state_->closed = true;
        timer = state_->sweepArmed ? state_->sweepTimer : 0;
        for (auto& [consoleId, console] : state_->consoles) {
            state_->retire(console, leftovers);
            for (auto& queue : console.waiting) {
                for (auto& waiter : queue) {
                    leftovers.waiters.push_back(std::move(waiter));
                }
                queue.clear();
            }
        }
    }
    if (timer != 0) {
        state_->timers.cancel(timer);
    }
    // Waiters are resumed only after the lock is gone; their reserve() then takes the mutex itself
    // in its catch block.
    for (const auto& waiter : leftovers.waiters) {
        waiter.resume.resumeThrowing(shutDownError());
    }
}

asio::awaitable<ConsoleConnectionPool::Slot> ConsoleConnectionPool::reserve(std::string consoleId,
                                                                            ConsoleRequestKind kind) {
    const auto kindAt = kindIndex(kind);
    {
        // A free place is taken at once, without suspending.
        std::lock_guard lock(state_->mutex);
        if (!state_->closed && state_->tryTake(state_->consoleOf(consoleId), kindAt)) {
            co_return Slot(state_, std::move(consoleId), kind);
        }
    }
    // From here on the pool may be destroyed while the request waits, so the code after the
    // suspension uses this weak reference and not `state_`.
    const std::weak_ptr<State> weak = state_;
    std::uint64_t ticket = 0;
    // Takes a place now when one is free and no one of the kind waits before, or else joins the queue; the
    // caller resumes once it holds the place.
    auto start = [weak, &consoleId, kindAt, &ticket](runtime::Continuation<void> resume) {
        const auto state = weak.lock();
        if (!state) {
            resume.resumeThrowing(shutDownError());
            return;
        }
        std::lock_guard lock(state->mutex);
        if (state->closed) {
            resume.resumeThrowing(shutDownError());
            return;
        }
        auto& console = state->consoleOf(consoleId);
        // Tried again, because a place may have come free between the first attempt and this lock.
        // Joining the queue under the same lock means no later release can be missed.
        if (state->tryTake(console, kindAt)) {
            resume.resume();
            return;
        }
        ticket = state->nextTicket++;
        console.waiting[kindAt].push_back(State::Waiter{ticket, std::move(resume)});
    };
    try {
        co_await runtime::withContinuation<void>(start, runtime::ContinuationCancel::resume);
    } catch (...) {
        // A wait that ended without a place leaves the queue.
        if (const auto state = weak.lock(); state && ticket != 0) {
            std::lock_guard lock(state->mutex);
            if (const auto found = state->consoles.find(consoleId); found != state->consoles.end()) {
                auto& queue = found->second.waiting[kindAt];
                std::erase_if(queue,
                              [ticket](const State::Waiter& waiter) { return waiter.ticket == ticket; });
                state->forgetIfEmpty(consoleId);
            }
        }
        throw;
    }
    // The place was counted by whoever granted it, so the slot is built without touching `busy`.
    const auto state = weak.lock();
    if (!state) {
        throw shutDownError();
    }
    co_return Slot(state, std::move(consoleId), kind);
}

// Held places and waiting requests stay; only reuse is cut off. A console without an entry has no
// slots and no kept connections, so there is nothing to do.
void ConsoleConnectionPool::retire(const std::string& consoleId) {
    State::Leftovers leftovers;
    std::lock_guard lock(state_->mutex);
    const auto found = state_->consoles.find(consoleId);
    if (found == state_->consoles.end()) {
        return;
    }
    state_->retire(found->second, leftovers);
    state_->forgetIfEmpty(consoleId);
}

void ConsoleConnectionPool::retireAll() {
    State::Leftovers leftovers;
    std::lock_guard lock(state_->mutex);
    for (auto entry = state_->consoles.begin(); entry != state_->consoles.end();) {
        state_->retire(entry->second, leftovers);
        // Erasing returns the next entry, which keeps the loop valid while consoles without places
        // or waiters are removed.
        entry = entry->second.isEmpty() ? state_->consoles.erase(entry) : std::next(entry);
    }
}

ConsoleConnectionPool::Counts ConsoleConnectionPool::counts(const std::string& consoleId) const {
    std::lock_guard lock(state_->mutex);
    Counts counts;
    // Looked up with find() because consoleOf() would add an entry for an unknown console; such a
    // console reports zeros.
    const auto found = state_->consoles.find(consoleId);
    if (found == state_->consoles.end()) {
        return counts;
    }
    const auto& console = found->second;
    counts.busy = console.busyTotal();
    counts.kept = console.kept.size();
    for (const auto& queue : console.waiting) {
        counts.waiting += queue.size();
    }
    return counts;
}

}  // namespace quarn::common
