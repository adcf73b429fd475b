/*
 * Checks one domain's manager against the fixture's file provider system: each test starts with
 * the domain registered and the manager fetched for it. Results go through await where success is
 * expected and through errorOf where a failure is. The manager logs its calls with the arguments
 * turned into text, so a test can compare the state a call leaves behind as well as the exact
 * sequence of calls. One test keeps using the manager after its domain has been removed.
 */
#include "platform/fileprovider/file_provider_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "file_provider_fixture.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

const FileProviderDomain kOfficeDomain{"com.orvex.quarn.domain_10_0_0_1", "Office NAS"};

class FileProviderManagerTest : public FileProviderTest {
  protected:
    FileProviderManagerTest() {
        // The domain has to be registered before the lookup, since managerForDomain answers null
        // for an identifier that is not registered.
        await(system().addDomain(kOfficeDomain));
        manager_ = system().managerForDomain(kOfficeDomain);
    }

    std::shared_ptr<FileProviderManager> manager_;
};

TEST_F(FileProviderManagerTest, RecordsEachCallAndTracksTheDisconnection) {
    // An assertion that stops the test, because the lines below dereference the pointer.
    ASSERT_NE(manager_, nullptr);
    EXPECT_FALSE(manager_->isDisconnected());
    EXPECT_EQ(manager_->lastDisconnectReason(), std::nullopt);

    await(manager_->disconnect("Removing domain", {}));
    EXPECT_TRUE(manager_->isDisconnected());
    EXPECT_EQ(manager_->lastDisconnectOptions(), DisconnectOptions{});
    // Disconnecting again while already disconnected is accepted, and the newer reason and options
    // replace the earlier ones.
    await(manager_->disconnect("Quitting", {.temporary = true}));
    EXPECT_EQ(manager_->lastDisconnectReason(), "Quitting");
    EXPECT_EQ(manager_->lastDisconnectOptions(), DisconnectOptions{.temporary = true});

    await(manager_->reconnect());
    EXPECT_FALSE(manager_->isDisconnected());
    EXPECT_EQ(manager_->lastDisconnectReason(), "Quitting") << "the last reason stays observable";

    await(manager_->signalEnumerator(FileProviderContainer::workingSet));
    await(manager_->signalEnumerator(FileProviderContainer::rootContainer));
    // An error is logged as its domain and numeric code, so notAuthenticated appears below as
    // -1000 and insufficientQuota as -1003.
    await(manager_->signalErrorResolved(makeFileProviderError(FileProviderErrorCode::notAuthenticated)));
    await(manager_->signalErrorResolved(makeFileProviderError(FileProviderErrorCode::insufficientQuota)));
    await(manager_->reimportItems(std::string(kRootContainerItemIdentifier)));
    await(manager_->waitForStabilization());
    await(manager_->userVisibleURL());

    // ElementsAre fixes both order and length, so a missing, extra or swapped call fails. Default
    // disconnect options are logged as "none".
    EXPECT_THAT(
        manager_->calls(),
        ElementsAre(FileProviderCall{"disconnect", {"Removing domain", "none"}},
                    FileProviderCall{"disconnect", {"Quitting", "temporary"}},
                    FileProviderCall{"reconnect", {}},
                    FileProviderCall{"signalEnumerator", {"NSFileProviderWorkingSetContainerItemIdentifier"}},
                    FileProviderCall{"signalEnumerator", {"NSFileProviderRootContainerItemIdentifier"}},
                    FileProviderCall{"signalErrorResolved", {"NSFileProviderErrorDomain", "-1000"}},
                    FileProviderCall{"signalErrorResolved", {"NSFileProviderErrorDomain", "-1003"}},
                    FileProviderCall{"reimportItems", {"NSFileProviderRootContainerItemIdentifier"}},
                    FileProviderCall{"waitForStabilization", {}}, FileProviderCall{"userVisibleURL", {}}));
    EXPECT_EQ(manager_->callsNamed("signalEnumerator").size(), 2u);
    manager_->clearCalls();
    EXPECT_TRUE(manager_->calls().empty());
}

TEST_F(FileProviderManagerTest, TheUserVisibleRootIsCreatedPrivateWhenMissing) {
    const fs::path root = domainsDir() / "Office NAS";
    // Adding the domain already made this folder; it is deleted so that userVisibleURL has to
    // create it.
    fs::remove_all(root);

    EXPECT_EQ(await(manager_->userVisibleURL()), root);
    struct stat info {};
    // lstat does not follow links, so a link to a directory would fail the S_ISDIR check.
    ASSERT_EQ(::lstat(root.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask also covers the setuid, setgid and sticky bits, so none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700);

    // A symbolic link planted in its place is refused, never followed.
    fs::remove_all(root);
    // The link leads to an existing directory, which a check that follows links would accept.
    fs::create_directory_symlink(xdg_.root(), root);
    EXPECT_TRUE(errorOf(manager_->userVisibleURL()).is(CocoaErrorCode::fileWriteUnknown));
}

TEST_F(FileProviderManagerTest, CallsOfARemovedDomainFailWithNoSuchDomainAndChangeNothing) {
    await(system().removeDomain(kOfficeDomain, kDomainRemovalModeRemoveAll));

    EXPECT_TRUE(errorOf(manager_->disconnect("late", {})).is(FileProviderErrorCode::noSuchDomain));
    // The refused call must fail before it touches the connection state.
    EXPECT_FALSE(manager_->isDisconnected());
    EXPECT_TRUE(errorOf(manager_->userVisibleURL()).is(FileProviderErrorCode::noSuchDomain));
    EXPECT_FALSE(fs::exists(domainsDir() / "Office NAS")) << "no folder is made for a removed domain";
    EXPECT_EQ(manager_->callsNamed("disconnect").size(), 1u) << "failed calls are recorded too";
}

}  // namespace
}  // namespace quarn::platform
