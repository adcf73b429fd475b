/*
 * Tests the pool that rations a console's connections among application, browsing and transfer
 * requests and keeps idle ones for reuse. A request reserves a slot, asks it for a kept connection
 * of its route, and may hand a connection back through the slot for a later request. The slot's
 * end frees the place, which then goes to a waiting request. A manual clock drives the timers and
 * the executor, so idle limits pass without real delays, while the connections are real loopback
 * sockets whose far end shows whether the pool closed them.
 */
#include "common/console_client/console_connection_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/console_client/console_tls.hpp"
#include "common/console_client/https_connection.hpp"
#include "common/service/quarn_types.hpp"
#include "runtime/task.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::common {
namespace {

using namespace std::chrono_literals;
using Kind = ConsoleRequestKind;
using Slot = ConsoleConnectionPool::Slot;
using tcp = asio::ip::tcp;

constexpr const char* kConsole = "console-1";
constexpr const char* kRelay = "https://relay.example.test/consoles/console-1";
constexpr const char* kLan = "https://127.0.0.1:5001 (names the console)";

class ConsoleConnectionPoolTest : public testing::ManualClockTest {
  protected:
    ConsoleConnectionPoolTest() { acceptor_.listen(); }

    // Replaces an earlier pool, so a loop can begin with nothing kept or reserved; limits other
    // than the connection count stay at their defaults.
    void makePool(std::size_t maxConnections) {
        ConnectionPoolLimits limits;
        limits.maxConnectionsPerConsole = maxConnections;
        pool_ = std::make_unique<ConsoleConnectionPool>(clock_.timers(), limits);
    }

    // Running until idle lets the request be granted or join the queue before the caller goes on,
    // so the order of calls is the order in the queue. The task returned may still be waiting.
    runtime::Task<Slot> reserve(Kind kind, const std::string& consoleId = kConsole) {
        auto task = runtime::spawn(clock_.mainExecutor(), pool_->reserve(consoleId, kind));
        clock_.runUntilIdle();
        return task;
    }
    Slot take(const runtime::Task<Slot>& task) {
        EXPECT_TRUE(clock_.runUntil([&] { return task.isFinished(); }));
        return task.takeValue();
    }

    // A connection whose transport is open to a peer on loopback (no TLS: the pool never looks at it), and
    // the peer's end.
    struct Linked {
        std::shared_ptr<HttpsConnection> connection;
        std::shared_ptr<tcp::socket> peer;
    };
    // The blocking connect completes against the acceptor's listen queue, so one thread can
    // connect first and accept afterwards.
    Linked link() {
        Linked linked;
        linked.connection = std::make_shared<HttpsConnection>(clock_.pool().executor(), tls_);
        linked.connection->stream().next_layer().connect(acceptor_.local_endpoint());
        linked.peer = std::make_shared<tcp::socket>(acceptor_.accept());
        return linked;
    }
    // Whether the peer's end has seen its connection closed (without waiting for it).
    static bool isClosedAtPeer(tcp::socket& peer) {
        // An open connection with nothing to read gives would_block, and a byte that arrives gives
        // no error; both count as not closed.
        char byte = 0;
        boost::system::error_code error;
        peer.non_blocking(true, error);
        peer.read_some(asio::buffer(&byte, 1), error);
        return error == asio::error::eof || error == asio::error::connection_reset;
    }

