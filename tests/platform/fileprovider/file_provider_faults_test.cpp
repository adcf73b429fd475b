/*
 * Exercises the switchboard through which tests make File Provider calls fail or stall, and shows
 * that a call ends exactly once however it is ended. Most tests reach it through the fixture's
 * system: they arm a fault, start a call, let the test clock run and then release, cancel or
 * reset. The observe coroutine turns each ending into a short text and a count. The last test
 * drives the faults object directly, without a system or a clock.
 */
#include "platform/fileprovider/file_provider_faults.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file_provider_fixture.hpp"
#include "runtime/continuation.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// How one call ended, and how many times it did.
struct Outcome {
    // Atomic because a call may end on a pool thread while the test polls the count.
    std::atomic<int> completions{0};
    std::string result;
};

// The outcome is held by plain pointer and has to outlive the task. Exceptions other than the two
// caught here pass through and leave the count as it was.
asio::awaitable<void> observe(asio::awaitable<void> call, Outcome* outcome) {
    try {
        co_await std::move(call);
        outcome->result = "ok";
    } catch (const FileProviderError& error) {
        outcome->result = "error " + std::to_string(error.code());
    } catch (const runtime::CancellationError&) {
        outcome->result = "cancelled";
    }
    // Raised after the result is written, so whoever sees a count above zero can also read the
    // text.
    ++outcome->completions;
}

class FileProviderFaultsTest : public FileProviderTest {
  protected:
    FileProviderFaults& faults() { return system().faults(); }

    std::shared_ptr<FileProviderManager> registered(const FileProviderDomain& domain) {
        await(system().addDomain(domain));
        return system().managerForDomain(domain);
    }
};

TEST_F(FileProviderFaultsTest, AFailedCallChangesNothingAndOnlyTheCountedCallsFail) {
    const auto unreachable = makeFileProviderError(FileProviderErrorCode::serverUnreachable);
    // Without a count and a domain the fault hits one call: the first addDomain fails and the same
    // call further down succeeds.
    faults().failNext(FileProviderOperation::addDomain, unreachable);

    const FileProviderError error = errorOf(system().addDomain(kAlpha));
    EXPECT_EQ(error.domain(), "NSFileProviderErrorDomain");
    EXPECT_EQ(error.code(), -1004);
    // The failure comes before any effect: no domain is listed, and neither the registry file nor
    // the domain's folder is created.
    EXPECT_TRUE(await(system().getDomains()).empty());
    EXPECT_FALSE(fs::exists(registryFile()));
    EXPECT_FALSE(fs::exists(domainsDir() / "Alpha"));

    await(system().addDomain(kAlpha));
    const auto alpha = system().managerForDomain(kAlpha);
    const auto beta = registered(kBeta);

    // Two failures for Beta's working set only; Alpha's signals pass.
    faults().failNext(FileProviderOperation::signalEnumerator, unreachable, 2, kBeta.identifier);
    // Alpha's signal passes and does not use up one of Beta's two failures. Beta then fails twice
    // and succeeds at the third call.
    await(alpha->signalEnumerator(FileProviderContainer::workingSet));
    EXPECT_EQ(errorOf(beta->signalEnumerator(FileProviderContainer::workingSet)).code(), -1004);
    EXPECT_EQ(errorOf(beta->signalEnumerator(FileProviderContainer::workingSet)).code(), -1004);
    await(beta->signalEnumerator(FileProviderContainer::workingSet));

    // An injected failure of a state change leaves the state as it was.
    faults().failNext(FileProviderOperation::disconnect, unreachable);
    errorOf(alpha->disconnect("Removing domain", {}));
    EXPECT_FALSE(alpha->isDisconnected());
}

TEST_F(FileProviderFaultsTest, AStalledCallWaitsUntilTheTestReleasesIt) {
    const auto manager = registered(kAlpha);
    faults().stallNext(FileProviderOperation::signalEnumerator);
    faults().stallNext(FileProviderOperation::addDomain);

    Outcome signal;
    Outcome add;
    start(observe(manager->signalEnumerator(FileProviderContainer::workingSet), &signal));
    start(observe(system().addDomain(kBeta), &add));
    // An hour passes to show that a stalled call has no timeout of its own.
    clock_.advance(1h);
    EXPECT_EQ(signal.completions, 0);
    EXPECT_EQ(faults().stalledCount(FileProviderOperation::signalEnumerator), 1u);
    EXPECT_EQ(faults().stalledCount(FileProviderOperation::addDomain), 1u);
    // A stalled add does not block other calls, so the domains can be listed meanwhile.
    EXPECT_THAT(await(system().getDomains()), ElementsAre(kAlpha)) << "a stalled add has not happened yet";

    // Release returns how many waiting calls it ended, and it touches the named operation alone,
    // so the add is still waiting below.
    EXPECT_EQ(faults().release(FileProviderOperation::signalEnumerator), 1u);
    clock_.runUntilIdle();
    EXPECT_EQ(signal.result, "ok");
    EXPECT_EQ(add.completions, 0);

    EXPECT_EQ(faults().release(FileProviderOperation::addDomain), 1u);
    clock_.runUntilIdle();
    EXPECT_EQ(add.result, "ok");
    EXPECT_THAT(await(system().getDomains()), ElementsAre(kAlpha, kBeta));
    // The call was stalled and then carried on, yet it is logged once.
    EXPECT_EQ(manager->callsNamed("signalEnumerator").size(), 1u);
}

