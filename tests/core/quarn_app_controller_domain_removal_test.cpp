/*
 * Checks how domains leave the registry: by direct removal, unmounting, the user's switch, a
 * reconcile against the keychain, and shutdown. Removal has two stages. The controller first posts
 * a notice, pauses the domain and cancels the console's requests, then returns; the registry entry
 * goes a second later. Most tests therefore run the call on the main thread, advance the clock by
 * that second and pump until the registry looks as expected. Registering the domain again in
 * between calls the removal off.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/identity_app/shared_container_defaults.hpp"
#include "core/quarn_app_controller.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using platform::FileProviderDomain;
using platform::FileProviderOperation;

class DomainRemovalTest : public testing::AppHarness {
  protected:
    // What the fake registry holds, as opposed to activeDomains, which is the controller's own
    // list; the two change at different times during a removal.
    std::set<std::string> registered() { return registeredDomainIds(); }

    // Writes one credential for each console id. The ids go without the prefix that domains carry:
    // credential c1 keeps domain quarn_c1. An empty list leaves no domain with a credential, so
    // all of them become stale.
    void writeKeychain(const std::vector<std::string>& consoleIds) {
        std::vector<common::OrvexConsoleCredential> credentials;
        for (const auto& id : consoleIds) {
            common::OrvexConsoleCredential credential;
            credential.consoleID = id;
            credential.token = "t";
            credential.quarnFeature = true;
            credentials.push_back(credential);
        }
        common::OVXKeychainRepository(environment_).write(credentials, std::nullopt);
    }

    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
    const FileProviderDomain c1_{"quarn_c1", "Console 1"};
    const FileProviderDomain c2_{"quarn_c2", "Console 2"};
};

// Follows one removal through its steps, with the observer sampling the domain's state at the
// moment of the notice.
TEST_F(DomainRemovalTest, RemovalWarnsPausesCancelsAndLeavesTheRegistryASecondLater) {
    addDomain(c1_);
    // The controller finds the console to cancel through this map, from the domain's identifier
    // back to the key. The key is longer than 20 characters on purpose: the log shows its first
    // 20, c1-console-id-longer, while the service must get the whole id.
    controller_->consoleToDomainMap["c1-console-id-longer-than-twenty"] = c1_.identifier;
    controller_->quarnService = service_;
    // Stays empty if the notice is never posted, and an empty optional does not equal false, so
    // the check below also proves that the notice came.
    std::optional<bool> pausedAtNotice;
    notifications_.addObserver("quarnDomainWillBeRemoved", [&](const platform::Notification& notice) {
        EXPECT_EQ(notice.userInfo.at("domainId"), c1_.identifier);
        pausedAtNotice = fileProvider_.managerForDomain(c1_)->isDisconnected();
    });

    runOnMain(controller_->removeDomain(c1_, 0));
    EXPECT_EQ(pausedAtNotice, false) << "the notice comes before the pause";
    EXPECT_EQ(fileProvider_.managerForDomain(c1_)->lastDisconnectReason(), "Removing domain");
    EXPECT_EQ(logCount("Paused domain before removal: Console 1"), 1);
    EXPECT_EQ(
        logCount(
            "Cancelling all in-flight requests for console before removing domain: c1-console-id-longer"),
        1);
    EXPECT_EQ(service_->callCount("cancelAllInFlightRequests", "c1-console-id-longer-than-twenty"), 1);
    EXPECT_EQ(registered(), std::set<std::string>{c1_.identifier}) << "still registered when it returns";

    // The delayed half of the removal becomes due here.
    clock_.advance(1s);
    EXPECT_TRUE(clock_.runUntil([&] { return registered().empty(); }));
    EXPECT_EQ(logCount("Removing domain: Console 1"), 1);
}

TEST_F(DomainRemovalTest, UnmountForgetsTheDomainAndPassesTheModeThrough) {
    addDomain(c1_);
    addDomain(c2_);
    // Both domains are in the controller's list, so that c2_ remaining shows that only the
    // unmounted one was forgotten.
    controller_->activeDomains = {c1_, c2_};
    runOnMain(controller_->unmountDomain(c1_, 1));
    EXPECT_EQ(controller_->activeDomains, std::vector<FileProviderDomain>{c2_});
    clock_.advance(1s);
    EXPECT_TRUE(clock_.runUntil([&] { return registered() == std::set<std::string>{c2_.identifier}; }));
    // The mode given to unmountDomain, 1, comes out as the second recorded argument, and c2_ has
    // no entry.
    EXPECT_EQ(fileProvider_.callsNamed("removeDomain"),
              (std::vector<platform::FileProviderCall>{{"removeDomain", {c1_.identifier, "1"}}}));
}

// The credential's console c1 is matched to quarn_c1 in the list passed in. The last argument
// alone decides whether the client connection is dropped too.
TEST_F(DomainRemovalTest, UserSwitchOffUnmountsWithModeZeroAndDisconnectsOnlyWhenAsked) {
    addDomain(c1_);
    controller_->quarnService = service_;
    common::OrvexConsoleCredential credential;
    credential.consoleID = "c1";
    credential.token = "t";

    runOnMain(controller_->unmountForUserSwitchOff(credential, {c1_}, false));
    EXPECT_EQ(logCount("On-demand sync off by user — unmounting Console 1"), 1);
    EXPECT_EQ(service_->callCount("disconnect"), 0) << "the client connection stays";
    clock_.advance(1s);
    EXPECT_TRUE(clock_.runUntil([&] { return registered().empty(); }));

    runOnMain(controller_->unmountForUserSwitchOff(credential, {}, true));
    // This shorter text also matches the line logged by the first call, so a count of 1 means that
    // the second call added none.
    EXPECT_EQ(logCount("On-demand sync off by user — unmounting"), 1) << "no domain in the list: no unmount";
    EXPECT_EQ(logCount("On-demand sync off by user — disconnecting SDK console"), 1);
    EXPECT_EQ(service_->callCount("disconnect", "c1"), 1);
}

// The removal is already pending when the domain is registered again, and that registration has to
// cancel it.
TEST_F(DomainRemovalTest, DomainRegisteredAgainWithinTheSecondIsNotRemoved) {
    addDomain(c1_);
    runOnMain(controller_->removeDomain(c1_, 0));
    // The user's switch turned on again: the domain is registered again before the delayed removal runs.
    bool registeredAgain = false;
    const auto reRegister = [](std::shared_ptr<QuarnAppController> controller, FileProviderDomain domain,
                               bool* done) -> asio::awaitable<void> {
        // The identifier and the unchanged name are both passed as known, so this takes the path
        // that only reconnects and signals, without a new add.
        std::set<std::string> ids{domain.identifier};
        std::vector<FileProviderDomain> domains{domain};
        co_await controller->registerDomain(domain.identifier, domain.displayName, std::move(domains),
                                            std::move(ids));
        *done = true;
    };
    runtime::spawn(clock_.mainExecutor(), reRegister(controller_, c1_, &registeredAgain));
    ASSERT_TRUE(clock_.runUntil([&] { return registeredAgain; }));

    // Twice the removal's delay, so a removal still pending would have run by now.
    clock_.advance(2s);
    EXPECT_EQ(registered(), std::set<std::string>{c1_.identifier});
    // Rules out that the domain was removed and then added back, which the registry alone would
    // not show.
    EXPECT_EQ(logCount("Removing domain: Console 1"), 0);
}

// Only c1 has a credential, so quarn_c2 is stale and quarn_c1 stays.
TEST_F(DomainRemovalTest, FastReconcileRemovesOnlyDomainsOfNoKeptCredential) {
    addDomain(c1_);
    addDomain(c2_);
    writeKeychain({"c1"});
    runOnMain(controller_->fastReconcileRemovals());
    clock_.advance(1s);
    EXPECT_TRUE(clock_.runUntil([&] { return registered() == std::set<std::string>{c1_.identifier}; }));

    // The keychain still holds c1, so the switch alone makes the remaining domain go.
    common::SharedContainerDefaults(environment_).setOnDemandSyncUserEnabled(false);
    runOnMain(controller_->fastReconcileRemovals());
    clock_.advance(1s);
    EXPECT_TRUE(clock_.runUntil([&] { return registered().empty(); })) << "switch off: every domain goes";
}

// A failure must not be read as "no credentials" or "no domains", since the former would make
// every domain look stale.
TEST_F(DomainRemovalTest, FastReconcileRemovesNothingWhenTheKeychainOrTheListingFails) {
    addDomain(c1_);
    writeKeychain({"c1"});
    // Opening the stream truncates the valid file just written. The stream is a temporary, so it
    // is flushed and closed at the end of this statement, before the reconcile reads the file.
    std::ofstream(xdg_.dataHome() / "orvex-quarn" / "keychain" /
                  (environment_.settings.keychainGroup + ".json"))
        << "{ broken";
    runOnMain(controller_->fastReconcileRemovals());
    EXPECT_EQ(logCount("Fast reconcile removals failed: "), 1);

    // A readable but empty keychain makes quarn_c1 stale, so now only the failed listing keeps it
    // registered.
    writeKeychain({});
    fileProvider_.faults().failNext(
        FileProviderOperation::getDomains,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable, "no listing"));
    runOnMain(controller_->fastReconcileRemovals());
    EXPECT_EQ(logCount("Fast reconcile removals failed: no listing"), 1);
    // Longer than the one second delay, so a removal started by either call would show.
    clock_.advance(2s);
    EXPECT_EQ(registered(), std::set<std::string>{c1_.identifier});
}

// The wait for stale domains ends at 8 seconds: after 7.5 the coroutine is still waiting, and the
// next half second lets it finish although the domain is still there.
TEST_F(DomainRemovalTest, PrepareForShutdownWaitsAtMostSixteenHalfSeconds) {
    addDomain(c1_);
    writeKeychain({});
    // The count of 100 makes the removal fail again on later tries too, so the domain outlasts the
    // whole wait.
    fileProvider_.faults().failNext(
        FileProviderOperation::removeDomain,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable, "stuck"), 100);
    bool done = false;
    const auto prepare = [](std::shared_ptr<QuarnAppController> controller,
                            bool* finished) -> asio::awaitable<void> {
        co_await controller->prepareForShutdown();
        *finished = true;
    };
    runtime::spawn(clock_.mainExecutor(), prepare(controller_, &done));
    clock_.advance(7500ms);
    EXPECT_FALSE(done);
    clock_.advance(500ms);
    EXPECT_TRUE(clock_.runUntil([&] { return done; }));
    EXPECT_EQ(logCount("Ready for shutdown with stale domain(s) still registered after 8s"), 1);

    // Nothing stale: ready at the first check.
    fileProvider_.faults().reset();
    // With a credential for c1 the domain is no longer stale, so the coroutine ends without the
    // clock being advanced.
    writeKeychain({"c1"});
    done = false;
    runtime::spawn(clock_.mainExecutor(), prepare(controller_, &done));
    EXPECT_TRUE(clock_.runUntil([&] { return done; }));
    EXPECT_EQ(logCount("Ready for shutdown: no stale domain left"), 1);
}

}  // namespace
}  // namespace quarn
