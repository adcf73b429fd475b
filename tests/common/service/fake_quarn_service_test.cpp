/*
 * Checks the core behaviour of the scripted fake service: which outcome a call gets, when it
 * arrives, and what is written down about it. Calls are coroutines spawned on the manual clock's
 * executors; they take the console's own queue first, then the shared queue, then a default, and
 * wait out a scripted delay in virtual time. Tests therefore script first, spawn next, and move
 * the clock before reading a task. Events go another way, from emitEvent to the handlers on a
 * thread of the fake's own, so what the handlers write needs a lock.
 */
#include "support/fake_quarn_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/service/quarn_types.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
using common::SDKError;
using common::SDKErrorCode;
using common::SDKHTTPResponse;

// The SDKError code a finished task ended with, or none when it ended otherwise.
std::optional<SDKErrorCode> sdkErrorOf(const runtime::TaskHandle& task) {
    if (!task.error()) {
        return std::nullopt;
    }
    // An exception_ptr does not show its type, so it is rethrown and sorted by the handlers; one
    // of another type falls through to the empty result below.
    try {
        std::rethrow_exception(task.error());
    } catch (const SDKError& error) {
        return error.code();
    } catch (...) {
    }
    return std::nullopt;
}

// True only for a task that ended with CancellationError; success and other errors both give
// false, so a test can tell a cancel from a scripted failure.
bool endedCancelled(const runtime::TaskHandle& task) {
    if (!task.error()) {
        return false;
    }
    try {
        std::rethrow_exception(task.error());
    } catch (const runtime::CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

class FakeQuarnServiceTest : public ManualClockTest {
  protected:
    runtime::MainExecutor main() { return clock_.mainExecutor(); }

    FakeQuarnService fake_;
};

// The c1 calls use up the shared queue: the first gets the 200, the second notReady, and the third
// finds it empty. The c2 call in between takes its own 503 and uses up nothing shared.
TEST_F(FakeQuarnServiceTest, ScriptedOutcomesPlayInOrderConsoleFirstThenTheDefault) {
    fake_.script("getRootChildren", ScriptedOutcome::answering(jsonResponse(200, R"({"quarns":[]})")));
    fake_.script("getRootChildren", ScriptedOutcome::failing(SDKError(SDKErrorCode::notReady, "not ready")));
    fake_.script("getRootChildren", "c2", ScriptedOutcome::answering(jsonResponse(503, "down")));
    fake_.setDefault("getSyncRank", ScriptedOutcome::answering(jsonResponse(200, R"({"rank":7})")));

    auto first = runtime::spawn(main(), fake_.getRootChildren("c1"));
    auto ownQueue = runtime::spawn(main(), fake_.getRootChildren("c2"));
    auto second = runtime::spawn(main(), fake_.getRootChildren("c1"));
    auto third = runtime::spawn(main(), fake_.getRootChildren("c1"));
    auto rank = runtime::spawn(main(), fake_.getSyncRank("c1"));
    clock_.runUntilIdle();

    ASSERT_TRUE(first.isFinished() && ownQueue.isFinished() && second.isFinished() && third.isFinished() &&
                rank.isFinished());
    EXPECT_EQ(first.takeValue(), jsonResponse(200, R"({"quarns":[]})"));
    EXPECT_EQ(ownQueue.takeValue(), jsonResponse(503, "down")) << "a console's own script comes first";
    EXPECT_FALSE(ownQueue.takeValue().success);
    EXPECT_EQ(sdkErrorOf(second), SDKErrorCode::notReady);
    EXPECT_EQ(third.takeValue(), jsonResponse(200, "{}")) << "an empty queue gives the built-in default";
    EXPECT_TRUE(third.takeValue().success);
    EXPECT_EQ(rank.takeValue().data, R"({"rank":7})");

    EXPECT_EQ(fake_.calls(), (std::vector<RecordedCall>{{"getRootChildren", "c1", ""},
                                                        {"getRootChildren", "c2", ""},
                                                        {"getRootChildren", "c1", ""},
                                                        {"getRootChildren", "c1", ""},
                                                        {"getSyncRank", "c1", ""}}));
    EXPECT_EQ(fake_.callCount("getRootChildren", "c1"), 3u);

    // The misspelled name must be refused when scripted; otherwise a typo would leave an outcome
    // that no call ever plays.
    EXPECT_THROW(fake_.script("getRootChildern", ScriptedOutcome{}), std::invalid_argument);
}

TEST_F(FakeQuarnServiceTest, DelayedAnswerArrivesOnlyWhenVirtualTimeReachesIt) {
    fake_.script("enumerateChanges",
                 ScriptedOutcome::answering(jsonResponse(200, R"({"changes":[]})")).after(30s));

    auto poll = runtime::spawn(main(), fake_.enumerateChanges("c1", "anchor-1", 100, 30));
    // The advance stops one second short of the delay, to show that the call is on record while
    // its answer is still outstanding.
    clock_.advance(29s);
    EXPECT_FALSE(poll.isFinished());
    EXPECT_EQ(
        fake_.calls("enumerateChanges"),
        (std::vector<RecordedCall>{{"enumerateChanges", "c1", "anchor=anchor-1 limit=100 waitSeconds=30"}}))
        << "the call is recorded when it starts";

    clock_.advance(1s);
    ASSERT_TRUE(poll.isFinished());
    EXPECT_EQ(poll.takeValue().data, R"({"changes":[]})");
}

TEST_F(FakeQuarnServiceTest, CancellingTheCallingTaskEndsADelayedCall) {
    fake_.script("getItemMetadata", ScriptedOutcome().after(1h));

    auto call = runtime::spawn(main(), fake_.getItemMetadata("c1", "file-1"));
    clock_.runUntilIdle();
    // One pending timer shows that the call has reached its delay, so the cancel below interrupts
    // a real wait and not a call that has yet to start.
    EXPECT_EQ(clock_.timers().pendingCount(), 1u);

    call.cancel();
    clock_.runUntilIdle();
    ASSERT_TRUE(call.isFinished());
    EXPECT_TRUE(endedCancelled(call));
    EXPECT_EQ(clock_.timers().pendingCount(), 0u);
}

// Calls made on other threads: a test that sees a delayed call may move the clock on past its delay, so the
// call must not be seen before its timer is armed.
TEST_F(FakeQuarnServiceTest, ADelayedCallIsSeenOnlyOnceItsDelayIsArmed) {
    constexpr std::size_t kCalls = 300;
    // A default is not used up, so each of the 300 calls gets the delay.
    fake_.setDefault("getItemMetadata", ScriptedOutcome().after(1s));
    std::vector<runtime::TaskHandle> calls;
    for (std::size_t call = 0; call < kCalls; ++call) {
        calls.push_back(runtime::spawn(clock_.pool().executor(), fake_.getItemMetadata("c1", "file-1")));
    }
    std::size_t unarmedSightings = 0;
    ASSERT_TRUE(clock_.runUntil([&] {
        // seen is read before the pending count, and the order matters. The clock stands still, so
        // timers are added but do not fire, and a count read later can only be higher. Five calls
        // seen with four timers pending would therefore mean a call recorded ahead of its timer;
        // read the other way round, a call arriving in between would look the same.
        const auto seen = fake_.callCount("getItemMetadata");
        unarmedSightings += seen > clock_.timers().pendingCount() ? 1 : 0;
        return seen == kCalls;
    }));
    EXPECT_EQ(unarmedSightings, 0u);

    // All delays are armed by now, so one step of 1s ends them; the tasks finish on pool threads,
    // which is why the test waits for them.
    clock_.advance(1s);
    ASSERT_TRUE(clock_.runUntil([&] {
        return std::all_of(calls.begin(), calls.end(), [](const auto& call) { return call.isFinished(); });
    }));
}

TEST_F(FakeQuarnServiceTest, ConnectAwaitsTheDialLookupAndRemembersTheConsole) {
    // consoleId is taken by value so that the coroutine's frame holds its own copy across the
    // sleep; a reference could dangle by the time it is compared.
    fake_.lanDialURLProvider = [](std::string consoleId) -> asio::awaitable<std::optional<std::string>> {
        co_await runtime::sleepFor(2s);
        if (consoleId == "c1") {
            co_return "https://127.0.0.1:8443";
        }
        co_return std::nullopt;
    };
    fake_.script("connect", "c2", ScriptedOutcome::failing(SDKError(SDKErrorCode::transport, "no route")));

    auto c1 = runtime::spawn(main(), fake_.connect("c1", "token-1"));
    auto c2 = runtime::spawn(main(), fake_.connect("c2", "token-2"));
    clock_.advance(1s);
    EXPECT_FALSE(c1.isFinished());
    EXPECT_FALSE(c2.isFinished()) << "both lookups wait at once on the one main thread";
    EXPECT_TRUE(fake_.connectedConsoles().empty());
    // A lookup is recorded with its answer, so it does not show until the provider returns.
    EXPECT_EQ(fake_.callCount("lanDialURLProvider"), 0u);

    // Two seconds in all is enough for both lookups; had c2 waited for c1, it would need four.
    clock_.advance(1s);
    ASSERT_TRUE(c1.isFinished() && c2.isFinished());
    EXPECT_EQ(c1.error(), nullptr);
    EXPECT_EQ(sdkErrorOf(c2), SDKErrorCode::transport);
    EXPECT_EQ(fake_.calls("lanDialURLProvider"),
              (std::vector<RecordedCall>{{"lanDialURLProvider", "c1", "answer=https://127.0.0.1:8443"},
                                         {"lanDialURLProvider", "c2", "answer=<none>"}}));
    EXPECT_EQ(fake_.connectedConsoles(), (std::map<std::string, std::string>{{"c1", "token-1"}}))
        << "a failed connect holds no console";
    EXPECT_EQ(fake_.currentLanDialURL("c1"), "https://127.0.0.1:8443");
    EXPECT_EQ(fake_.currentLanDialURL("c2"), std::nullopt);

    // Without a provider there is no lookup to wait for, so c3 connects with no advance of the
    // clock.
    fake_.lanDialURLProvider = nullptr;
    auto c3 = runtime::spawn(main(), fake_.connect("c3", "token-3"));
    clock_.runUntilIdle();
    EXPECT_EQ(fake_.connectedConsoles().size(), 2u);

    // An empty console id disconnects c1 and c3 together and clears the dial URL as well.
    auto all = runtime::spawn(main(), fake_.disconnect(""));
    clock_.runUntilIdle();
    ASSERT_TRUE(all.isFinished());
    EXPECT_TRUE(fake_.connectedConsoles().empty());
    EXPECT_EQ(fake_.currentLanDialURL("c1"), std::nullopt);
}

TEST_F(FakeQuarnServiceTest, EventsReachEveryHandlerOnTheFakesOwnThread) {
    struct Delivery {
        std::string handler;
        std::string consoleId;
        std::string messageType;
        std::string eventType;
        std::string payload;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    const auto handlerNamed = [&](std::string name) {
        // name is captured by copy because the handler outlives the handlerNamed call; mutex and
        // deliveries belong to the test and are taken by reference.
        return [&, name](const std::string& consoleId, const std::string& messageType,
                         const std::string& eventType, const std::string& payload) {
            std::lock_guard lock(mutex);
            deliveries.push_back(
                {name, consoleId, messageType, eventType, payload, std::this_thread::get_id()});
        };
    };
    fake_.addEventHandler("main-app", handlerNamed("main-app"));
    fake_.addEventHandler("connection-manager", handlerNamed("connection-manager"));

    fake_.emitEvent("c1", "event", "CONSOLE_OFFLINE", R"({"reason":"gone"})");
    {
        // The lock is confined to this block. Were it still held at the next emitEvent, the
        // handler would wait for the mutex while emitEvent waited for the handler.
        std::lock_guard lock(mutex);
        ASSERT_EQ(deliveries.size(), 2u) << "delivered before emitEvent returned";
        for (const auto& delivery : deliveries) {
            EXPECT_EQ(delivery.consoleId, "c1");
            EXPECT_EQ(delivery.messageType, "event");
            EXPECT_EQ(delivery.eventType, "CONSOLE_OFFLINE");
            EXPECT_EQ(delivery.payload, R"({"reason":"gone"})");
            EXPECT_NE(delivery.thread, std::this_thread::get_id());
            EXPECT_EQ(delivery.thread, fake_.eventThreadId());
        }
        deliveries.clear();
    }

    fake_.removeEventHandler("main-app");
    fake_.emitEvent("c1", "event", "CONSOLE_ONLINE", "{}");
    std::lock_guard lock(mutex);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].handler, "connection-manager");
    EXPECT_EQ(fake_.eventHandlerIds(), std::vector<std::string>{"connection-manager"});
}

TEST_F(FakeQuarnServiceTest, TransfersReportScriptedProgressAndAreRecordedReadably) {
    fake_.script("downloadFile", ScriptedOutcome().reporting({{4, 10}, {10, 10}}));
    fake_.setCancelTaskResult(true);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reported;
    const common::QuarnService::ProgressHandler progress = [&](std::uint64_t completed, std::uint64_t total) {
        reported.emplace_back(completed, total);
    };

    auto download = runtime::spawn(
        main(), fake_.downloadFile("c1", "file-1", "/transfer/a.bin", 10, std::nullopt, "op-1", progress));
    clock_.runUntilIdle();
    ASSERT_TRUE(download.isFinished());
    EXPECT_EQ(reported, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 10}, {10, 10}}));
    EXPECT_TRUE(fake_.cancelTask("c1", "task-9"));

    // The missing ctag is written as a marker and the progress handler is left out, so a record
    // compares as plain text.
    EXPECT_EQ(fake_.calls(),
              (std::vector<RecordedCall>{
                  {"downloadFile", "c1",
                   "fileId=file-1 localPath=/transfer/a.bin fileSize=10 ctag=<none> operationId=op-1"},
                  {"cancelTask", "c1", "taskId=task-9"}}));
}

}  // namespace
}  // namespace quarn::testing
