#include "common/network/clock_skew_detector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "sim_sntp_server.hpp"
#include "support/environment_fixture.hpp"

namespace quarn::common {
namespace {

using namespace std::chrono_literals;
using Reply = tools::SimSntpServer::Reply;

// The responder stamps a request's arrival by carrying the kernel's real-time receive stamp onto the test's
// frozen clock, which moves a measure by half the real time the responder took to wake: milliseconds on a
// loaded machine.
constexpr double kTolerance = 0.05;

class ClockSkewDetectorTest : public testing::EnvironmentTest {
  protected:
    void useServers(std::vector<std::string> servers) {
        environment_.settings.timeServers = std::move(servers);
    }

    runtime::Task<std::optional<double>> startMeasuring() {
        return runtime::spawn(clock_.mainExecutor(), detector_.measureClockSkew());
    }

    // The measurement's answer once it has ended (waiting for the pool's real threads, never for a limit).
    std::optional<double> answerOf(const runtime::Task<std::optional<double>>& task) {
        EXPECT_TRUE(clock_.runUntil([&] { return task.isFinished(); }));
        if (!task.isFinished() || task.error()) {
            ADD_FAILURE() << "the measurement did not answer";
            return std::nullopt;
        }
        return task.takeValue();
    }

    // Runs the main loop until `server` has had `count` requests in all.
    bool requested(const tools::SimSntpServer& server, std::size_t count = 1) {
        return clock_.runUntil([&] { return server.requestCount() >= count; });
    }

    // Gives the pool a moment: true when the task is still waiting afterwards.
    bool stillWaiting(const runtime::Task<std::optional<double>>& task) {
        clock_.runUntil([&] { return task.isFinished(); }, 50ms);
        return !task.isFinished();
    }

    SntpClockSkewDetector detector_{environment_};
    tools::SimSntpServer first_{clock_.wallClock()};
    tools::SimSntpServer second_{clock_.wallClock()};
};

TEST_F(ClockSkewDetectorTest, MeasuresThisComputersClockMinusTheServers) {
    useServers({first_.address()});
    for (const double skew : {1000.5, -1000.5, 0.0}) {
        SCOPED_TRACE(skew);
        first_.setClockOffset(std::chrono::duration<double>(-skew));
        const auto measured = answerOf(startMeasuring());
        ASSERT_TRUE(measured.has_value());
        EXPECT_NEAR(*measured, skew, kTolerance);
    }
}

TEST_F(ClockSkewDetectorTest, WithoutServersThereIsNoMeasurementAtAll) {
    const auto task = startMeasuring();
    clock_.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.takeValue(), std::nullopt);
    EXPECT_EQ(clock_.timers().pendingCount(), 0u) << "nothing was armed";
}

TEST_F(ClockSkewDetectorTest, ASilentServerGivesNoneWhenItsTimeIsUp) {
    first_.setReplies({});
    useServers({first_.address()});
    const auto task = startMeasuring();
    ASSERT_TRUE(requested(first_));
    EXPECT_TRUE(stillWaiting(task));

    clock_.advance(1499ms);
    EXPECT_TRUE(stillWaiting(task));
    clock_.advance(1ms);
    EXPECT_EQ(answerOf(task), std::nullopt);
}

TEST_F(ClockSkewDetectorTest, TheWholeMeasurementIsBounded) {
    SntpClockSkewDetector patient(environment_, {.perServer = 10s, .overall = 4s});
    first_.setReplies({});
    useServers({first_.address()});
    const auto task = runtime::spawn(clock_.mainExecutor(), patient.measureClockSkew());
    ASSERT_TRUE(requested(first_));

    clock_.advance(3999ms);
    EXPECT_TRUE(stillWaiting(task));
    clock_.advance(1ms);
    EXPECT_EQ(answerOf(task), std::nullopt);
}

TEST_F(ClockSkewDetectorTest, ASilentFirstServerHandsOverToTheNext) {
    first_.setReplies({});
    second_.setClockOffset(std::chrono::duration<double>(-1000.5));
    useServers({first_.address(), second_.address()});
    const auto task = startMeasuring();
    ASSERT_TRUE(requested(first_));
    EXPECT_TRUE(stillWaiting(task));
    EXPECT_EQ(second_.requestCount(), 0u) << "one server at a time";

    clock_.advance(1500ms);
    const auto measured = answerOf(task);
    ASSERT_TRUE(measured.has_value());
    EXPECT_NEAR(*measured, 1000.5, kTolerance);
}

TEST_F(ClockSkewDetectorTest, UnreadableEntriesAndRefusingServersAreLeftAtOnce) {
    std::string closedPort;
    {
        const tools::SimSntpServer gone(clock_.wallClock());
        closedPort = gone.address();
    }
    first_.setClockOffset(std::chrono::duration<double>(-7.25));
    useServers({"127.0.0.1:notaport", "127.0.0.1:0", "[::1", "", closedPort, first_.address()});

    // No time passes: the entries before the good server cost no limit.
    const auto measured = answerOf(startMeasuring());
    ASSERT_TRUE(measured.has_value());
    EXPECT_NEAR(*measured, 7.25, kTolerance);
}

TEST_F(ClockSkewDetectorTest, InvalidAnswersAreIgnored) {
    for (const Reply invalid : {Reply::garbage, Reply::wrongMode, Reply::wrongOriginate, Reply::stratumZero,
                                Reply::leapAlarm, Reply::zeroTransmit}) {
        SCOPED_TRACE(static_cast<int>(invalid));
        // Taken for an answer, the invalid reply would measure +500 s.
        first_.setReplies({invalid});
        first_.setClockOffset(std::chrono::duration<double>(-500));
        second_.setClockOffset(std::chrono::duration<double>(-1000.5));
        useServers({first_.address(), second_.address()});
        const auto requestsBefore = first_.requestCount();

        const auto task = startMeasuring();
        ASSERT_TRUE(requested(first_, requestsBefore + 1));
        clock_.advance(1500ms);
        const auto measured = answerOf(task);
        ASSERT_TRUE(measured.has_value());
        EXPECT_NEAR(*measured, 1000.5, kTolerance);
    }
}

TEST_F(ClockSkewDetectorTest, AValidAnswerAfterInvalidOnesStillCounts) {
    first_.setReplies({Reply::garbage, Reply::wrongMode, Reply::wrongOriginate, Reply::stratumZero,
                       Reply::leapAlarm, Reply::zeroTransmit, Reply::correct});
    first_.setClockOffset(std::chrono::duration<double>(42));
    useServers({first_.address()});

    const auto measured = answerOf(startMeasuring());
    ASSERT_TRUE(measured.has_value());
    EXPECT_NEAR(*measured, -42.0, kTolerance);
}

TEST_F(ClockSkewDetectorTest, CancellingTheCallerEndsTheMeasurementAtOnce) {
    first_.setReplies({});
    second_.setReplies({});
    useServers({first_.address(), second_.address()});
    const auto task = startMeasuring();
    ASSERT_TRUE(requested(first_));

    task.cancel();
    ASSERT_TRUE(clock_.runUntil([&] { return task.isFinished(); }));
    ASSERT_NE(task.error(), nullptr);
    EXPECT_THROW(std::rethrow_exception(task.error()), runtime::CancellationError);

    // The exchange on the pool ended too: no later server is asked, whatever time passes.
    clock_.advance(10s);
    clock_.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(second_.requestCount(), 0u);
}

}  // namespace
}  // namespace quarn::common
