/*
 * Exercises one dial from service lookup through connection and handshake ping to the commit, and
 * checks the state, log lines and timers left behind when a step fails. Answers are scripted per
 * domain id before the dial starts, because the dial runs on pool threads as soon as it is
 * spawned. Where a dial pauses, the test first waits until its timer is armed and only then moves
 * virtual time; advancing earlier would put the deadline later than expected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fileprovider/connection_manager_fixture.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kServiceName = "com.orvex.quarn.provider.service";

using DialTest = ConnectionManagerTest;

TEST_F(DialTest, ADialLooksUpTheServiceExportsTheBridgeAndCommitsAfterThePing) {
    // The fixture has already created the manager, so its handler is registered before any dial.
    EXPECT_EQ(service_->eventHandlerIds(), std::vector<std::string>{"connection-manager"});
    // Has to precede the dial, which reads the nonce between its ping and its commit; the commit
    // then fills both nonce entries with it.
    publishNonce("a", "n1");
    ASSERT_TRUE(connect(domain("a")));

    EXPECT_THAT(extensions_->lookupArguments("a"),
                ElementsAre(std::pair<std::string, std::string>(
                    kServiceName, std::string(platform::kRootContainerItemIdentifier))));
    const auto extension = extensions_->latest("a");
    EXPECT_EQ(extension->pings(), 1u);
    const auto state = manager_->domainState("a");
    EXPECT_EQ(state.connection, extension->applicationSerialId());
    EXPECT_EQ(state.connectionNonce, "n1");
    EXPECT_EQ(state.lastConnectedNonce, "n1");
    EXPECT_FALSE(state.connecting);
    EXPECT_THAT(logLines(), ::testing::IsSupersetOf(
                                {"[info] [mainApp] FileProviderConnectionManager: initialized",
                                 "[info] [mainApp] [a] fetchFileProviderService(manager): got service for "
                                 "domain: Quarn a on attempt 1",
                                 "[info] [mainApp] [a] Connected to FPE for domain: Quarn a"}));

    // The bridge answers the extension's requests on this connection.
    service_->setConnectionState("c1", 3);
    // The callback stores the value before it records the event, so state3 may be read once the
    // counter has been seen. It starts at 0, so an answer that never stored anything cannot pass
    // for 3.
    EventCounter answered;
    std::int32_t state3 = 0;
    extension->bridge().getConnectionState("c1", [&](std::int32_t value) {
        state3 = value;
        answered.record();
    });
    ASSERT_TRUE(answered.waitFor(1));
    EXPECT_EQ(state3, 3);

    // A connected domain is not dialled twice.
    ASSERT_TRUE(finished(startDial(domain("a"))));
    EXPECT_EQ(count("[info] [mainApp] [a] connectToDomain: skipping Quarn a (connected)"), 1u);
    EXPECT_EQ(extensions_->lookups("a"), 1u);
}

// The first connection leaves "old" in the state, so the second commit must clear both entries
// rather than merely leave them unset.
TEST_F(DialTest, WithoutAPublishedNonceTheConnectionCommitsWithNoNonceEntries) {
    publishNonce("a", "old");
    ASSERT_TRUE(connect(domain("a")));
    extensions_->latest("a")->exit();
    // Without this wait the next dial could still find the old connection and skip the domain as
    // connected.
    ASSERT_TRUE(waitUntilIdle("a"));
    publishNonce("a", std::nullopt);

    ASSERT_TRUE(finished(startDial(domain("a"))));
    const auto state = manager_->domainState("a");
    EXPECT_TRUE(state.connection);
    EXPECT_EQ(state.connectionNonce, std::nullopt);
    EXPECT_EQ(state.lastConnectedNonce, std::nullopt);
}

// Three kinds of failed handshake share one path: the dial ends, the new connection is invalidated
// and a redial is timed. Each case uses its own domain id, so lookups and log lines are counted
// separately.
TEST_F(DialTest, TheHandshakeFailsOnFalseOnALateAnswerAndOnAnErrorFirstAndIsRetriedHalfASecondLater) {
    struct Case {
        const char* id;
        PingAnswer answer;
    };
    for (const auto& [id, answer] : {Case{"false", PingAnswer::notAlive}, Case{"late", PingAnswer::held},
                                     Case{"error", PingAnswer::dropped}}) {
        SCOPED_TRACE(id);
        const std::string name = std::string("Quarn ") + id;
        const std::string prefix = std::string("[mainApp] [") + id + "] ";
        extensions_->setPingAnswer(id, answer);
        manager_->addManagedDomain(domain(id));
        const auto dial = startDial(domain(id));
        ASSERT_TRUE(clock_.runUntil([&] {
            // There is no extension until the dial has connected, hence the null check before the
            // pings are read.
            const auto extension = extensions_->latest(id);
            return extension && extension->pings() == 1;
        }));
        if (answer == PingAnswer::held) {
            // The ping can arrive before its timeout is armed, so the test waits for that timer
            // before it moves the clock.
            const auto due = clock_.timers().now() + FileProviderConnectionManager::kPingDeadline;
            ASSERT_TRUE(clock_.runUntil([&] { return clock_.timers().nextDeadline() == due; }));
            // Stops 1 ms short of the deadline, at 1999 of 2000 ms, where the dial must still be
            // waiting; the last millisecond below then reaches it exactly.
            advanceAndSettle(FileProviderConnectionManager::kPingDeadline - 1ms);
            EXPECT_FALSE(dial.isFinished()) << "the ping waits two seconds";
            clock_.advance(1ms);
        }
        ASSERT_TRUE(finished(dial));
        const auto extension = extensions_->latest(id);
        // A late answer changes nothing.
        EXPECT_EQ(extension->answerHeldPings(true), answer == PingAnswer::held);
        EXPECT_TRUE(clock_.runUntil([&] { return extension->isEnded(); }))
            << "the new connection is invalidated";
        ASSERT_TRUE(waitForLine("FPE connection invalidated for domain: " + name));
        EXPECT_FALSE(isConnected(id));
        const auto lines = logLines();
        const auto failed =
            std::find(lines.begin(), lines.end(),
                      "[error] " + prefix + "connectToDomain: handshake ping failed for domain: " + name);
        const auto invalidated =
            std::find(lines.begin(), lines.end(),
                      "[warn] " + prefix + "FPE connection invalidated for domain: " + name);
        // find() returns end() for an absent line. The warning was already awaited above, and this
        // check rules out a missing error line, so the comparison below really is about order.
        EXPECT_NE(failed, lines.end());
        EXPECT_LT(failed, invalidated) << "the error line comes before the handler's warning";

        // Half a second after the invalidation the domain is dialled again.
        extensions_->setPingAnswer(id, PingAnswer::alive);
        EXPECT_EQ(extensions_->lookups(id), 1u);
        ASSERT_TRUE(advanceWhenDue(FileProviderConnectionManager::kRedialDelay));
        ASSERT_TRUE(waitUntilConnected(id));
        EXPECT_EQ(extensions_->lookups(id), 2u);
        // Removing the domain ends its connection and brings a second warning. Waiting for that
        // settles this domain before the next case, whose timer checks look at the earliest
        // deadline of the shared clock.
        manager_->removeManagedDomain(id);
        ASSERT_TRUE(waitForLine("FPE connection invalidated for domain: " + name, 2));
    }
}

TEST_F(DialTest, SevenEmptyLookupsHalfASecondApartGiveUpWithOneWarning) {
    // The last scripted outcome repeats, so one entry serves all seven lookups.
    extensions_->scriptLookups("a", {Lookup::nothing});
    manager_->addManagedDomain(domain("a"));
    const auto dial = startDial(domain("a"));
    // Seven lookups have six pauses between them, so the loop runs for attempts 1 to 6 and moves
    // time on by 3 seconds in total. The seventh lookup ends the dial without another pause.
    for (std::size_t attempt = 1; attempt < 7; ++attempt) {
        ASSERT_TRUE(waitForLookups("a", attempt));
        ASSERT_TRUE(advanceWhenDue(FileProviderConnectionManager::kServiceLookupPause)) << attempt;
    }
    ASSERT_TRUE(finished(dial));
    EXPECT_EQ(extensions_->lookups("a"), 7u);
    // The match is on the whole list: the six earlier empty lookups must not log a line of their
    // own.
    EXPECT_THAT(linesWith("fetchFileProviderService"),
                ElementsAre("[warn] [mainApp] [a] fetchFileProviderService(manager): service " +
                            std::string(kServiceName) + " missing for domain: Quarn a after 7 attempts"));
    EXPECT_EQ(count("[error] [mainApp] [a] Service " + std::string(kServiceName) +
                    " not found for domain: Quarn a"),
              1u);
    EXPECT_FALSE(manager_->domainState("a").connecting);
    EXPECT_EQ(clock_.timers().nextDeadline(), std::nullopt) << "no eighth lookup is planned";
}

// Domain "a" fails three times and connects on attempt 4; "b" repeats its single scripted error
// until the attempts run out.
TEST_F(DialTest, FailedLookupsAreRetriedAndTheLastFailureEndsTheDial) {
    extensions_->scriptLookups("a", {Lookup::error, Lookup::error, Lookup::error, Lookup::service});
    extensions_->scriptLookups("b", {Lookup::error});
    for (const auto* id : {"a", "b"}) {
        manager_->addManagedDomain(domain(id));
        const auto dial = startDial(domain(id));
        // Counts the failures that are followed by a pause: all 3 for "a", but 6 of the 7 for "b",
        // since its last failure ends the dial at once.
        const std::size_t failures = std::string(id) == "a" ? 3 : 6;
        for (std::size_t attempt = 1; attempt <= failures; ++attempt) {
            ASSERT_TRUE(waitForLookups(id, attempt));
            ASSERT_TRUE(advanceWhenDue(FileProviderConnectionManager::kServiceLookupPause));
        }
        ASSERT_TRUE(finished(dial));
    }
    const std::string failure = FakeExtensionServices::kLookupError;
    // Unlike an empty lookup, a lookup that fails with an error logs a warning for each attempt.
    EXPECT_EQ(linesWith("[warn] [mainApp] [a] fetchFileProviderService(manager): attempt ").size(), 3u);
    EXPECT_EQ(count("[warn] [mainApp] [a] fetchFileProviderService(manager): attempt 3 failed for domain: "
                    "Quarn a: " +
                    failure),
              1u);
    EXPECT_EQ(count("fetchFileProviderService(manager): got service for domain: Quarn a on attempt 4"), 1u);
    EXPECT_TRUE(isConnected("a"));

    EXPECT_EQ(extensions_->lookups("b"), 7u);
    EXPECT_EQ(linesWith("[warn] [mainApp] [b] fetchFileProviderService(manager): attempt ").size(), 7u);
    // The error of the last attempt is what the dial reports as its own failure.
    EXPECT_EQ(count("[error] [mainApp] [b] connectToDomain failed for Quarn b: " + failure), 1u);
    EXPECT_FALSE(isConnected("b"));
    EXPECT_FALSE(manager_->domainState("b").connecting);
}

TEST_F(DialTest, AFailureBeforeThePingLeavesTheDomainIdleForTheNextDial) {
    extensions_->withholdManager("nomanager");
    extensions_->failConnections("refused", "The extension refused the connection.");
    for (const auto* id : {"nomanager", "refused"}) {
        manager_->addManagedDomain(domain(id));
        ASSERT_TRUE(finished(startDial(domain(id))));
        // Comparing the whole state also catches a connecting flag left set, which would make
        // later dials skip the domain.
        EXPECT_EQ(manager_->domainState(id), idleManaged());
    }
    EXPECT_EQ(count("[error] [mainApp] [nomanager] No NSFileProviderManager for domain: Quarn nomanager"),
              1u);
    EXPECT_EQ(
        count("[error] [mainApp] [refused] connectToDomain failed for Quarn refused: The extension refused "
              "the connection."),
        1u);

    // Released: the next call dials anew.
    ASSERT_TRUE(finished(startDial(domain("refused"))));
    // One lookup for each dial; the count shows that the second call was not skipped, whatever its
    // outcome.
    EXPECT_EQ(extensions_->lookups("refused"), 2u);
}

TEST_F(DialTest, ASecondDialOfADomainBeingDialledSkips) {
    // The empty first lookup parks the first dial in its pause, which lasts until the test moves
    // virtual time, so the second dial is sure to find it under way.
    extensions_->scriptLookups("a", {Lookup::nothing, Lookup::service});
    manager_->addManagedDomain(domain("a"));
    const auto first = startDial(domain("a"));
    ASSERT_TRUE(waitForLookups("a", 1));
    EXPECT_TRUE(manager_->domainState("a").connecting);

    ASSERT_TRUE(finished(startDial(domain("a"))));
    EXPECT_EQ(count("[info] [mainApp] [a] connectToDomain: skipping Quarn a (connecting)"), 1u);
    // The skipped call must not end or disturb the dial that holds the domain.
    EXPECT_FALSE(first.isFinished());

    ASSERT_TRUE(advanceWhenDue(FileProviderConnectionManager::kServiceLookupPause));
    ASSERT_TRUE(finished(first));
    EXPECT_TRUE(isConnected("a"));
    // Both lookups belong to the first dial: the empty one and the one that found the service.
    EXPECT_EQ(extensions_->lookups("a"), 2u);
}

TEST_F(DialTest, ADomainRemovedWhileItIsDialledIsDiscardedAtTheCommitAndNotDialledAgain) {
    // Holding the ping keeps the dial short of its commit, so the removal below falls between the
    // two.
    extensions_->setPingAnswer("a", PingAnswer::held);
    manager_->addManagedDomain(domain("a"));
    const auto dial = startDial(domain("a"));
    ASSERT_TRUE(clock_.runUntil([&] {
        const auto extension = extensions_->latest("a");
        return extension && extension->pings() == 1;
    }));
    manager_->removeManagedDomain("a");
    // The answer is positive, so the handshake succeeds and only the check at the commit can turn
    // the connection away.
    ASSERT_TRUE(extensions_->latest("a")->answerHeldPings(true));
    ASSERT_TRUE(finished(dial));

    EXPECT_EQ(
        count("[info] [mainApp] [a] connectToDomain: domain unmanaged at commit; discarding new connection "
              "for Quarn a"),
        1u);
    // Equal to a default state: the discarded dial must not bring back an entry for the removed
    // domain.
    EXPECT_EQ(manager_->domainState("a"), FileProviderConnectionManager::DomainState{});
    EXPECT_TRUE(clock_.runUntil([&] { return extensions_->latest("a")->isEnded(); }));
    ASSERT_TRUE(waitForLine("FPE connection invalidated for domain: Quarn a"));
    // A redial is timed from the invalidation, so that line is awaited first; a minute is far
    // beyond the half-second delay.
    advanceAndSettle(1min);
    EXPECT_EQ(extensions_->lookups("a"), 1u) << "an unmanaged domain is not dialled again";
}

}  // namespace
}  // namespace quarn::testing
