/*
 * Drives a connection manager through the loss and replacement of its extension connections and
 * checks what it logs, which dials follow, and which transfers, log rows and watches remain. A
 * typical test publishes a nonce and connects a domain to a scripted extension, then ends that
 * connection, publishes another nonce or edits the managed list. The outcome is read from the
 * manager's domain state, the captured log lines and the lookup counts; a lookup stands for one
 * dial, so an unchanged count after a long advance means no redial. Timers run on a test clock, so
 * background work must settle or a timer must be due before time is moved.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/identity_app/shared_container_defaults.hpp"
#include "common/log/quarn_log.hpp"
#include "common/sync/shared_transfer_paths.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "fileprovider/connection_manager_fixture.hpp"
#include "fileprovider/xpc_bridge.hpp"
#include "runtime/sleep.hpp"

namespace quarn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using Notification = ScriptedExtension::Notification;
using Progress = ScriptedExtension::Progress;

// A transfer's operation that runs until it is cancelled (or an hour has passed).
asio::awaitable<void> waitAnHour() {
    co_await runtime::sleepQuietly(std::chrono::hours(1));
}

// Adds to the fixture the two preparations shared by these tests, a connected instance and an
// unfinished log row. The row count by state then shows whether a disconnection cancelled the rows
// of the right domain.
class SupervisionTest : public ConnectionManagerTest {
  protected:
    // Connects the domain to an extension instance that published `nonce`.
    void connectInstance(const std::string& id, const std::string& nonce) {
        // The nonce has to be in place before the dial, because the dial reads it ahead of its
        // commit and the tests later compare it with connectionNonce.
        publishNonce(id, nonce);
        // A fatal assertion leaves only this helper: after a failed connect the calling test is
        // marked as failed but runs on.
        ASSERT_TRUE(connect(domain(id))) << id;
    }

    // Opens a download row that nothing finishes, so it stays inProgress until something cancels
    // it. If no row could be begun the test fails and the result is an empty string.
    std::string beginRow(const std::string& domainId) {
        common::NewSyncLogEntry entry;
        entry.domainId = domainId;
        entry.consoleId = "c1";
        entry.operation = common::SyncOperation::download;
        entry.name = "f";
        const auto row = syncLog_->beginEntry(entry);
        EXPECT_TRUE(row);
        return row.value_or("");
    }
    // Counts one domain's rows only, so a test can tell its own cancelled rows from a neighbour's
    // untouched ones.
    int inProgress(const std::string& domainId) const {
        return syncLog_->count({"inProgress"}, domainId, std::nullopt);
    }
};

TEST_F(SupervisionTest, AnInterruptionCancelsTheInstancesRowsAndWaitsForItsSuccessorsNonce) {
    connectInstance("a", "n1");
    beginRow("a");
    beginRow("a");
    // This row is the control: cancelling must go by domain, so it is still counted after the exit
    // of the other extension.
    beginRow("other");
    clock_.wallClock().advance(1s);

    extensions_->latest("a")->exit();
    ASSERT_TRUE(waitForLine("exited; dialling again when the next instance announces itself"));
    // A superset match is enough here, since connecting also logs under this prefix and the order
    // of the lines is not at issue.
    EXPECT_THAT(
        linesWith("[mainApp] [a] "),
        ::testing::IsSupersetOf(
            {"[warn] [mainApp] [a] FPE connection interrupted for domain: Quarn a",
             "[warn] [mainApp] [a] Cancelled 2 SyncLog row(s) left inProgress by the exited FPE for domain "
             "Quarn a",
             "[info] [mainApp] [a] FPE for domain Quarn a exited; dialling again when the next instance "
             "announces itself"}));
    EXPECT_EQ(inProgress("a"), 0);
    EXPECT_EQ(inProgress("other"), 1);
    // A disconnection reported by the system leaves both nonce entries.
    EXPECT_EQ(manager_->domainState("a"), idleManaged("n1", "n1"));

    // No dial follows: not after the redial delay, not from the reconnect check while the nonce is the same.
    manager_->startReconnectTimer();
    ASSERT_TRUE(advanceWhenDue(FileProviderConnectionManager::kReconnectInterval));
    ASSERT_TRUE(waitForLine("Reconnect check: 0 active, 1 known"));
    // One more second is twice the redial delay of 500 ms, so a redial wrongly set by the exit
    // would show up as a second lookup.
    advanceAndSettle(1s);
    EXPECT_EQ(extensions_->lookups("a"), 1u);
    EXPECT_EQ(count("FPE connection invalidated for domain: Quarn a"), 0u)
        << "invalidated without its handlers";

    // The next instance announces itself.
    publishNonce("a", "n2");
    // Publishing only changes what a later read returns. The announcement is what makes the
    // manager act at once, without waiting for the next reconnect check.
    ASSERT_TRUE(watcher_->announce("a", "n2"));
    ASSERT_TRUE(waitUntilConnected("a"));
    EXPECT_EQ(manager_->domainState("a").connectionNonce, "n2");
    EXPECT_EQ(count("[info] [mainApp] [a] FPE instance announced for Quarn a (nonce n2) — dialling"), 1u);
    // The exit had already removed the old connection, so the announcement finds nothing to drop
    // and goes straight to the dial.
    EXPECT_EQ(count("while connected to a previous one"), 0u);
}

// Follows the redial delay through growth and reset. The lookups run 1 for the connect, 2 for the
// first redial, 3 to 6 for the failing ones after 0.5, 1, 2 and 4 s, 7 for the success after 8 s,
// and 8 after the final half second.
TEST_F(SupervisionTest, AnInvalidationRedialsAfterHalfASecondAndLongerAfterEachFailedRedial) {
    connectInstance("a", "n1");
    const auto first = manager_->domainState("a").connection;
    extensions_->latest("a")->applicationSide()->invalidate();
    ASSERT_TRUE(waitUntilIdle("a"));
    ASSERT_TRUE(waitForLine("[warn] [mainApp] [a] FPE connection invalidated for domain: Quarn a"));
    EXPECT_EQ(manager_->domainState("a").connectionNonce, "n1");

    ASSERT_TRUE(advanceWhenDue(500ms));
    ASSERT_TRUE(waitUntilConnected("a", first));
    EXPECT_EQ(extensions_->lookups("a"), 2u);

    // An extension that keeps failing the handshake is dialled again 0.5, 1, 2, 4 s apart.
    extensions_->setPingAnswer("a", PingAnswer::notAlive);
    extensions_->latest("a")->applicationSide()->invalidate();
    std::size_t lookups = 2;
    for (const auto delay : {500ms, 1000ms, 2000ms, 4000ms}) {
        SCOPED_TRACE(delay.count());
        // The failing dial has to be over before its successor's delay can be measured.
        ASSERT_TRUE(waitUntilIdle("a"));
        ASSERT_TRUE(advanceWhenDue(delay));
        ASSERT_TRUE(waitForLookups("a", ++lookups));
    }
    // Once a dial commits, the next invalidation waits half a second again. (The last failing dial ends
    // before the answer changes: its extension may not have been started yet.)
    ASSERT_TRUE(waitUntilIdle("a"));
    extensions_->setPingAnswer("a", PingAnswer::alive);
    // Four failed redials have doubled the wait from 0.5 to 4 s, so the fifth one is due after 8
    // s.
    ASSERT_TRUE(advanceWhenDue(8000ms));
    ASSERT_TRUE(waitUntilConnected("a"));
    extensions_->latest("a")->applicationSide()->invalidate();
    ASSERT_TRUE(waitUntilIdle("a"));
    // Without the reset by the successful dial, the next timer would not be due at 500 ms and this
    // step would fail.
    ASSERT_TRUE(advanceWhenDue(500ms));
    ASSERT_TRUE(waitUntilConnected("a"));
}

// Ends the connection in the gap between the answered ping and the commit, once by an exit and
// once by an invalidation. Both must be refused and redialled; they differ only in the handler's
// line and in what happens to the log rows.
TEST_F(SupervisionTest, AConnectionThatEndsBetweenTheHandshakeAndTheCommitIsRefusedAndDialledAgain) {
    struct Case {
        const char* id;
        const char* ending;  // the handler's line
    };
    for (const auto& [id, ending] : {Case{"exit", "interrupted"}, Case{"drop", "invalidated"}}) {
        SCOPED_TRACE(id);
        const std::string name = std::string("Quarn ") + id;
        publishNonce(id, "n1");
        // A redial is made only for managed domains, so the second dial at the end depends on this
        // call.
        manager_->addManagedDomain(domain(id));
        beginRow(id);
        clock_.wallClock().advance(1s);

        // The extension answered the ping; the dial reads the nonce before it commits, and is held there
        // until the connection has ended and its handler has run.
        watcher_->holdNextRead();
        const auto dial = startDial(domain(id));
        ASSERT_TRUE(clock_.runUntil([&] { return watcher_->isReadHeld(); }));
        const auto first = extensions_->latest(id);
        // One ping proves that the handshake has reached the extension, so the dial is now held
        // after it and not somewhere earlier.
        ASSERT_EQ(first->pings(), 1u);
        if (std::string(ending) == "interrupted") {
            first->exit();
        } else {
            first->applicationSide()->invalidate();
        }
        // Waiting for the handler's line fixes the order. If the read were released sooner, the
        // dial might commit first and the test would cover an ordinary disconnection instead.
        ASSERT_TRUE(waitForLine(std::string("FPE connection ") + ending + " for domain: " + name));
        watcher_->releaseRead();
        ASSERT_TRUE(finished(dial));

        EXPECT_FALSE(isConnected(id)) << "a dead connection never counts as connected";
        // No nonces are expected here, unlike after a committed connection that ended: a refused
        // dial must not record the instance as one it was connected to.
        EXPECT_EQ(manager_->domainState(id), idleManaged());
        EXPECT_EQ(count("[warn] [mainApp] [" + std::string(id) +
                        "] connectToDomain: the connection ended before its commit; dialling again: " + name),
                  1u);
        // An exit means the process that owned the rows is gone, so its row is cancelled and 0
        // remain. An invalidation leaves the row alone, so 1 remains.
        EXPECT_EQ(inProgress(id), std::string(ending) == "interrupted" ? 0 : 1)
            << "the rows of an extension that exited are cancelled";

        // One redial, half a second later, reaches the next instance.
        ASSERT_TRUE(advanceWhenDue(FileProviderConnectionManager::kRedialDelay));
        ASSERT_TRUE(waitUntilConnected(id));
        EXPECT_EQ(manager_->domainState(id).connection, extensions_->latest(id)->applicationSerialId());
        EXPECT_EQ(manager_->domainState(id).lastConnectedNonce, "n1");
        // A further minute would expose a second redial timer. The total of 2 lookups is the
        // refused dial plus its one redial.
        advanceAndSettle(1min);
        EXPECT_EQ(extensions_->lookups(id), 2u);
        EXPECT_EQ(count("connectToDomain: skipping " + name), 0u);
        EXPECT_TRUE(isConnected(id));
    }
}

// Checks that a disconnection is matched by connection and not by domain name alone. A report for
// the replaced connection must leave the domain's state untouched and still cancel the transfers
// that were started over the old connection.
TEST_F(SupervisionTest, ALateDisconnectionOfAReplacedConnectionLeavesTheNewOneButCancelsItsOwnTransfers) {
    connectInstance("a", "n1");
    // The id is copied out now, because the domain's state no longer holds it once the domain is
    // removed.
    const auto old = *manager_->domainState("a").connection;
    // The old connection goes, and its handler has run (its transfers were cancelled), before its successor
    // is committed.
    manager_->bridge()->trackTransfer("op-first", "c1", old, waitAnHour());
    manager_->removeManagedDomain("a");
    // The tracked transfer serves as a marker that the real handler has finished. If it ran after
    // the new commit instead, it could log a stale line of its own and spoil the count of 1 below.
    ASSERT_TRUE(clock_.runUntil([&] { return !manager_->bridge()->trackedTransfer("op-first"); }));
    connectInstance("a", "n2");
    const auto current = manager_->domainState("a").connection;
    ASSERT_NE(current, old);

    // A late report of the old connection.
    manager_->bridge()->trackTransfer("op-old", "c1", old, waitAnHour());
    manager_->bridge()->trackTransfer("op-new", "c1", *current, waitAnHour());
    // The handler is called directly with the old id, since the genuine report of that connection
    // has already been used up.
    manager_->handleDisconnect("a", domain("a"), nullptr, old, false);

    EXPECT_EQ(count("Ignoring stale disconnection"), 1u);
    EXPECT_EQ(
        count("[info] [mainApp] [a] Ignoring stale disconnection for domain: Quarn a (connection replaced)"),
        1u);
    EXPECT_EQ(manager_->domainState("a").connection, current);
    EXPECT_FALSE(manager_->bridge()->trackedTransfer("op-old"));
    EXPECT_TRUE(manager_->bridge()->trackedTransfer("op-new"));
    // The two cancellations belong to op-first, from the real disconnection, and op-old, from the
    // late one. A third would mean that op-new was hit as well.
    EXPECT_EQ(service_->callCount("cancelTask"), 2u);
    advanceAndSettle(1min);
    EXPECT_EQ(extensions_->lookups("a"), 2u) << "no dial";
    EXPECT_EQ(manager_->domainState("a").connection, current);
    // The operation would otherwise sleep on for an hour of clock time, beyond the end of the
    // test.
    manager_->bridge()->cancelTransfer("op-new");
}

// A new nonce means that the connected instance has been replaced, even though its connection has
// not reported an end. The manager must therefore drop a connection that still looks alive, while
// a repeat of the known nonce must change nothing.
TEST_F(SupervisionTest, ANewNonceDropsTheLiveConnectionAndDialsTheNewInstance) {
    connectInstance("a", "n1");
    const auto first = extensions_->latest("a");

    // The nonce of the live connection again: nothing.
    ASSERT_TRUE(watcher_->announce("a", "n1"));
    EXPECT_EQ(count("FPE instance announced"), 0u);
    EXPECT_EQ(manager_->domainState("a").connection, first->applicationSerialId());

    publishNonce("a", "n2");
    ASSERT_TRUE(watcher_->announce("a", "n2"));
    ASSERT_TRUE(waitUntilConnected("a", first->applicationSerialId()));
    EXPECT_TRUE(clock_.runUntil([&] { return first->isEnded(); }));
    // The order matters here: the stale connection is dropped before the new dial is logged.
    EXPECT_THAT(
        linesWith("FPE instance announced"),
        ElementsAre("[warn] [mainApp] [a] FPE instance announced for Quarn a while connected to a previous "
                    "one — dropping the stale connection",
                    "[info] [mainApp] [a] FPE instance announced for Quarn a (nonce n2) — dialling"));
    const auto state = manager_->domainState("a");
    EXPECT_EQ(state.connection, extensions_->latest("a")->applicationSerialId());
    EXPECT_EQ(state.connectionNonce, "n2");
    EXPECT_EQ(state.lastConnectedNonce, "n2");
}

// Puts five domains in different states before a single check. The check drops "stale" for its
// missing nonce and "dead" for its failed ping, dials "changed" for its new nonce, and leaves
// "same" and "never" undialled.
TEST_F(SupervisionTest, TheReconnectCheckDropsStaleAndDeadConnectionsAndDialsOnlyDomainsWithANewNonce) {
    connectInstance("stale", "s1");               // its nonce disappears
    connectInstance("dead", "d1");                // its extension stops answering
    connectInstance("same", "m1");                // exits; its nonce stays the same
    connectInstance("changed", "c1");             // exits; a new nonce is published without an announcement
    manager_->addManagedDomain(domain("never"));  // never published a nonce
    for (const auto* id : {"same", "changed"}) {
        extensions_->latest(id)->exit();
        ASSERT_TRUE(waitUntilIdle(id));
    }
    publishNonce("stale", std::nullopt);
    publishNonce("changed", "c2");
    // The answer is changed on the live extension itself, so only this instance stops answering.
    // The domain's setting stays alive, which is why the redial of "dead" can succeed at the end.
    extensions_->latest("dead")->setPingAnswer(PingAnswer::notAlive);

    manager_->startReconnectTimer();
    // Each pass restarts the period.
    advanceAndSettle(60s);
    // Starting again discards the 60 s already spent. After 119 s more, 179 s have passed since
    // the first start without a check; it comes 1 s later, 120 s after the second start.
    manager_->startReconnectTimer();
    advanceAndSettle(119s);
    EXPECT_EQ(count("Reconnect check"), 0u);
    ASSERT_TRUE(advanceWhenDue(1s));

    ASSERT_TRUE(waitUntilConnected("changed"));
    ASSERT_TRUE(waitForLine("Reconnect: ping failed for dead, removing dead connection"));
    EXPECT_EQ(count("FileProviderConnectionManager: reconnect timer started"), 2u);
    // Domains may be checked in either order, so the lines are compared unordered. Active are
    // "stale" and "dead", as the other three have no connection. "stale" has no ping line because
    // the nonce alone decides its removal.
    EXPECT_THAT(
        linesWith("Reconnect"),
        UnorderedElementsAre(
            "[info] [mainApp] Reconnect check: 2 active, 5 known",
            "[warn] [mainApp] [stale] Reconnect: FPE instance changed for stale (saved=s1 current=nil), "
            "removing stale connection",
            "[info] [mainApp] [dead] Reconnect ping: domain dead alive=false",
            "[warn] [mainApp] [dead] Reconnect: ping failed for dead, removing dead connection"));
    EXPECT_EQ(manager_->domainState("changed").connectionNonce, "c2");
    // The single lookup is the original connect: an unchanged nonce gives no reason to dial again,
    // and a domain without a nonce is not dialled at all.
    EXPECT_EQ(extensions_->lookups("same"), 1u);
    EXPECT_EQ(extensions_->lookups("never"), 0u);
    for (const auto* id : {"stale", "dead"}) {
        EXPECT_TRUE(clock_.runUntil([&] { return extensions_->latest(id)->isEnded(); })) << id;
        // A drop by the check clears the connection's nonce, whereas a disconnection reported by
        // the system keeps it.
        EXPECT_EQ(manager_->domainState(id).connectionNonce, std::nullopt) << id;
    }

    // A connection dropped by the check reports its invalidation: the domain is dialled afresh.
    ASSERT_TRUE(waitForLine("FPE connection invalidated for domain: Quarn dead"));
    ASSERT_TRUE(waitForLine("FPE connection invalidated for domain: Quarn stale"));
    // Both redials wait, beside the reconnect timer.
    ASSERT_TRUE(clock_.runUntil([&] { return clock_.timers().pendingCount() == 3; }));
    ASSERT_TRUE(advanceWhenDue(500ms));
    ASSERT_TRUE(waitUntilConnected("dead"));
    // This redial follows the invalidation and does not need a nonce: the one of "stale" is still
    // unpublished when it connects.
    ASSERT_TRUE(waitUntilConnected("stale"));
}

// An extension with more requests waiting on a slow console than its connection takes in at once (256) is
// busy, not dead: the check's ping is answered and read, the connection stays, and every request is answered
// once the console answers.
TEST_F(SupervisionTest, AnExtensionWithMoreRequestsWaitingThanTheLimitPassesTheReconnectCheck) {
    constexpr std::size_t kInFlight = 256;
    constexpr std::size_t kRequests = 300;
    for (std::size_t request = 0; request < kInFlight; ++request) {
        // The first 256 calls are answered after 130 s, which is 10 s beyond the check at 120 s,
        // so they are all still waiting when the ping is sent. Later calls find no script left and
        // are answered at once.
        service_->script("getItemMetadata", ScriptedOutcome::answering(jsonResponse(200)).after(130s));
    }
    connectInstance("a", "n1");
    const auto extension = extensions_->latest("a");
    manager_->startReconnectTimer();
    // Replies can arrive on pool threads while the test is polling, so both counters are guarded.
    std::mutex repliesLock;
    std::size_t answered = 0;
    std::size_t failed = 0;
    for (std::size_t request = 0; request < kRequests; ++request) {
        extension->bridge().getItemMetadata(
            "c1", "file-" + std::to_string(request),
            [&](std::optional<platform::xpc::XPCBytes> json, std::optional<platform::xpc::XPCError> error) {
                std::lock_guard lock(repliesLock);
                // The conditional picks the counter to increase: data without an error counts as
                // answered, and every other combination as failed.
                ++(json && !error ? answered : failed);
            });
    }
    const auto replies = [&] {
        std::lock_guard lock(repliesLock);
        return answered + failed;
    };
    // The service has seen exactly 256 calls, so the remaining 44 are held back and the limit is
    // really reached when the check runs.
    ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("getItemMetadata") == kInFlight; }));

    ASSERT_TRUE(advanceWhenDue(FileProviderConnectionManager::kReconnectInterval));
    ASSERT_TRUE(waitForLine("Reconnect ping: domain a alive="));
    EXPECT_EQ(count("[info] [mainApp] [a] Reconnect ping: domain a alive=true"), 1u);
    // One ping was the handshake and the second is the check's, which got through although the
    // request limit was used up.
    EXPECT_EQ(extension->pings(), 2u);
    EXPECT_EQ(manager_->domainState("a").connection, extension->applicationSerialId());
    EXPECT_EQ(replies(), 0u);

    // The console answers the first ones; the rest reach it then and are answered at once.
    clock_.advance(10s);
    // 130 s after the requests the slow answers fall due. They make room for the 44 waiting
    // requests, which brings the replies to 300.
    ASSERT_TRUE(clock_.runUntil([&] { return replies() == kRequests; }));
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(service_->callCount("getItemMetadata"), kRequests);
    EXPECT_FALSE(extension->isEnded());
    EXPECT_EQ(manager_->domainState("a").connection, extension->applicationSerialId());
    EXPECT_EQ(extensions_->lookups("a"), 1u);
}

// The check works on copies: a connection that fails its ping is removed only while it is still its domain's
// connection, so a successor committed during the ping stays.
TEST_F(SupervisionTest, TheReconnectCheckNeverRemovesAConnectionCommittedDuringItsPing) {
    connectInstance("a", "n1");
    const auto first = extensions_->latest("a");
    manager_->startReconnectTimer();
    // The check reads the published nonce (unchanged) and is held there, before its ping.
    watcher_->holdNextRead();
    ASSERT_TRUE(advanceWhenDue(FileProviderConnectionManager::kReconnectInterval));
    ASSERT_TRUE(clock_.runUntil([&] { return watcher_->isReadHeld(); }));

    // Meanwhile a new instance announces itself: the connection goes and its successor is committed.
    publishNonce("a", "n2");
    ASSERT_TRUE(watcher_->announce("a", "n2"));
    ASSERT_TRUE(waitUntilConnected("a", first->applicationSerialId()));
    const auto successor = extensions_->latest("a");
    ASSERT_NE(successor, first);

    // The check pings the connection it copied, which has ended.
    watcher_->releaseRead();
    // This line shows that the check did reach its removal step with the old connection, so the
    // state below proves that the successor was spared.
    ASSERT_TRUE(waitForLine("[warn] [mainApp] [a] Reconnect: ping failed for a, removing dead connection"));
    const auto state = manager_->domainState("a");
    EXPECT_EQ(state.connection, successor->applicationSerialId());
    EXPECT_EQ(state.connectionNonce, "n2");
    EXPECT_FALSE(successor->isEnded());
    // The one ping is the successor's own handshake.
    EXPECT_EQ(successor->pings(), 1u) << "the successor is not pinged by this check";
}

// Replaces the managed list step by step: "a" leaves it and loses connection, watch and state, "b"
// stays connected, and "c" gains a watch without being connected.
TEST_F(SupervisionTest, TheManagedDomainListDecidesWhichConnectionsAndWatchesStay) {
    connectInstance("a", "na");
    connectInstance("b", "nb");
    EXPECT_EQ(watcher_->watched(), (std::set<std::string>{"a", "b"}));

    manager_->setManagedDomains({domain("b"), domain("c")});
    EXPECT_EQ(count("[info] [mainApp] setManagedDomains: 2 domain(s); dropped 1 connection(s)"), 1u);
    EXPECT_EQ(watcher_->watched(), (std::set<std::string>{"b", "c"}));
    // Leaving the list clears the whole state, nonces included, whereas a lost connection of a
    // managed domain keeps an entry.
    EXPECT_EQ(manager_->domainState("a"), FileProviderConnectionManager::DomainState{});
    EXPECT_TRUE(isConnected("b"));
    EXPECT_TRUE(clock_.runUntil([&] { return extensions_->latest("a")->isEnded(); }));
    ASSERT_TRUE(waitForLine("FPE connection invalidated for domain: Quarn a"));

    manager_->removeManagedDomain("c");
    manager_->setManagedDomains({});
    EXPECT_THAT(linesWith("] removeManagedDomain: "),
                ElementsAre("[info] [mainApp] removeManagedDomain: c (connection dropped: false)"));
    EXPECT_EQ(count("[info] [mainApp] setManagedDomains: 0 domain(s); dropped 1 connection(s)"), 1u);
    EXPECT_THAT(watcher_->watched(), IsEmpty());
    EXPECT_THAT(manager_->managedDomains(), IsEmpty());
    ASSERT_TRUE(waitForLine("FPE connection invalidated for domain: Quarn b"));

    advanceAndSettle(1min);
    // The sum of 2 is the one original dial of each domain, although both connections reported an
    // invalidation and a minute has passed since.
    EXPECT_EQ(extensions_->lookups("a") + extensions_->lookups("b"), 2u)
        << "unmanaged domains are not redialled";
}

// Covers both ways of losing a connection, the extension's exit and the removal of the domain. By
// the time the handler runs after a removal, the manager no longer holds the connection, so the
// transfers have to be found by the connection's id.
TEST_F(SupervisionTest, ADroppedConnectionsTransfersAreCancelledEvenWhenTheConnectionIsAlreadyGone) {
    // An hour's delay keeps the download unfinished, so there is a transfer to cancel in each
    // round.
    service_->setDefault("downloadFile", ScriptedOutcome::answering(jsonResponse(200)).after(1h));
    std::size_t cancelled = 0;
    for (const auto* how : {"exit", "removal"}) {
        SCOPED_TRACE(how);
        const std::string id = std::string("d-") + how;
        const std::string operation = std::string("op-") + how;
        connectInstance(id, "n");
        const auto extension = extensions_->latest(id);
        const auto paths = common::SharedTransferPaths(environment_);
        std::filesystem::create_directories(paths.directory());
        extension->bridge().downloadFile("c1", "file", (paths.directory() / operation).string(), 10,
                                         std::nullopt, operation, [](auto, auto) {});
        // The request crosses the connection asynchronously. Ending the connection before the
        // transfer is tracked would leave nothing to cancel.
        ASSERT_TRUE(
            clock_.runUntil([&] { return manager_->bridge()->trackedTransfer(operation).has_value(); }));
        EXPECT_EQ(manager_->bridge()->trackedTransfer(operation)->connection,
                  extension->applicationSerialId());

        if (std::string(how) == "exit") {
            extension->exit();
        } else {
            manager_->removeManagedDomain(id);
        }
        // Both rounds share one service, so the expected number of cancellations grows from 1 to
        // 2.
        ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("cancelTask") == cancelled + 1; }));
        ++cancelled;
        EXPECT_NE(service_->calls("cancelTask").back().arguments.find(operation), std::string::npos);
        EXPECT_FALSE(manager_->bridge()->trackedTransfer(operation));
    }
    EXPECT_EQ(count("[warn] [fileProvider] Connection dropped — cancelling 1 orphaned transfer(s)"), 2u);
}

// Two domains belong to console-1 and one to console-2. Progress carries no console and goes to
// all three, while an event goes to the domains registered for its console and is dropped with a
// log line if there are none.
TEST_F(SupervisionTest, ProgressReachesEveryExtensionAndANotificationOnlyItsConsoles) {
    common::QuarnLog::registerConsole("console-1", "one-a");
    common::QuarnLog::registerConsole("console-1", "one-b");
    common::QuarnLog::registerConsole("console-2", "two");
    for (const auto* id : {"one-a", "one-b", "two"}) {
        connectInstance(id, "n");
    }
    const auto oneA = extensions_->latest("one-a");
    const auto oneB = extensions_->latest("one-b");
    const auto two = extensions_->latest("two");

    manager_->broadcastProgress("op-1", 5, 10);
    service_->emitEvent("console-1", "event", "CONSOLE_ONLINE", R"({"a":1})");
    // No domain is registered for console-3, so this event has no receiver.
    service_->emitEvent("console-3", "event", "CONSOLE_OFFLINE", "{}");

    const Notification online{"console-1", "event", "CONSOLE_ONLINE", R"({"a":1})"};
    // Waits for the five deliveries that are expected. The absence of a notification at the third
    // extension is checked afterwards, since it is not something to wait for.
    ASSERT_TRUE(clock_.runUntil([&] {
        return oneA->notifications().size() == 1 && oneB->notifications().size() == 1 &&
               two->progress().size() == 1 && oneA->progress().size() == 1 && oneB->progress().size() == 1;
    }));
    for (const auto& extension : {oneA, oneB, two}) {
        EXPECT_THAT(extension->progress(), ElementsAre(Progress{"op-1", 5, 10}));
    }
    EXPECT_THAT(oneA->notifications(), ElementsAre(online));
    EXPECT_THAT(oneB->notifications(), ElementsAre(online));
    EXPECT_THAT(two->notifications(), IsEmpty());
    EXPECT_EQ(
        count("[debug] [mainApp] [console-3] No FPE connection for console — dropping event/CONSOLE_OFFLINE"),
        1u);
    EXPECT_EQ(count("No FPE connection"), 1u);
}

TEST_F(SupervisionTest, TheHooksAndTheFolderLoadingReportsReachTheApplication) {
    std::vector<std::pair<std::string, bool>> loading;
    manager_->folderLoadingDidChange = [&](const std::string& consoleId, bool isLoading) {
        loading.emplace_back(consoleId, isLoading);
    };
    bool lowStorage = false;
    manager_->notifyLowLocalStorage = [&](bool fromFileViewer) { lowStorage = fromFileViewer; };
    const auto hook = manager_->notifyLowLocalStorageHook();
    ASSERT_TRUE(hook);
    // The flag starts as false, so it can only become true if the hook passes its argument on to
    // the callback.
    hook(true);
    EXPECT_TRUE(lowStorage);

    // A page with more to follow leaves the folder unfinished, so the loading report is still made
    // when 10 s have passed.
    manager_->bridge()->folderEnumerationMonitor().pageReceived("c1", "root",
                                                                {.itemCount = 1, .hasMore = true});
    clock_.advance(10s);
    EXPECT_THAT(loading, ElementsAre(std::pair<std::string, bool>("c1", true)));
}

// Destroying the manager must take its event handler off the service and end the connections. The
// disconnection handler can run after that, so it must not need the manager for its log line.
TEST_F(SupervisionTest, TeardownRemovesTheEventHandlerAndEndsEveryConnection) {
    connectInstance("a", "n1");
    const auto extension = extensions_->latest("a");
    manager_.reset();
    EXPECT_THAT(service_->eventHandlerIds(), IsEmpty());
    EXPECT_TRUE(clock_.runUntil([&] { return extension->isEnded(); }));
    EXPECT_EQ(count("[info] [mainApp] FileProviderConnectionManager: all connections invalidated"), 1u);
    // The handler still logs its warning once the manager is gone.
    EXPECT_TRUE(waitForLine("[warn] [mainApp] [a] FPE connection invalidated for domain: Quarn a"));
}

// The watcher of the shared defaults: an extension instance that publishes its nonce gets dialled.
class SharedDefaultsSupervisionTest : public EnvironmentTest {
  protected:
    // The members are constructed before this body runs, so the manager already exists when
    // logging is initialised.
    SharedDefaultsSupervisionTest() {
        common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::debug,
                                     false);
    }
    ~SharedDefaultsSupervisionTest() override {
        // The manager goes first, so the exits that follow cannot make it redial. The log is shut
        // down last, because a disconnection handler may still write to it after the manager is
        // gone.
        manager_.reset();
        extensions_->exitAll();
        common::QuarnLog::shutdown();
    }

    // The service and the extensions are declared before the manager because its initialiser uses
    // both, and members are initialised in order of declaration.
    std::shared_ptr<FakeQuarnService> service_ = std::make_shared<FakeQuarnService>();
    std::shared_ptr<FakeExtensionServices> extensions_ =
        std::make_shared<FakeExtensionServices>(environment_.pool);
    std::shared_ptr<FileProviderConnectionManager> manager_ = FileProviderConnectionManager::create(
        service_, environment_, FileProviderConnectionManager::Dependencies{extensions_, nullptr, nullptr});
};

TEST_F(SharedDefaultsSupervisionTest, APublishedNonceIsAnnouncedAndDialled) {
    const platform::FileProviderDomain domain{"a", "Quarn a"};
    manager_->addManagedDomain(domain);
    // The key ends in the domain's identifier. Writing it is the only trigger here: the test
    // neither announces the nonce nor dials.
    common::SharedContainerDefaults(environment_).setString("fpe_instance_a", "n1");
    ASSERT_TRUE(clock_.runUntil([&] { return manager_->domainState("a").connection.has_value(); }));
    EXPECT_EQ(manager_->domainState("a").connectionNonce, "n1");
}

}  // namespace
}  // namespace quarn::testing