    ConsoleTls tls_{""};
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::unique_ptr<ConsoleConnectionPool> pool_;
};

TEST_F(ConsoleConnectionPoolTest, TransfersGetHalfAndBrowsingAllButTwoOfAConsolesConnections) {
    struct Case {
        std::size_t max;
        std::size_t transfers;
        std::size_t browsing;
    };
    // The figures follow max / 2 for transfers and max - 2 for browsing, neither below 1: 16 gives
    // 8 and 14, 3 gives 1 and 1, and 2 gives browsing 1 instead of 0.
    for (const auto& c :
         {Case{8, 4, 6}, Case{1, 1, 1}, Case{2, 1, 1}, Case{3, 1, 1}, Case{4, 2, 2}, Case{16, 8, 14}}) {
        ConnectionPoolLimits limits;
        limits.maxConnectionsPerConsole = c.max;
        EXPECT_EQ(limits.transferShare(), c.transfers) << c.max;
        EXPECT_EQ(limits.browsingShare(), c.browsing) << c.max;
    }
}

TEST_F(ConsoleConnectionPoolTest, AFreedPlaceGoesToTheApplicationThenBrowsingThenTransfersEachInTurn) {
    makePool(8);
    std::vector<Slot> transfers;
    for (int i = 0; i < 4; ++i) {
        transfers.push_back(take(reserve(Kind::transfer)));
    }
    const auto transfer5 = reserve(Kind::transfer);
    std::vector<Slot> browsing;
    for (int i = 0; i < 2; ++i) {
        browsing.push_back(take(reserve(Kind::browsing)));
    }
    // The browsing share counts transfers too: 4 + 2 has reached 6, and the last two places are
    // left to the application.
    const auto browsing3 = reserve(Kind::browsing);
    std::vector<Slot> application;
    for (int i = 0; i < 2; ++i) {
        application.push_back(take(reserve(Kind::application)));
    }
    const auto application3 = reserve(Kind::application);
    const auto browsing4 = reserve(Kind::browsing);
    const auto transfer6 = reserve(Kind::transfer);
    EXPECT_FALSE(transfer5.isFinished()) << "transfers hold 4 of 8";
    EXPECT_FALSE(browsing3.isFinished()) << "transfers and browsing hold 6 of 8";
    EXPECT_FALSE(application3.isFinished()) << "all 8 are taken";
    EXPECT_EQ(pool_->counts(kConsole).busy, 8u);
    EXPECT_EQ(pool_->counts(kConsole).waiting, 5u);
    EXPECT_EQ(pool_->counts("console-2").busy, 0u);
    EXPECT_TRUE(reserve(Kind::transfer, "console-2").isFinished()) << "another console has places of its own";

    // Held now: 3 transfers, 2 browsing, 2 application. Browsing would fit as well, but the
    // application waiter goes first, which fills the pool again.
    transfers.pop_back();
    application.push_back(take(application3));
    EXPECT_FALSE(browsing3.isFinished());

    // With 2 transfers and 2 browsing the shared count is 4, so browsing3 gets the place ahead of
    // transfer5, which has waited longer.
    transfers.pop_back();
    browsing.push_back(take(browsing3));
    EXPECT_FALSE(browsing4.isFinished());

    // 2 transfers and 3 browsing leave room for browsing4, after which the pool holds 2 + 4 + 2.
    application.pop_back();
    browsing.push_back(take(browsing4));
    EXPECT_FALSE(transfer5.isFinished()) << "transfers and browsing hold 6 again";

    // No browsing request is left in line, so the longer waiting of the two transfers gets the
    // place: 3 + 3 + 2.
    browsing.pop_back();
    transfers.push_back(take(transfer5));
    EXPECT_FALSE(transfer6.isFinished());
    EXPECT_EQ(pool_->counts(kConsole).busy, 8u);
    EXPECT_EQ(pool_->counts(kConsole).waiting, 1u);
}

TEST_F(ConsoleConnectionPoolTest, AWaitCancelledByItsCallerTakesNothingAndTheNextInLineGetsThePlace) {
    makePool(1);
    auto held = take(reserve(Kind::browsing));
    const auto cancelled = reserve(Kind::browsing);
    const auto next = reserve(Kind::browsing);
    cancelled.cancel();
    ASSERT_TRUE(clock_.runUntil([&] { return cancelled.isFinished(); }));
    EXPECT_THROW(std::rethrow_exception(cancelled.error()), runtime::CancellationError);
    EXPECT_EQ(pool_->counts(kConsole).waiting, 1u);

    // Assigning an empty slot releases the place. If the cancelled request were still in line, it
    // would be ahead of next, which would go on waiting.
    held = Slot();
    auto granted = take(next);
    EXPECT_EQ(pool_->counts(kConsole).busy, 1u);
    EXPECT_EQ(pool_->counts(kConsole).waiting, 0u);
}

TEST_F(ConsoleConnectionPoolTest, WaitersOfAClosedPoolAreToldTheClientShutDown) {
    makePool(1);
    auto held = take(reserve(Kind::application));
    const auto waiting = reserve(Kind::application);
    // The slot in held outlives the pool here, so releasing a slot has to work after its pool is
    // gone.
    pool_.reset();
    ASSERT_TRUE(clock_.runUntil([&] { return waiting.isFinished(); }));
    try {
        std::rethrow_exception(waiting.error());
    } catch (const SDKError& error) {
        EXPECT_EQ(error.code(), SDKErrorCode::notConnected);
    }
}

TEST_F(ConsoleConnectionPoolTest, AKeptConnectionServesTheNextRequestOfItsRouteOnly) {
    makePool(8);
    const auto linked = link();
    {
        auto slot = take(reserve(Kind::browsing));
        EXPECT_EQ(slot.takeKept(kLan, slot.generation()), nullptr);
        // keep() is given no route; the connection is filed under the one passed to takeKept()
        // before, which is why that call comes first even though there is nothing to find.
        slot.keep(linked.connection);
    }
    EXPECT_EQ(pool_->counts(kConsole).kept, 1u);
    EXPECT_EQ(pool_->counts(kConsole).busy, 0u);
    {
        auto slot = take(reserve(Kind::application));
        EXPECT_EQ(slot.takeKept(kRelay, slot.generation()), nullptr) << "another route";
    }
    auto slot = take(reserve(Kind::transfer));
    EXPECT_EQ(slot.takeKept(kLan, slot.generation()), linked.connection);
    EXPECT_EQ(pool_->counts(kConsole).kept, 0u);
}

// Each way a kept connection ends: it is closed at the console's end, and no request gets it.
TEST_F(ConsoleConnectionPoolTest, AKeptConnectionEndsWhenRetiredIdleTooLongOrClosedByTheConsole) {
    struct Case {
        const char* name;
        std::function<void(Linked&)> end;
        bool closedByPool;
    };
    const std::vector<Case> cases{
        {"retired", [this](Linked&) { pool_->retire(kConsole); }, true},
        {"every console retired", [this](Linked&) { pool_->retireAll(); }, true},
        {"idle for 20 s", [this](Linked&) { clock_.advance(20s); }, true},
        {"closed by the console", [](Linked& linked) { linked.peer->close(); }, false},
        {"sent what no one asked", [](Linked& linked) { asio::write(*linked.peer, asio::buffer("x", 1)); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makePool(8);
        auto linked = link();
        {
            auto slot = take(reserve(Kind::browsing));
            slot.takeKept(kLan, slot.generation());
            slot.keep(linked.connection);
        }
        clock_.advance(19s);
        EXPECT_EQ(pool_->counts(kConsole).kept, 1u) << "19 s idle is within the limit";
        c.end(linked);
        const std::weak_ptr<HttpsConnection> weak = linked.connection;
        // From here the pool can hold the last reference, so the weak pointer shows whether it let
        // go of the connection.
        linked.connection.reset();
        // An end at the console's side may go unnoticed until the next request asks for the
        // connection, so those cases are checked further down.
        if (c.closedByPool) {
            EXPECT_TRUE(weak.expired());
            EXPECT_TRUE(isClosedAtPeer(*linked.peer));
        }
        auto slot = take(reserve(Kind::browsing));
        EXPECT_EQ(slot.takeKept(kLan, slot.generation()), nullptr);
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(pool_->counts(kConsole).kept, 0u);
    }
}

TEST_F(ConsoleConnectionPoolTest, AConnectionInUseWhenItsConsoleIsRetiredIsNotKept) {
    makePool(8);
    auto linked = link();
    auto slot = take(reserve(Kind::browsing));
    // The generation is read before the retirement, which puts the slot's number out of date, so
    // keep() drops the connection instead of storing it.
    const auto generation = slot.generation();
    slot.takeKept(kLan, generation);
    pool_->retire(kConsole);  // the route changed while the request was under way
    slot.keep(linked.connection);
    const std::weak_ptr<HttpsConnection> weak = linked.connection;
    linked.connection.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(pool_->counts(kConsole).kept, 0u);
    EXPECT_TRUE(isClosedAtPeer(*linked.peer));
}

TEST_F(ConsoleConnectionPoolTest, ADialAtTheLimitClosesTheLongestIdleKeptConnection) {
    makePool(2);
    auto first = link();
    auto second = link();
    {
        auto a = take(reserve(Kind::application));
        auto b = take(reserve(Kind::application));
        EXPECT_EQ(a.takeKept(kLan, a.generation()), nullptr);
        EXPECT_EQ(b.takeKept(kLan, b.generation()), nullptr);
        a.keep(first.connection);
        clock_.advance(1s);
        b.keep(second.connection);
    }
    EXPECT_EQ(pool_->counts(kConsole).kept, 2u);
    const std::weak_ptr<HttpsConnection> oldest = first.connection;
    first.connection.reset();

    // Kept connections do not count as busy, so the place is granted at once; the limit comes into
    // force when takeKept() finds nothing and the caller would have to dial. The connection kept
    // one second earlier is the one to go.
    auto slot = take(reserve(Kind::application));
    EXPECT_EQ(slot.takeKept(kRelay, slot.generation()), nullptr) << "the relay route has none kept";
    EXPECT_TRUE(oldest.expired()) << "one in use and two kept would be three connections of two";
    EXPECT_TRUE(isClosedAtPeer(*first.peer));
    EXPECT_EQ(pool_->counts(kConsole).kept, 1u);
}

}  // namespace
}  // namespace quarn::common
