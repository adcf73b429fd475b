/*
 * Runs the controller's Finder actions against a file provider whose faults the tests control, and
 * compares what the workspace was asked to open, what was signalled and what was logged. Opening
 * the root folder picks the domain of the keychain's current console, or the first domain when
 * that gives none. Revealing a failure tries the item, then the root of its domain, then the
 * current domain; a table of cases walks through these fallbacks. Retrying signals error codes as
 * resolved, then the working set, and its result tells whether that succeeded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/fileprovider/file_provider_item.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/item_table.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using platform::FileProviderCall;
using platform::FileProviderOperation;

// A domain identifier is "quarn_" followed by the console ID, so a current console c2 leads to
// quarn_c2. The keychain cases depend on this match.
const platform::FileProviderDomain kDomainA{"quarn_c1", "A"};
const platform::FileProviderDomain kDomainB{"quarn_c2", "B"};
const std::string kRoot(platform::kRootContainerItemIdentifier);

// Shared by the injected faults, so the expected log lines can all end in the same message text.
platform::FileProviderError unreachable() {
    return platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable,
                                           "the server is unreachable");
}

// The Finder actions on the File Provider stand-in, with a keychain whose current console the test sets and
// a workspace that records what it is asked to open.
class FinderActionsFixture : public testing::AppHarness {
  public:
    // What the keychain says about the current console. Public, because the case table outside the
    // class names these values.
    enum class Keychain { empty, unreadable, currentIsB, currentIsUnregistered, currentIsA };

  protected:
    void writeKeychain(Keychain keychain) {
        // The identifier differs from the console ID ("id-c2" against "c2"). The current console
        // is named by identifier, so the code under test has to go through the credential to reach
        // the console ID, and mixing up the two would find no domain.
        const auto credential = [](const std::string& consoleId) {
            common::OrvexConsoleCredential result;
            result.consoleID = consoleId;
            result.token = "t";
            result.identifier = "id-" + consoleId;
            result.quarnFeature = true;
            return result;
        };
        const common::OVXKeychainRepository repository(environment_);
        switch (keychain) {
            case Keychain::empty:
                // Leaves the keychain without a file, unlike the unreadable case, which has one
                // that cannot be parsed.
                return;
            case Keychain::unreadable:
                // An ofstream creates a file but not its folder, and without the folder it would
                // fail silently and leave the same state as the empty case.
                platform::Folders::ensurePrivateDirectory(environment_.folders.keychainDir());
                // Writes past the repository, since its write() takes credentials and could not
                // produce broken JSON.
                std::ofstream(environment_.folders.keychainDir() /
                              (environment_.settings.keychainGroup + ".json"))
                    << "{ not json";
                return;
            case Keychain::currentIsA:
                repository.write({credential("c1"), credential("c2")}, "id-c1");
                return;
            case Keychain::currentIsB:
                repository.write({credential("c1"), credential("c2")}, "id-c2");
                return;
            case Keychain::currentIsUnregistered:
                // c9 has a credential, but the tests add no domain quarn_c9, so the current
                // console is known and still leads nowhere.
                repository.write({credential("c1"), credential("c9")}, "id-c9");
                return;
        }
    }

    // "open NAME" or "select NAME/..." with the domains folder left out.
    std::vector<std::string> opened() {
        std::vector<std::string> result;
        // The slash belongs to the prefix, so that a path ending in "/B" below the domains folder
        // comes out as "open B".
        const auto prefix = environment_.folders.domainsDir().string() + "/";
        // Works on a copy of the call, because the loop below edits it.
        for (auto call : workspace_->takeCalls()) {
            // Searches again from the start after each removal. This ends because every pass
            // shortens the text by the prefix, which holds at least the slash.
            for (auto at = call.find(prefix); at != std::string::npos; at = call.find(prefix)) {
                call.erase(at, prefix.size());
            }
            result.push_back(call);
        }
        return result;
    }

    // Runs the main loop until nothing is left to run (the fallback opening is a task of its own).
    void settle() {
        // Work done in one round can queue more for the next. The fixed number of rounds also
        // keeps a task that queues itself again from hanging the test.
        for (int round = 0; round < 5; ++round) {
            clock_.runUntilIdle();
        }
    }

    std::shared_ptr<platform::FileProviderManager> manager(const platform::FileProviderDomain& domain) {
        return fileProvider_.managerForDomain(domain);
    }

    // Initialised after the base class, so the harness that context() draws on is already built.
    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
};

// One fallback of opening the root folder or revealing a failure: what is set up, which action runs, what
// the workspace is asked to open and the lines logged (each once).
struct FallbackCase {
    const char* name;
    int domains;  // A, then B
    FinderActionsFixture::Keychain keychain;
    bool reveal;  // else open the root folder
    // Used by the reveal rows only. Left empty, it stands for a failure whose domain is unknown,
    // logged as "domainId=nil".
    std::optional<std::string> domainId;
    std::optional<std::string> itemIdentifier;
    // The one thing that goes wrong in a row. A and B are the two domains above, and "root" is the
    // URL of a domain's top folder as opposed to that of an item.
    enum class Fault { none, listingFails, withholdA, rootOfAFails, itemAndRootOfBFail, rootOfBFails } fault;
    std::vector<std::string> opened;
    // Not the full log: other lines may appear, and an empty list leaves only the openings to
    // check.
    std::vector<std::string> lines;
};

class FinderFallbackTest : public FinderActionsFixture, public ::testing::WithParamInterface<FallbackCase> {};

using Keychain = FinderActionsFixture::Keychain;
using Fault = FallbackCase::Fault;

// In most reveal rows the failure's domain differs from the current one, so the result tells which
// fallback ran. For example, a failure in quarn_c1 whose manager is withheld, with B current, must
// give "open B". With A current and an unknown item in quarn_c2, "open B" can only be the root of
// the failure's own domain.
const FallbackCase kFallbackCases[] = {
    {"no domain",
     0,
     Keychain::currentIsA,
     false,
     {},
     {},
     Fault::none,
     {},
     {"No domain available to open in Finder"}},
    {"no domain, reveal",
     0,
     Keychain::currentIsA,
     true,
     "quarn_c1",
     "item",
     Fault::none,
     {},
     {"Reveal: no domain for sync failure (domainId=quarn_c1), opening current domain",
      "No domain available to open in Finder"}},
    {"current console matched",
     2,
     Keychain::currentIsB,
     false,
     {},
     {},
     Fault::none,
     {"open B"},
     {"Matched current OVX console to domain: quarn_c2", "Opened domain in Finder: B"}},
    {"keychain unreadable",
     2,
     Keychain::unreadable,
     false,
     {},
     {},
     Fault::none,
     {"open A"},
     {"Could not read current console from OVX, falling back to first domain", "Opened domain in Finder: A"}},
    {"no current console",
     2,
     Keychain::empty,
     false,
     {},
     {},
     Fault::none,
     {"open A"},
     {"Could not read current console from OVX, falling back to first domain"}},
    {"current domain missing",
     2,
     Keychain::currentIsUnregistered,
     false,
     {},
     {},
     Fault::none,
     {"open A"},
     {"No domain found for current console domainId=quarn_c9, falling back to first"}},
    {"listing fails",
     2,
     Keychain::currentIsA,
     false,
     {},
     {},
     Fault::listingFails,
     {},
     {"Failed to open root folder: the server is unreachable"}},
    {"no manager",
     2,
     Keychain::currentIsA,
     false,
     {},
     {},
     Fault::withholdA,
     {},
     {"Failed to create manager for domain: A"}},
    {"root URL fails",
     2,
     Keychain::currentIsA,
     false,
     {},
     {},
     Fault::rootOfAFails,
     {},
     {"Failed to open root folder: the server is unreachable"}},
    {"reveal of an item",
     2,
     Keychain::currentIsA,
     true,
     "quarn_c2",
     "item-b",
     Fault::none,
     {"select B/Documents/q1.txt"},
     {"Reveal: selected sync failure item in Finder"}},
    {"reveal with a domain but no item",
     2,
     Keychain::currentIsA,
     true,
     "quarn_c2",
     {},
     Fault::none,
     {"open B"},
     {}},
    {"reveal without a domain",
     2,
     Keychain::currentIsB,
     true,
     {},
     {},
     Fault::none,
     {"open B"},
     {"Reveal: no domain for sync failure (domainId=nil), opening current domain"}},
    {"reveal of an unknown domain",
     2,
     Keychain::currentIsA,
     true,
     "quarn_c9",
     "item",
     Fault::none,
     {"open A"},
     {"Reveal: no domain for sync failure (domainId=quarn_c9), opening current domain"}},
    {"reveal whose domain has no manager",
     2,
     Keychain::currentIsB,
     true,
     "quarn_c1",
     "item",
     Fault::withholdA,
     {"open B"},
     {"Reveal: no domain for sync failure (domainId=quarn_c1), opening current domain"}},
    {"reveal whose item URL fails",
     2,
     Keychain::currentIsA,
     true,
     "quarn_c2",
     "no-such-item",
     Fault::none,
     {"open B"},
     {"Reveal: getUserVisibleURL failed for item: The item \"no-such-item\" does not exist., opening domain "
      "root"}},
    {"reveal whose item and root URLs fail",
     2,
     Keychain::currentIsA,
     true,
     "quarn_c2",
     "no-such-item",
     Fault::itemAndRootOfBFail,
     {"open A"},
     {"Reveal: getUserVisibleURL failed for item: the server is unreachable, opening domain root",
      "Reveal: getUserVisibleURL failed for root: the server is unreachable, opening current domain",
      "Matched current OVX console to domain: quarn_c1"}},
    {"reveal whose root URL fails",
     2,
     Keychain::currentIsA,
     true,
     "quarn_c2",
     {},
     Fault::rootOfBFails,
     {"open A"},
     {"Reveal: getUserVisibleURL failed for root: the server is unreachable, opening current domain"}},
    {"reveal while listing fails",
     2,
     Keychain::currentIsA,
     true,
     "quarn_c2",
     "item",
     Fault::listingFails,
     {"open A"},
     {"Reveal: listing domains failed: the server is unreachable"}},
};

TEST_P(FinderFallbackTest, OpensTheFirstVisibleFallbackAndSaysWhy) {
    const auto& c = GetParam();
    // Adding A before B matters, because A is then the first domain, the one opened when the
    // current console cannot be told.
    if (c.domains >= 1) {
        addDomain(kDomainA);
    }
    if (c.domains >= 2) {
        addDomain(kDomainB);
        // Gives B a folder with a file in it. The visible path follows the parent identifiers from
        // item-b to folder-b to the root, hence "select B/Documents/q1.txt". An identifier outside
        // this table, such as "no-such-item", makes the URL lookup fail without any fault armed.
        platform::FileProviderItem folder;
        folder.itemIdentifier = "folder-b";
        folder.parentItemIdentifier = kRoot;
        folder.filename = "Documents";
        folder.isFolder = true;
        platform::FileProviderItem file;
        file.itemIdentifier = "item-b";
        file.parentItemIdentifier = "folder-b";
        file.filename = "q1.txt";
        fileProvider_.itemTable(kDomainB.identifier)->record({folder, file});
    }
    writeKeychain(c.keychain);
    auto& faults = fileProvider_.faults();
    // Faults are armed after the domains and the keychain are in place, so the set-up cannot use
    // up one meant for the action.
    switch (c.fault) {
        case Fault::none:
            break;
        case Fault::listingFails:
            // Fails one listing only. When revealing, that is the reveal's own; the fallback then
            // lists again with success, which is why that row still expects "open A".
            faults.failNext(FileProviderOperation::getDomains, unreachable());
            break;
        case Fault::withholdA:
            // Unlike failNext, this lasts, so A has no manager however often it is asked for.
            faults.withholdManager(kDomainA.identifier);
            break;
        case Fault::rootOfAFails:
            faults.failNext(FileProviderOperation::userVisibleURL, unreachable(), 1, kDomainA.identifier);
            break;
        case Fault::itemAndRootOfBFail:
            // Two failures, because a reveal asks B first for the item and then for its root.
            // Limiting them to B lets the root of A resolve, so the last fallback can succeed.
            faults.failNext(FileProviderOperation::userVisibleURL, unreachable(), 2, kDomainB.identifier);
            break;
        case Fault::rootOfBFails:
            // One failure is enough here: the row has no item, so the first URL asked of B is that
            // of its root.
            faults.failNext(FileProviderOperation::userVisibleURL, unreachable(), 1, kDomainB.identifier);
            break;
    }
    if (c.reveal) {
        runOnMain(
            QuarnAppController::revealSyncFailure(controller_->services(), c.domainId, c.itemIdentifier));
    } else {
        runOnMain(QuarnAppController::openRootFolderInFinder(controller_->services()));
    }
    // Must come before the record is read, since the action can return while its fallback opening
    // is still queued.
    settle();
    // The whole list is compared, so a second opening fails as well, and an empty list asserts
    // that nothing was opened.
    EXPECT_EQ(opened(), c.opened);
    for (const auto& line : c.lines) {
        EXPECT_EQ(logCount(line), 1) << line << "\n" << logText();
    }
}

INSTANTIATE_TEST_SUITE_P(Fallbacks, FinderFallbackTest, ::testing::ValuesIn(kFallbackCases),
                         [](const ::testing::TestParamInfo<FallbackCase>& info) {
                             std::string name;
                             // GoogleTest wants letters, digits and underscores in these names, so
                             // "no domain, reveal" becomes "no_domain__reveal". Case names must
                             // still differ after this replacement, because duplicates are
                             // rejected.
                             for (const char c : std::string(info.param.name)) {
                                 // std::isalnum is undefined for negative values, which a plain
                                 // char can hold, so the cast comes first.
                                 name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             }
                             return name;
                         });

class RetryTest : public FinderActionsFixture {
  protected:
    // Runs the retry to its end on the main loop and gives its answer. The wrapping coroutine
    // returns nothing, so the answer comes back through a pointer to the local variable.
    bool retry(std::optional<common::SyncRevealTarget> target) {
        bool result = false;
        // Everything is passed as a parameter and nothing is captured, so the coroutine's frame
        // owns what it needs across the suspension.
        const auto run = [](ControllerServices services, std::optional<common::SyncRevealTarget> target,
                            bool* out) -> asio::awaitable<void> {
            *out = co_await QuarnAppController::retrySyncFailure(std::move(services), std::move(target));
        };
        runOnMain(run(controller_->services(), std::move(target), &result));
        return result;
    }

    // The shape in which the manager records this signal: the error domain, then the code as
    // decimal text, so -1004 is expected as "-1004".
    static FileProviderCall resolved(int code) {
        return {"signalErrorResolved",
                {std::string(platform::kFileProviderErrorDomain), std::to_string(code)}};
    }
    static FileProviderCall workingSet() {
        return {"signalEnumerator", {std::string(platform::kWorkingSetContainerItemIdentifier)}};
    }
};

// Each row begins with -1004. The failure's own code may add a second one: -1003 for
// insufficientQuota, -1000 for notAuthenticated. With no code, or with serverUnreachable, -1004 is
// signalled once and the working set follows directly.
TEST_F(RetryTest, SignalsTheCodesOfTheFailureInOrderThenTheWorkingSetAndStopsAtTheFirstError) {
    addDomain(kDomainA);
    struct Case {
        std::optional<std::string> errorCode;
        bool failFirst;
        std::vector<FileProviderCall> calls;
        bool result;
        std::string line;
    };
    // In the last row the first signal fails. The failed call is itself recorded, but neither
    // -1003 nor the working set comes after it, and the result is false.
    const Case cases[] = {
        {"insufficientQuota",
         false,
         {resolved(-1004), resolved(-1003), workingSet()},
         true,
         "Retry: resolved [-1004, -1003] + signalled working set for quarn_c1"},
        {"notAuthenticated",
         false,
         {resolved(-1004), resolved(-1000), workingSet()},
         true,
         "Retry: resolved [-1004, -1000] + signalled working set for quarn_c1"},
        {std::nullopt,
         false,
         {resolved(-1004), workingSet()},
         true,
         "Retry: resolved [-1004] + signalled working set for quarn_c1"},
        {"serverUnreachable", false, {resolved(-1004), workingSet()}, true, ""},
        {"insufficientQuota",
         true,
         {resolved(-1004)},
         false,
         "Retry: signalling quarn_c1 failed, row kept: the server is unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errorCode.value_or("no code") + (c.failFirst ? ", first signal failing" : ""));
        // The manager's record carries over from row to row, so it is emptied to leave only the
        // calls of this retry.
        manager(kDomainA)->clearCalls();
        if (c.failFirst) {
            fileProvider_.faults().failNext(FileProviderOperation::signalErrorResolved, unreachable());
        }
        // The log is not emptied between rows, so only the increase is compared. An empty line
        // means that the row does not check the log.
        const int linesBefore = c.line.empty() ? 0 : logCount(c.line);
        EXPECT_EQ(retry(common::SyncRevealTarget{kDomainA.identifier, "item", c.errorCode}), c.result);
        std::vector<FileProviderCall> calls = manager(kDomainA)->calls();
        EXPECT_EQ(calls, c.calls);
        if (!c.line.empty()) {
            EXPECT_EQ(logCount(c.line) - linesBefore, 1) << logText();
        }
    }
    EXPECT_TRUE(workspace_->calls().empty()) << "a retry opens nothing";
}

TEST_F(RetryTest, WithoutATargetOrItsDomainNothingIsSignalled) {
    addDomain(kDomainA);
    // Drops what the set-up recorded, so that the emptiness check below speaks of the retry alone.
    fileProvider_.clearCalls();
    EXPECT_FALSE(retry(std::nullopt));
    EXPECT_EQ(logCount("Retry: sync failure entry not found, nothing to signal"), 1);
    EXPECT_TRUE(fileProvider_.calls().empty()) << "no listing without a target";

    // The domain is not among those listed. This ends in the same message as a missing manager,
    // but with another identifier in it, so the two log counts stay apart.
    EXPECT_FALSE(retry(common::SyncRevealTarget{"quarn_c9", "item", "insufficientQuota"}));
    EXPECT_EQ(logCount("Retry: no domain/manager for quarn_c9, row kept"), 1);

    fileProvider_.faults().withholdManager(kDomainA.identifier);
    EXPECT_FALSE(retry(common::SyncRevealTarget{kDomainA.identifier, std::nullopt, std::nullopt}));
    EXPECT_EQ(logCount("Retry: no domain/manager for quarn_c1, row kept"), 1);
    // Withholding lasts until it is lifted, and the final check asks the same provider for this
    // domain's manager.
    fileProvider_.faults().withholdManager(kDomainA.identifier, false);

    // A failed listing is reported with the error's text, unlike a listing that succeeds without
    // the domain.
    fileProvider_.faults().failNext(FileProviderOperation::getDomains, unreachable());
    EXPECT_FALSE(retry(common::SyncRevealTarget{kDomainA.identifier, std::nullopt, std::nullopt}));
    EXPECT_EQ(logCount("Retry: signalling quarn_c1 failed, row kept: the server is unreachable"), 1);
    // Covers the whole test, as A's record is not cleared between the retries: none of them got as
    // far as a signal.
    EXPECT_TRUE(manager(kDomainA)->calls().empty());
}

}  // namespace
}  // namespace quarn
