/*
 * Checks the signals the controller sends to registered domains: resolved errors, enumerator
 * signals and the disconnects made on quitting, plus the lookups that choose domains from a list.
 * Each test registers domains in the fake provider, runs a controller coroutine on the main thread
 * and compares the calls recorded by each domain's manager, arguments included. Faults set for one
 * operation, and where needed for one domain, show that a failure stays with its domain and does
 * not stop the others.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/quarn_app_controller.hpp"
#include "fileprovider/domain_lookups.hpp"
#include "runtime/when_all.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

class DomainSignalsTest : public testing::AppHarness {
  protected:
    // Returns the calls with their arguments, so tests can check which container or error code was
    // sent. The domain must have a manager, so it has to be registered first.
    std::vector<platform::FileProviderCall> calls(const platform::FileProviderDomain& domain,
                                                  const std::string& name) {
        return fileProvider_.managerForDomain(domain)->callsNamed(name);
    }

    const platform::FileProviderDomain a_{"quarn_a", "A"};
    const platform::FileProviderDomain b_{"quarn_b", "B"};
    const std::string workingSet_{"NSFileProviderWorkingSetContainerItemIdentifier"};
    const std::string root_{"NSFileProviderRootContainerItemIdentifier"};
    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
};

// The console id a.b:c becomes the ending a_b_c, which both first and second have; the earlier one
// in the list wins. b_c_d occurs in no identifier as an ending, so nothing is found.
TEST_F(DomainSignalsTest, LookupsOverDomainLists) {
    const platform::FileProviderDomain first{"x_quarn_a_b_c", "first"};
    const platform::FileProviderDomain second{"y_quarn_a_b_c", "second"};
    const platform::FileProviderDomain other{"quarn_d", "other"};
    // The order matters: the filtered lists below must keep it, whatever the order of the
    // identifiers they are given.
    const DomainList domains{other, first, second};

    EXPECT_EQ(domainForConsole(domains, common::consoleIdAsDomainEnding("a.b:c")), first);
    EXPECT_EQ(domainForConsole({}, "a_b_c"), std::nullopt);
    EXPECT_EQ(domainForConsole(domains, "b_c_d"), std::nullopt);
    EXPECT_EQ(firstDomainWithIdentifier(domains, "quarn_d"), other);
    EXPECT_EQ(authorizedDomains(domains, {"y_quarn_a_b_c", "quarn_d"}), (DomainList{other, second}));
    // The complement of the authorized list: the domains whose identifier is not among those
    // given.
    EXPECT_EQ(staleDomains(domains, {"y_quarn_a_b_c"}), (DomainList{other, first}));
}

TEST_F(DomainSignalsTest, AuthErrorsAreResolvedOnlyForAuthorizedDomains) {
    addDomain(a_);
    addDomain(b_);
    runOnMain(controller_->resolveAuthErrorsForAuthorizedDomains());
    EXPECT_TRUE(calls(a_, "signalErrorResolved").empty())
        << "the user's switch is off: nothing is authorized";

    // Only b is authorized although both are registered, so a must get no signal.
    controller_->authorizedDomainIds = {"quarn_b"};
    runOnMain(controller_->resolveAuthErrorsForAuthorizedDomains());
    EXPECT_TRUE(calls(a_, "signalErrorResolved").empty());
    EXPECT_EQ(calls(b_, "signalErrorResolved"),
              (std::vector<platform::FileProviderCall>{
                  {"signalErrorResolved", {"NSFileProviderErrorDomain", "-1000"}}}));
}

// The recorded codes tell the two recoveries apart: -1003 goes with .insufficientQuota and -1000
// with .notAuthenticated, as the log lines below name them.
TEST_F(DomainSignalsTest, QuotaAndLanRecoveriesResolveTheirErrorAndNameTheConsoleShortened) {
    addDomain(a_);
    // 26 characters, so the log's cut after the first 20 is visible: it ends at j and drops
    // KLMNOP.
    const std::string consoleId = "0123456789abcdefghijKLMNOP";
    runOnMain(controller_->signalQuotaRecovered("quarn_unknown", consoleId));
    EXPECT_EQ(logCount("Quota recovered"), 0) << "a domain the registry does not hold logs nothing";

    runOnMain(controller_->signalQuotaRecovered(a_.identifier, consoleId));
    runOnMain(controller_->signalLanAuthRecovered(a_.identifier, consoleId));
    EXPECT_EQ(calls(a_, "signalErrorResolved"),
              (std::vector<platform::FileProviderCall>{
                  {"signalErrorResolved", {"NSFileProviderErrorDomain", "-1003"}},
                  {"signalErrorResolved", {"NSFileProviderErrorDomain", "-1000"}}}));
    // Two recoveries leave a single working-set signal between them, so only one of them signals
    // the enumerator.
    EXPECT_EQ(calls(a_, "signalEnumerator"),
              (std::vector<platform::FileProviderCall>{{"signalEnumerator", {workingSet_}}}));
    EXPECT_EQ(
        logCount("Quota recovered on console 0123456789abcdefghij — resolved .insufficientQuota for quarn_a"),
        1);
    EXPECT_EQ(
        logCount(
            "LAN auth recovered on console 0123456789abcdefghij — resolved .notAuthenticated for quarn_a"),
        1);
}

// Each domain gets a working-set signal and then a root signal; an error ends the sequence for
// that domain alone.
TEST_F(DomainSignalsTest, SignalAllDomainsWarnsForAFailingDomainAndGoesOn) {
    addDomain(a_);
    addDomain(b_);
    // The last two arguments limit the fault to one failure and to domain a, so b is signalled
    // normally whichever comes first.
    fileProvider_.faults().failNext(
        platform::FileProviderOperation::signalEnumerator,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable,
                                        "the server is unreachable"),
        1, a_.identifier);
    runOnMain(controller_->signalAllDomains());

    EXPECT_EQ(logCount("Failed to signal domain A: the server is unreachable"), 1);
    // The one recorded call is the failed working-set signal itself, as the fake records a call
    // even when it fails.
    EXPECT_TRUE(calls(a_, "signalEnumerator").size() == 1)
        << "no root signal after a failed working-set signal";
    EXPECT_EQ(calls(b_, "signalEnumerator"),
              (std::vector<platform::FileProviderCall>{{"signalEnumerator", {workingSet_}},
                                                       {"signalEnumerator", {root_}}}));
    EXPECT_EQ(logCount("Signaled domain: B"), 1);
    EXPECT_EQ(logCount("Signaled domain: A"), 0);

    // Here the listing fails before any domain is reached, so there is one warning for the whole
    // run and none for a domain.
    fileProvider_.faults().failNext(
        platform::FileProviderOperation::getDomains,
        platform::makeCocoaError(platform::CocoaErrorCode::fileWriteUnknown, "no registry"));
    runOnMain(controller_->signalAllDomains());
    EXPECT_EQ(logCount("Failed to get domains for signaling: no registry"), 1);
}

// The three domains cover a disconnect that works, one that fails and one that can't be tried
// because the domain was never registered.
TEST_F(DomainSignalsTest, ExitGroupDisconnectsEveryDomainWithAManagerTemporarilyAndDropsFailures) {
    const platform::FileProviderDomain first{"quarn_a", "A"};
    const platform::FileProviderDomain failing{"quarn_b", "B"};
    const platform::FileProviderDomain unregistered{"quarn_c", "C"};
    addDomain(first);
    addDomain(failing);
    fileProvider_.faults().failNext(
        platform::FileProviderOperation::disconnect,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable), 1,
        failing.identifier);

    // The awaitables returned here have not started: asio runs one only when it is awaited, so the
    // disconnects happen in the group below.
    auto children = controller_->disconnectDomainsInGroup({first, failing, unregistered}, "Quitting");
    EXPECT_EQ(children.size(), 2u) << "no child for a domain without a manager";
    EXPECT_TRUE(controller_->disconnectDomainsInGroup({}, "Quitting").empty());

    bool done = false;
    // Takes over the children and waits for all of them; it reaches the flag only if the failed
    // disconnect does not throw out of whenAll.
    const auto group = [](std::vector<asio::awaitable<void>> work, bool* finished) -> asio::awaitable<void> {
        co_await runtime::whenAll(std::move(work));
        *finished = true;
    };
    runtime::spawn(clock_.mainExecutor(), group(std::move(children), &done));
    ASSERT_TRUE(clock_.runUntil([&] { return done; })) << "a failed disconnect is dropped";

    const auto manager = fileProvider_.managerForDomain(first);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->isDisconnected());
    EXPECT_EQ(manager->lastDisconnectReason(), "Quitting");
    // The options must arrive at the manager along with the reason, so both are read back from the
    // domain whose disconnect succeeded.
    EXPECT_EQ(manager->lastDisconnectOptions(), platform::DisconnectOptions{true});
}

}  // namespace
}  // namespace quarn
