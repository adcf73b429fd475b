/*
 * Exercises the controller's registration of file provider domains against a fake provider and a
 * clock the tests move by hand. The fixture's registerDomain runs the controller's coroutine on
 * the main executor and pumps the clock until it ends, so each test reads a plain result: the
 * domain, or the text of the error thrown. What happened on the way is read from the calls the
 * fake recorded, the log, the controller's active domains and a counter of hang-tracking pauses
 * and resumes. The lists a test passes in are the caller's view of the registry and may differ
 * from what the fake holds; that difference picks the path taken.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log/crash_reporter.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/appkit/application.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using platform::FileProviderCall;
using platform::FileProviderDomain;
using platform::FileProviderOperation;

// Only counts, so a test can tell an open pause (pauses ahead of resumes) from a finished one
// (both equal).
class CountingHangTracking : public common::HangTrackingControl {
  public:
    void pauseHangTracking() override { ++pauses; }
    void resumeHangTracking() override { ++resumes; }
    int pauses = 0;
    int resumes = 0;
};

// Builds the controller in the constructor body, because its context must first be pointed at the
// hang-tracking counter.
class DomainRegistrationTest : public testing::AppHarness {
  protected:
    DomainRegistrationTest() {
        // The auto makes a copy, so setting hangTracking here does not change a context the
        // harness may hold.
        auto withHangTracking = context();
        withHangTracking.hangTracking = &hang_;
        controller_ = std::make_shared<QuarnAppController>(withHangTracking);
    }

    // Every registration of a new domain leaves a task that resumes hang tracking within 30 seconds; let them
    // end while the objects they use still exist.
    ~DomainRegistrationTest() override {
        // The advance makes waits of up to 30 seconds due, and the loop below gives the woken
        // tasks their turn. With no new domain registered both counts are 0 and it ends at once.
        clock_.advance(30s);
        clock_.runUntil([&] { return hang_.resumes == hang_.pauses; });
    }

    // Registers on the main thread; answers the domain, or the error's text when it threw.
    std::variant<FileProviderDomain, std::string> registerDomain(const std::string& id,
                                                                 const std::string& name,
                                                                 std::vector<FileProviderDomain> existing,
                                                                 std::set<std::string> existingIds) {
        // Empty means the coroutine has not ended yet, which is the state the wait below looks
        // for; a domain or an error text means it has.
        std::optional<std::variant<FileProviderDomain, std::string>> outcome;
        // Captures nothing and takes everything as parameters: those are copied into the
        // coroutine's frame, while captures would stay behind in the lambda object.
        const auto run =
            [](std::shared_ptr<QuarnAppController> controller, std::string identifier,
               std::string displayName, std::vector<FileProviderDomain> domains, std::set<std::string> ids,
               std::optional<std::variant<FileProviderDomain, std::string>>* out) -> asio::awaitable<void> {
            // Turning the exception into text keeps it from leaving the spawned coroutine and lets
            // a test compare the message with std::get<std::string>.
            try {
                *out = co_await controller->registerDomain(std::move(identifier), std::move(displayName),
                                                           std::move(domains), std::move(ids));
            } catch (const std::exception& error) {
                *out = std::string(error.what());
            }
        };
        runtime::spawn(clock_.mainExecutor(),
                       run(controller_, id, name, std::move(existing), std::move(existingIds), &outcome));
        // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns
        // a value. After a timeout the fallback text below is answered, and a test asking for the
        // domain fails on std::get.
        EXPECT_TRUE(clock_.runUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(std::string("no outcome"));
    }

    // Reads the calls recorded on the domain's own manager, in order. Adding and listing are
    // recorded on the provider instead, so they do not show up here. The domain must have a
    // manager, as the pointer is used unchecked.
    std::vector<std::string> callNames(const FileProviderDomain& domain) {
        std::vector<std::string> names;
        for (const auto& call : fileProvider_.managerForDomain(domain)->calls()) {
            names.push_back(call.name);
        }
        return names;
    }

    // Declared before controller_, so it is destroyed after it; the controller's context holds its
    // address.
    CountingHangTracking hang_;
    std::shared_ptr<QuarnAppController> controller_;
    const FileProviderDomain console1_{"quarn_c1", "Console 1"};
};

// Both lists are empty and the fake holds nothing, so this is the plain path of a new domain.
TEST_F(DomainRegistrationTest, NewDomainIsAddedReconnectedAndSignalledWithHangTrackingPausedUntilLater) {
    const auto result = registerDomain(console1_.identifier, console1_.displayName, {}, {});

    EXPECT_EQ(std::get<FileProviderDomain>(result), console1_);
    EXPECT_EQ(controller_->activeDomains, std::vector<FileProviderDomain>{console1_});
    // Comparing the whole list checks the order and also that neither call was made twice.
    EXPECT_EQ(callNames(console1_), (std::vector<std::string>{"reconnect", "signalEnumerator"}));
    EXPECT_EQ(logCount("Added new domain: Console 1"), 1);
    EXPECT_EQ(logCount("Reconnected & signaled existing domain: Console 1"), 1);
    EXPECT_EQ(hang_.pauses, 1);
    EXPECT_EQ(hang_.resumes, 0);
    // One second short of the 30 second wait, so the pause must still be open; the further second
    // brings the total to 30.
    clock_.advance(29s);
    EXPECT_EQ(hang_.resumes, 0);
    clock_.advance(1s);
    EXPECT_TRUE(clock_.runUntil([&] { return hang_.resumes == 1; })) << "resumed after 30 seconds";
}

TEST_F(DomainRegistrationTest, HangTrackingResumesAtTheNextActivation) {
    registerDomain(console1_.identifier, console1_.displayName, {}, {});
    notifications_.post(
        platform::Notification(std::string(platform::applicationDidBecomeActiveNotification)));
    EXPECT_TRUE(clock_.runUntil([&] { return hang_.resumes == 1; }));
    // A minute is well past the 30 second wait. If that wait still resumed tracking after the
    // activation had done so, the count would be 2.
    clock_.advance(1min);
    EXPECT_EQ(hang_.resumes, 1);
}

// The identifier is in the set of registered ones and the caller's list gives the same display
// name, so there is nothing to add or rename.
TEST_F(DomainRegistrationTest, RegisteredDomainWithTheSameNameIsOnlyReconnectedAndSignalled) {
    addDomain(console1_);
    const auto result =
        registerDomain(console1_.identifier, console1_.displayName, {console1_}, {console1_.identifier});

    EXPECT_EQ(std::get<FileProviderDomain>(result), console1_);
    EXPECT_TRUE(fileProvider_.callsNamed("getDomains").empty()) << "not listed again";
    // The single call is the setup's own addDomain above.
    EXPECT_EQ(fileProvider_.callsNamed("addDomain").size(), 1u) << "not added again";
    EXPECT_EQ(callNames(console1_), (std::vector<std::string>{"reconnect", "signalEnumerator"}));
    EXPECT_EQ(hang_.pauses, 0);
}

// The identifier is known but the caller's list holds the name Console 1, so the controller adds
// the domain under its new name and then lists the domains once to find the one to signal.
TEST_F(DomainRegistrationTest, RenamedDomainIsAddedAgainAndSignalledFromAFreshListing) {
    addDomain(console1_);
    const auto result = registerDomain(console1_.identifier, "Renamed", {console1_}, {console1_.identifier});

    EXPECT_EQ(std::get<FileProviderDomain>(result), (FileProviderDomain{console1_.identifier, "Renamed"}));
    EXPECT_EQ(logCount("Updated domain displayName: Console 1 -> Renamed"), 1);
    EXPECT_EQ(fileProvider_.callsNamed("getDomains").size(), 1u);
    EXPECT_EQ(logCount("Reconnected & signaled existing domain: Renamed"), 1);

    // Listed as registered but absent from the caller's list: the old name is unknown.
    registerDomain(console1_.identifier, "Renamed again", {}, {console1_.identifier});
    EXPECT_EQ(logCount("Updated domain displayName: ? -> Renamed again"), 1);
}

TEST_F(DomainRegistrationTest, FailuresAfterARenameAreLoggedAndTheDomainIsStillReturned) {
    addDomain(console1_);
    // Fails only the next listing, which is the one made after the rename has gone through.
    fileProvider_.faults().failNext(
        FileProviderOperation::getDomains,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable,
                                        "listing failed"));
    const auto result = registerDomain(console1_.identifier, "Renamed", {console1_}, {console1_.identifier});

    EXPECT_EQ(std::get<FileProviderDomain>(result), (FileProviderDomain{console1_.identifier, "Renamed"}));
    // The text stops where the error's own message begins; logCount also matches part of a line.
    EXPECT_EQ(logCount("Failed to refresh domains after displayName update for quarn_c1: "), 1);
    EXPECT_EQ(controller_->activeDomains.size(), 1u);
}

// Three calls that all take the new-domain path: the first meets a domain that exists, the second
// also fails to signal it, and the third fails to add for another reason.
TEST_F(DomainRegistrationTest, AlreadyRegisteredNewDomainIsSignalledAndOtherAddFailuresAreThrown) {
    addDomain(console1_);
    // The empty lists hide that the fake already holds the domain, so the controller tries to add
    // it and is told it exists.
    auto result = registerDomain(console1_.identifier, console1_.displayName, {}, {});
    EXPECT_EQ(std::get<FileProviderDomain>(result), console1_);
    EXPECT_EQ(logCount("Domain already exists, signaling: Console 1"), 1);
    EXPECT_EQ(callNames(console1_), std::vector<std::string>{"signalEnumerator"})
        << "signalled, not reconnected";

    // The add is again answered with "already exists", so the failing step is the signal that
    // follows, and its error reaches the caller.
    fileProvider_.faults().failNext(
        FileProviderOperation::signalEnumerator,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable, "signal failed"));
    result = registerDomain(console1_.identifier, console1_.displayName, {}, {});
    EXPECT_EQ(std::get<std::string>(result), "signal failed");

    const FileProviderDomain other{"quarn_c2", "Console 2"};
    fileProvider_.faults().failNext(
        FileProviderOperation::addDomain,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable, "add failed"));
    result = registerDomain(other.identifier, other.displayName, {}, {});
    EXPECT_EQ(std::get<std::string>(result), "add failed");
    // The one entry comes from the first call; the two calls that threw left the list as it was.
    EXPECT_EQ(controller_->activeDomains, std::vector<FileProviderDomain>{console1_})
        << "nothing appended on a throw";
}

TEST_F(DomainRegistrationTest, RootPathIsTheDomainFolderOrNoneWithAWarning) {
    addDomain(console1_);
    std::optional<std::string> path;
    // A separate flag is needed because an empty path is a valid answer and can't also mean "not
    // finished".
    bool done = false;
    const auto run = [](std::shared_ptr<QuarnAppController> controller, FileProviderDomain domain,
                        std::optional<std::string>* out, bool* finished) -> asio::awaitable<void> {
        *out = co_await controller->rootPath(std::move(domain));
        *finished = true;
    };
    runtime::spawn(clock_.mainExecutor(), run(controller_, console1_, &path, &done));
    ASSERT_TRUE(clock_.runUntil([&] { return done; }));
    ASSERT_TRUE(path.has_value());
    EXPECT_NE(path->find("Console 1"), std::string::npos);

    // Without the reset the next wait would end at once on the first run's flag. The path still
    // holds the first answer, so finding it empty afterwards proves the second call wrote it.
    done = false;
    runtime::spawn(clock_.mainExecutor(),
                   run(controller_, FileProviderDomain{"quarn_none", "Nobody"}, &path, &done));
    ASSERT_TRUE(clock_.runUntil([&] { return done; }));
    EXPECT_EQ(path, std::nullopt);
    EXPECT_EQ(logCount("No NSFileProviderManager for Nobody — rootPath omitted from OVX post"), 1);
}

}  // namespace
}  // namespace quarn
