/*
 * Checks that a service with no connection still answers each call, with an empty or refused
 * result where the call cannot fail and with an error elsewhere, by running its coroutines to the
 * end on a manual clock.
 */
#include "common/offline_quarn_service.hpp"

#include <gtest/gtest.h>

#include "common/quarn_error.hpp"
#include "runtime/task.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::common {
namespace {

class OfflineQuarnServiceTest : public testing::ManualClockTest {
  protected:
    template <class T>
    runtime::Task<T> run(asio::awaitable<T> operation) {
        auto task = runtime::spawn(clock_.mainExecutor(), std::move(operation));
        // Time is not advanced, so an operation that waited on a timer would still be unfinished
        // at the check below.
        clock_.runUntilIdle();
        EXPECT_TRUE(task.isFinished());
        return task;
    }

    OfflineQuarnService service_;
};

TEST_F(OfflineQuarnServiceTest, NothingIsReachableAndWhatNeverFailsAnswersEmpty) {
    EXPECT_EQ(run(service_.probe("c", "https://10.0.0.1")).takeValue(), LanProbeOutcome::refused);
    EXPECT_EQ(run(service_.getQuota("c")).takeValue(), QuarnQuotaResult{});
    EXPECT_EQ(run(service_.getStoragePools("c")).takeValue(), std::nullopt);
    EXPECT_FALSE(run(service_.disableLan("c")).error());
    EXPECT_FALSE(service_.hadDownloadBytes("c", std::chrono::seconds(30)));

    const auto storage = run(service_.getStorage("c"));
    try {
        std::rethrow_exception(storage.error());
    } catch (const SDKError& error) {
        EXPECT_EQ(error.code(), SDKErrorCode::notConnected);
    }
    EXPECT_TRUE(run(service_.enableLan("c", "https://10.0.0.1")).error());

    const auto links = run(service_.getFileShareLinks("c", "f"));
    try {
        std::rethrow_exception(links.error());
    } catch (const QuarnError& error) {
        // getFileShareLinks reports a QuarnError that carries the SDKError inside it, whereas
        // getStorage above fails with the SDKError itself.
        EXPECT_EQ(error.kind(), QuarnError::Kind::wrapped);
        EXPECT_THROW(std::rethrow_exception(error.underlying()), SDKError);
    }
}

}  // namespace
}  // namespace quarn::common