TEST_F(FileProviderFaultsTest, AStalledCallReleasedWithAnErrorFailsWithIt) {
    const auto manager = registered(kAlpha);
    faults().stallNext(FileProviderOperation::waitForStabilization);
    auto task = start(manager->waitForStabilization());
    // The call has to reach its stall first, because release ends calls that are already waiting.
    clock_.runUntilIdle();

    EXPECT_EQ(faults().release(FileProviderOperation::waitForStabilization,
                               makeFileProviderError(FileProviderErrorCode::notAuthenticated)),
              1u);
    clock_.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    try {
        std::rethrow_exception(task.error());
    } catch (const FileProviderError& error) {
        EXPECT_TRUE(error.is(FileProviderErrorCode::notAuthenticated));
    }
}

TEST_F(FileProviderFaultsTest, CancellingTheAwaitingTaskEndsAStalledCallWithoutDoingIt) {
    const auto manager = registered(kAlpha);
    faults().stallNext(FileProviderOperation::disconnect);
    Outcome outcome;
    auto task = start(observe(manager->disconnect("Removing domain", {}), &outcome));
    clock_.runUntilIdle();

    task.cancel();
    clock_.runUntilIdle();
    EXPECT_EQ(outcome.result, "cancelled");
    EXPECT_FALSE(manager->isDisconnected());
    // Cancelling also takes the call off the list of waiting ones, so a later release finds
    // nothing and cannot answer it a second time.
    EXPECT_EQ(faults().stalledCount(FileProviderOperation::disconnect), 0u);
    EXPECT_EQ(faults().release(FileProviderOperation::disconnect), 0u);
}

TEST_F(FileProviderFaultsTest, EveryCallCompletesExactlyOnceWhateverEndsIt) {
    const auto manager = registered(kAlpha);
    const auto quota = makeFileProviderError(FileProviderErrorCode::insufficientQuota);
    faults().failNext(FileProviderOperation::reconnect, quota);
    faults().stallNext(FileProviderOperation::signalEnumerator);
    faults().stallNext(FileProviderOperation::waitForStabilization);
    faults().stallNext(FileProviderOperation::disconnect);
    faults().stallNext(FileProviderOperation::reimportItems);

    struct Case {
        std::string name;
        // An awaitable can be moved but not copied, so the cases are pushed one by one and each
        // call is moved out when it is started.
        asio::awaitable<void> call;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"answered at once", manager->signalErrorResolved(quota), "ok"});
    cases.push_back({"failed at once", manager->reconnect(), "error -1003"});
    cases.push_back({"released", manager->signalEnumerator(FileProviderContainer::workingSet), "ok"});
    cases.push_back({"released with an error", manager->waitForStabilization(), "error -1003"});
    cases.push_back({"cancelled", manager->disconnect("Removing domain", {}), "cancelled"});
    cases.push_back({"released by a reset", manager->reimportItems("item"), "ok"});

    // An Outcome holds an atomic and cannot be moved. Keeping each on the heap also keeps the
    // pointers given to the tasks valid while the vector grows.
    std::vector<std::unique_ptr<Outcome>> outcomes;
    std::vector<runtime::TaskHandle> tasks;
    for (auto& c : cases) {
        outcomes.push_back(std::make_unique<Outcome>());
        tasks.push_back(start(observe(std::move(c.call), outcomes.back().get())));
    }
    clock_.runUntilIdle();
    faults().release(FileProviderOperation::signalEnumerator);
    faults().release(FileProviderOperation::waitForStabilization, quota);
    // Index 4 is the case named "cancelled", so the order of the cases above matters here.
    tasks[4].cancel();
    // Reset lets the calls that still wait go on as if released without an error, which ends
    // reimportItems with "ok". It runs before the clock does, and the call cancelled just above
    // must still end as cancelled.
    faults().reset();
    clock_.runUntilIdle();

    // Every way of ending a call, tried again on all of them, finds nothing left to end.
    for (const auto operation :
         {FileProviderOperation::signalEnumerator, FileProviderOperation::waitForStabilization,
          FileProviderOperation::disconnect, FileProviderOperation::reimportItems}) {
        EXPECT_EQ(faults().release(operation), 0u);
        EXPECT_EQ(faults().release(operation, quota), 0u);
    }
    // The tasks have finished by now. Cancelling them again must not add a completion, which the
    // counts below would show as 2.
    for (const auto& task : tasks) {
        task.cancel();
    }
    faults().reset();
    clock_.runUntilIdle();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcomes[i]->completions, 1);
        EXPECT_EQ(outcomes[i]->result, cases[i].expected);
    }
}

TEST_F(FileProviderFaultsTest, CallsFromManyThreadsAtOnceAllCompleteAndAllCount) {
    constexpr int kDomains = 12;
    std::vector<std::unique_ptr<Outcome>> outcomes;
    std::vector<FileProviderDomain> added;
    for (int i = 0; i < kDomains; ++i) {
        // All domains share one display name, so they compete for the same folder name while their
        // identifiers differ.
        added.push_back({"domain_" + std::to_string(i), "Shared name"});
        outcomes.push_back(std::make_unique<Outcome>());
        // Each task runs on its own strand of the pool.
        runtime::spawn(clock_.pool().executor(),
                       observe(system().addDomain(added.back()), outcomes.back().get()));
    }
    // Waits until each of the twelve calls has completed at least once. The exact count is checked
    // afterwards.
    ASSERT_TRUE(clock_.runUntil([&] {
        for (const auto& outcome : outcomes) {
            if (outcome->completions == 0) {
                return false;
            }
        }
        return true;
    }));
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome->completions, 1);
        EXPECT_EQ(outcome->result, "ok");
    }

    // The list comes from the restarted system, so an addition lost when several calls saved at
    // once would be missing here.
    const auto listed = await(restart()->getDomains());
    // The order is left open, because the calls may finish in any order.
    EXPECT_THAT(listed, ::testing::UnorderedElementsAreArray(added));
    std::set<fs::path> roots;
    for (const auto& domain : listed) {
        roots.insert(await(system().managerForDomain(domain)->userVisibleURL()));
    }
    // Equal paths fall together in the set, so two domains with one folder would leave fewer than
    // twelve entries.
    EXPECT_EQ(roots.size(), static_cast<std::size_t>(kDomains)) << "no two domains share a folder";
}

// A call that the rules' verdict stalled waits from the verdict on, before whatever runs it next has started
// to wait: a release at once reaches it, and it is answered once, however its wait ends.
TEST(FileProviderFaultsVerdictTest, ACallStalledByAVerdictWaitsFromTheVerdictOnAndIsAnsweredOnce) {
    enum class End { release, releaseOne, releaseWithError, reset, faultsGone };
    struct Case {
        const char* name;
        End end;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"released", End::release, "ok"},
        {"released one by one", End::releaseOne, "ok"},
        {"released with an error", End::releaseWithError, "error"},
        {"reset", End::reset, "ok"},
        {"faults gone", End::faultsGone, "dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by pointer so that one case can destroy the faults while a call is still waiting.
        auto faults = std::make_shared<FileProviderFaults>();
        faults->stallNext(FileProviderOperation::evictItem);
        const auto verdict = faults->verdictFor(FileProviderOperation::evictItem, "domain");
        ASSERT_TRUE(verdict.stalled);
        std::vector<std::string> answers;
        // The callback gets a null error for a plain release and otherwise the exception that the
        // call should end with.
        faults->waitWhileStalled(FileProviderOperation::evictItem, [&answers](std::exception_ptr error) {
            try {
                if (error) {
                    std::rethrow_exception(error);
                }
                answers.push_back("ok");
            } catch (const FileProviderError&) {
                answers.push_back("error");
            } catch (const quarn::runtime::ContinuationDroppedError&) {
                answers.push_back("dropped");
            }
        });
        EXPECT_EQ(faults->stalledCount(FileProviderOperation::evictItem), 1u);
        EXPECT_TRUE(answers.empty());
        switch (c.end) {
            case End::release:
                EXPECT_EQ(faults->release(FileProviderOperation::evictItem), 1u);
                break;
            case End::releaseOne:
                EXPECT_EQ(faults->release(FileProviderOperation::evictItem, 1, 0), 1u);
                break;
            case End::releaseWithError:
                EXPECT_EQ(faults->release(FileProviderOperation::evictItem,
                                          makeFileProviderError(FileProviderErrorCode::notAuthenticated)),
                          1u);
                break;
            case End::reset:
                faults->reset();
                break;
            case End::faultsGone:
                // Destroying the faults answers the waiting call with ContinuationDroppedError, so
                // its caller is not left waiting for ever.
                faults.reset();
                break;
        }
        // Checked with no clock or pool in between, so the answer has to arrive within the ending
        // call itself.
        EXPECT_THAT(answers, ElementsAre(c.expected));
        // The pointer is null after the case that destroyed the faults.
        if (faults) {
            EXPECT_EQ(faults->stalledCount(FileProviderOperation::evictItem), 0u);
            EXPECT_EQ(faults->release(FileProviderOperation::evictItem), 0u) << "answered once";
        }
        // Destroying the faults now must not answer the call again. In the last case the pointer
        // is already null and this does nothing.
        faults.reset();
        EXPECT_EQ(answers.size(), 1u);
    }
}

}  // namespace
}  // namespace quarn::platform
