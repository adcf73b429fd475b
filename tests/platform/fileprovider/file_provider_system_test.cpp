/*
 * Exercises domain registration on a real directory tree: the JSON registry, the root folder of
 * each domain, the marker file that ties a folder to its domain, and the managers handed out.
 * Tests change things through add and remove, then read the files directly, and use restart to get
 * a system that has only the disk to go by. A prepared registry has to be in place before the
 * first call on the system or before a restart, so that it is there when the registry is loaded.
 * Domains are matched by identifier, while display names only suggest folder names and may repeat.
 */
#include "platform/fileprovider/file_provider_system.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "file_provider_fixture.hpp"
#include "platform/fileprovider/domain_registry_file.hpp"
#include "platform/foundation/folders.hpp"
#include "support/test_files.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quarn::testing::readText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using quarn::testing::modeOf;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on. Existing content is replaced. The parent directory must
// already exist, because a failed open is not reported here.
void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
}

class FileProviderSystemTest : public FileProviderTest {
  protected:
    std::vector<FileProviderDomain> domains() { return await(system().getDomains()); }

    // Puts any text in the registry's place, with the private folder and the 0600 mode that a
    // saved registry has, so that the content is what a load has to judge.
    void writeRegistry(const std::string& text) {
        Folders::ensurePrivateDirectory(registryFile().parent_path());
        writeFile(registryFile(), text);
        ::chmod(registryFile().c_str(), 0600);
    }
};

TEST_F(FileProviderSystemTest, RegistersDomainsInOrderAndKeepsThemAcrossARestart) {
    // Beta goes in first so that the order of adding differs from the order of the names; a list
    // sorted by name would fail the next check.
    await(system().addDomain(kBeta));
    await(system().addDomain(kAlpha));
    await(system().addDomain(kGamma));
    EXPECT_THAT(domains(), ElementsAre(kBeta, kAlpha, kGamma));

    EXPECT_EQ(modeOf(registryFile()), 0600);
    EXPECT_EQ(modeOf(registryFile().parent_path()), 0700);
    EXPECT_EQ(system().registryFile(), registryFile());
    const Json stored = Json::parse(readText(registryFile()));
    EXPECT_EQ(stored["version"], 1);
    ASSERT_EQ(stored["domains"].size(), 3u);
    // The whole object is compared, so an extra key in a stored entry fails as well as a wrong
    // value.
    EXPECT_EQ(stored["domains"][0],
              (Json{{"identifier", kBeta.identifier}, {"displayName", "Beta"}, {"folderName", "Beta"}}));
    for (const auto* name : {"Alpha", "Beta", "Gamma"}) {
        EXPECT_EQ(modeOf(domainsDir() / name), 0700) << name;
    }

    const auto restarted = restart();
    EXPECT_THAT(await(restarted->getDomains()), ElementsAre(kBeta, kAlpha, kGamma));
    // Loading an intact registry must not report an error.
    EXPECT_TRUE(linesAt(runtime::DiagnosticLevel::error).empty());
}

TEST_F(FileProviderSystemTest, ReAddingRenamesInPlaceAndTheSameDomainAgainFailsWith516) {
    await(system().addDomain(kAlpha));
    await(system().addDomain(kBeta));
    writeFile(domainsDir() / "Alpha" / "notes.txt", "kept");

    // The same identifier with the same display name counts as a duplicate. The same identifier
    // with a new name, further down, is a rename and succeeds.
    const FileProviderError exists = errorOf(system().addDomain(kAlpha));
    EXPECT_EQ(exists.domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(exists.code(), 516);
    EXPECT_TRUE(exists.is(CocoaErrorCode::fileWriteFileExists));

    const FileProviderDomain renamed{kAlpha.identifier, "Alpha Prime"};
    await(system().addDomain(renamed));
    // The renamed domain keeps its first place in the list instead of moving behind Beta.
    EXPECT_THAT(domains(), ElementsAre(renamed, kBeta));
    EXPECT_FALSE(fs::exists(domainsDir() / "Alpha"));
    // The folder was moved with its contents; a new empty folder would have lost the file.
    EXPECT_EQ(readText(domainsDir() / "Alpha Prime" / "notes.txt"), "kept");
    EXPECT_EQ(errorOf(system().addDomain(renamed)).code(), 516);

    // Renamed onto another domain's name: the folder takes the next number, and keeps it when renamed to a
    // name that gives the same folder.
    const FileProviderDomain clash{kAlpha.identifier, "Beta"};
    await(system().addDomain(clash));
    EXPECT_EQ(readText(domainsDir() / "Beta 2" / "notes.txt"), "kept");
    // Two domains may carry the display name "Beta" at once, because only the identifier has to be
    // unique.
    EXPECT_THAT(await(restart()->getDomains()), ElementsAre(clash, kBeta));
}

TEST_F(FileProviderSystemTest, RemovalDeletesOrPreservesTheRootFolderByMode) {
    await(system().addDomain(kAlpha));
    await(system().addDomain(kBeta));
    writeFile(domainsDir() / "Alpha" / "draft.txt", "alpha");
    writeFile(domainsDir() / "Beta" / "draft.txt", "beta");

    // With everything deleted there is no path to report, so the result is empty; the preserving
    // mode below returns the place the folder was moved to.
    EXPECT_EQ(await(system().removeDomain(kAlpha, kDomainRemovalModeRemoveAll)), std::nullopt);
    EXPECT_FALSE(fs::exists(domainsDir() / "Alpha"));

    const auto preserved = await(system().removeDomain(kBeta, kDomainRemovalModePreserveDirtyUserData));
    ASSERT_TRUE(preserved.has_value());
    EXPECT_EQ(*preserved, preservedDir() / "Beta");
    EXPECT_EQ(readText(*preserved / "draft.txt"), "beta");
    EXPECT_FALSE(fs::exists(domainsDir() / "Beta"));
    EXPECT_TRUE(domains().empty());
    EXPECT_TRUE(await(restart()->getDomains()).empty());

    // A second preserved copy of the same folder never replaces the first.
    await(system().addDomain(kBeta));
    writeFile(domainsDir() / "Beta" / "draft.txt", "beta again");
    // "Beta" is taken by the first preserved copy, so the next one is numbered from 2, in the same
    // way as root folders whose names clash.
    EXPECT_EQ(await(system().removeDomain(kBeta, kDomainRemovalModePreserveDirtyUserData)),
              preservedDir() / "Beta 2");
    EXPECT_EQ(readText(preservedDir() / "Beta" / "draft.txt"), "beta");
    EXPECT_EQ(readText(preservedDir() / "Beta 2" / "draft.txt"), "beta again");
}

TEST_F(FileProviderSystemTest, RemovalOfAnUnknownDomainOrWithAnUnknownModeFails) {
    await(system().addDomain(kAlpha));

    const FileProviderError missing = errorOf(system().removeDomain(kBeta, kDomainRemovalModeRemoveAll));
    EXPECT_EQ(missing.domain(), "NSFileProviderErrorDomain");
    EXPECT_TRUE(missing.is(FileProviderErrorCode::noSuchDomain));

    // The domain exists and only the mode is unsupported. The checks after it show that the mode
    // is rejected before the registration or the folder is touched.
    EXPECT_TRUE(errorOf(system().removeDomain(kAlpha, 7)).is(CocoaErrorCode::featureUnsupported));
    EXPECT_THAT(domains(), ElementsAre(kAlpha));
    EXPECT_TRUE(fs::exists(domainsDir() / "Alpha"));

    // The identifier decides; the display name given with it does not matter.
    await(system().removeDomain({kAlpha.identifier, "Other"}, kDomainRemovalModeRemoveAll));
    EXPECT_TRUE(domains().empty());
}

TEST_F(FileProviderSystemTest, NamesThatCannotBeStoredAreRefusedAndLeaveNoTrace) {
    // The explicit length of 4 keeps the NUL and the x; built from the bare literal, the string
    // would end at "id". The other entries are an empty identifier, one with a line break, a
    // display name with the byte 0xff, which never occurs in UTF-8, and an identifier of 2000
    // characters.
    const FileProviderDomain refused[] = {
        {"", "Empty"},     {std::string("id\0x", 4), "Nul"}, {"id\nline", "Line"},
        {"id", "bad\xff"}, {std::string(2000, 'i'), "Long"},
    };
    for (const auto& domain : refused) {
        SCOPED_TRACE(domain.displayName);
        EXPECT_TRUE(errorOf(system().addDomain(domain)).is(CocoaErrorCode::fileWriteInvalidFileName));
    }
    EXPECT_TRUE(domains().empty());
    // No domain was accepted before, so even an empty registry file would show that a refused add
    // had reached the save.
    EXPECT_FALSE(fs::exists(registryFile()));
}

TEST_F(FileProviderSystemTest, RootFoldersStayInsideTheDomainsFolderAndNeverShareOrAdoptAFolder) {
    fs::create_directories(domainsDir() / "Files");  // left by someone else: never taken over
    const FileProviderDomain first{"d1", "Files"};
    const FileProviderDomain second{"d2", "Files"};
    const FileProviderDomain escaping{"d3", "../../escape"};
    // The length of 2 keeps the NUL after the slash. Nothing of this name is usable in a folder
    // name, which leads to the fallback "Domain" below.
    const FileProviderDomain unnamed{"d4", std::string("/\0", 2)};
    for (const auto& domain : {first, second, escaping, unnamed}) {
        await(system().addDomain(domain));
    }

    std::vector<fs::path> roots;
    for (const auto& domain : {first, second, escaping, unnamed}) {
        const auto manager = system().managerForDomain(domain);
        ASSERT_NE(manager, nullptr);
        roots.push_back(await(manager->userVisibleURL()));
    }
    // "Files" exists without belonging to either domain, so first gets "Files 2" and second "Files
    // 3". In "../../escape" the slashes become underscores and the two leading dots go, which
    // leaves a single name directly below the domains folder.
    EXPECT_THAT(roots, ElementsAre(domainsDir() / "Files 2", domainsDir() / "Files 3",
                                   domainsDir() / "_.._escape", domainsDir() / "Domain"));

    // The mapping is remembered: after a restart each domain finds its own folder again.
    const auto restarted = restart();
    EXPECT_EQ(await(restarted->managerForDomain(second)->userVisibleURL()), domainsDir() / "Files 3");
}

TEST_F(FileProviderSystemTest, ADamagedRegistryIsKeptAsideAndTheSystemStartsEmpty) {
    // Each text breaks a different rule of the registry: cut-off JSON, a top level that is not an
    // object, a version other than 1, an entry without folderName, a folder name with a path
    // separator, the name "..", an identifier used twice, and a folder used by two domains.
    const std::string damaged[] = {
        "{\"version\": 1, \"domains\": [",
        "[1, 2]",
        R"({"version": 2, "domains": []})",
        R"({"version": 1, "domains": [{"identifier": "d1", "displayName": "A"}]})",
        R"({"version": 1, "domains": [{"identifier": "d1", "displayName": "A", "folderName": "../x"}]})",
        R"({"version": 1, "domains": [{"identifier": "d1", "displayName": "A", "folderName": ".."}]})",
        R"({"version": 1, "domains": [{"identifier": "d1", "displayName": "A", "folderName": "A"},
                                      {"identifier": "d1", "displayName": "B", "folderName": "B"}]})",
        R"({"version": 1, "domains": [{"identifier": "d1", "displayName": "A", "folderName": "A"},
                                      {"identifier": "d2", "displayName": "B", "folderName": "A"}]})",
    };
    for (std::size_t i = 0; i < std::size(damaged); ++i) {
        SCOPED_TRACE(damaged[i]);
        writeRegistry(damaged[i]);
        const auto system = restart();
        EXPECT_TRUE(await(system->getDomains()).empty());
        // The first copy gets no number and later ones count from 2: i = 0 gives ".corrupt", i = 1
        // gives ".corrupt.2" and i = 7 gives ".corrupt.8".
        const fs::path aside = registryFile().string() +
                               (i == 0 ? std::string(".corrupt") : ".corrupt." + std::to_string(i + 1));
        EXPECT_EQ(readText(aside), damaged[i]) << "every damaged copy is kept, none replaced";
        // The damaged file is moved and not copied, so a later start does not meet it again.
        EXPECT_FALSE(fs::exists(registryFile()));
        // Error lines pile up over the rounds of the loop, so the one for this round is the last.
        EXPECT_THAT(linesAt(runtime::DiagnosticLevel::error).back(),
                    HasSubstr("kept aside as '" + aside.string()));
    }

    // The next change writes a fresh registry beside the kept copies.
    const auto system = restart();
    await(system->addDomain(kAlpha));
    EXPECT_THAT(await(restart()->getDomains()), ElementsAre(kAlpha));
    EXPECT_EQ(readText(registryFile().string() + ".corrupt"), damaged[0]);
}

TEST_F(FileProviderSystemTest, AfterADamagedRegistryEachDomainGetsItsOwnFolderBackAndNoOtherDomainsFolder) {
    await(system().addDomain(kAlpha));
    await(system().addDomain(kBeta));
    writeFile(domainsDir() / "Alpha" / "copy.txt", "downloaded");
    writeFile(domainsDir() / "Beta" / "copy.txt", "beta");
    // The marker holds the bare identifier without a line break. It lives inside the folder, so it
    // survives the loss of the registry and still tells whose folder this is.
    const fs::path owner = domainsDir() / "Alpha" / ".orvex-quarn-domain";
    EXPECT_EQ(readText(owner), kAlpha.identifier);
    EXPECT_EQ(modeOf(owner), 0600);

    writeRegistry("{\"version\": 1, \"domains\": [");
    const auto rebuilt = restart();
    EXPECT_THAT(linesAt(runtime::DiagnosticLevel::error).back(), HasSubstr("is damaged"));
    ASSERT_TRUE(await(rebuilt->getDomains()).empty());

    // Another domain of the same display name never takes Alpha's folder; Alpha gets it back, and Beta,
    // now under another name, gets its own folder renamed.
    const FileProviderDomain stranger{"com.orvex.quarn.domain_10_0_0_9", "Alpha"};
    const FileProviderDomain betaRenamed{kBeta.identifier, "Beta Prime"};
    // The stranger is added first, while no registered domain claims "Alpha". At that moment only
    // the marker keeps the folder from being given to it.
    for (const auto& domain : {stranger, kAlpha, betaRenamed}) {
        await(rebuilt->addDomain(domain));
    }
    const auto rootOf = [&](const FileProviderDomain& domain) {
        return await(rebuilt->managerForDomain(domain)->userVisibleURL());
    };
    EXPECT_EQ(rootOf(stranger), domainsDir() / "Alpha 2");
    EXPECT_EQ(rootOf(kAlpha), domainsDir() / "Alpha");
    // Beta is found by its marker although its display name changed, and the folder is renamed to
    // fit the new name.
    EXPECT_EQ(rootOf(betaRenamed), domainsDir() / "Beta Prime");
    EXPECT_EQ(readText(domainsDir() / "Alpha" / "copy.txt"), "downloaded");
    EXPECT_EQ(readText(domainsDir() / "Beta Prime" / "copy.txt"), "beta");
    EXPECT_EQ(readText(domainsDir() / "Alpha 2" / ".orvex-quarn-domain"), stranger.identifier);
    EXPECT_THAT(linesAt(runtime::DiagnosticLevel::info),
                ::testing::Contains(HasSubstr("added domain " + kAlpha.identifier +
                                              " (Alpha) in its earlier folder 'Alpha'")));
    // The new registry follows the order in which the domains were added again, not the order
    // before the damage.
    EXPECT_THAT(await(restart()->getDomains()), ElementsAre(stranger, kAlpha, betaRenamed));
}

TEST_F(FileProviderSystemTest, AnEarlierFolderStaysWhereItWasWhenItsRegistrationCannotBeSaved) {
    await(system().addDomain(kAlpha));
    writeFile(domainsDir() / "Alpha" / "copy.txt", "downloaded");
    // Without the registry the restarted system knows no domain, yet the marked folder is still
    // there. Adding kAlpha therefore takes up the folder under its old name, and adding "Alpha
    // Prime" would also rename it.
    fs::remove(registryFile());
    for (const auto& domain : {kAlpha, FileProviderDomain{kAlpha.identifier, "Alpha Prime"}}) {
        SCOPED_TRACE(domain.displayName);
        const auto rebuilt = restart();
        // Something in the registry file's place once it has been read: the next save fails.
        fs::create_directories(registryFile() / "in-the-way");
        EXPECT_TRUE(errorOf(rebuilt->addDomain(domain)).is(CocoaErrorCode::fileWriteUnknown));
        // Both rounds must end with the contents under "Alpha": a failed save may not leave the
        // folder under the new name, where neither a registry nor the old name would lead to it.
        EXPECT_EQ(readText(domainsDir() / "Alpha" / "copy.txt"), "downloaded");
        EXPECT_FALSE(fs::exists(domainsDir() / "Alpha Prime"));
        // Clears the obstacle so that the second round also starts without a registry.
        fs::remove_all(registryFile());
    }
}

TEST_F(FileProviderSystemTest, ARootFolderIsMarkedWithItsDomainAndAFolderOfAnotherDomainIsNeverHandedOut) {
    // A registry written before folders carried their domain: its folders are marked when it is loaded.
    fs::create_directories(domainsDir() / "Legacy");
    fs::create_directories(domainsDir() / "Other");
    writeFile(domainsDir() / "Other" / ".orvex-quarn-domain", kGamma.identifier);
    ::chmod((domainsDir() / "Other" / ".orvex-quarn-domain").c_str(), 0600);
    // The registry itself is well formed, so both domains load; the conflict is only between
    // Beta's entry and the marker in "Other".
    writeRegistry(encodeRegistry({{kAlpha, "Legacy"}, {kBeta, "Other"}}));
    ASSERT_THAT(domains(), ElementsAre(kAlpha, kBeta));
    EXPECT_EQ(readText(domainsDir() / "Legacy" / ".orvex-quarn-domain"), kAlpha.identifier);
    EXPECT_EQ(modeOf(domainsDir() / "Legacy" / ".orvex-quarn-domain"), 0600);
    EXPECT_THAT(linesAt(runtime::DiagnosticLevel::warn),
                ::testing::Contains(HasSubstr("it belongs to another domain")));

    // The registry's folder of Beta carries Gamma's mark: Beta is not given it.
    EXPECT_EQ(await(system().managerForDomain(kAlpha)->userVisibleURL()), domainsDir() / "Legacy");
    // Beta stays registered and keeps its manager, but asking for its folder fails instead of
    // returning Gamma's.
    EXPECT_TRUE(
        errorOf(system().managerForDomain(kBeta)->userVisibleURL()).is(CocoaErrorCode::fileWriteUnknown));
    // The foreign marker must not be overwritten, or Gamma could no longer be matched to its
    // folder.
    EXPECT_EQ(readText(domainsDir() / "Other" / ".orvex-quarn-domain"), kGamma.identifier);
}

TEST_F(FileProviderSystemTest, ARegistryThatIsASymbolicLinkIsKeptAsideWithoutTouchingItsTarget) {
    const fs::path outside = xdg_.root() / "outside.json";
    // The target is a valid, empty registry, so what gets the file set aside is that it is a link,
    // not what it contains.
    writeFile(outside, R"({"version": 1, "domains": []})");
    Folders::ensurePrivateDirectory(registryFile().parent_path());
    fs::create_symlink(outside, registryFile());

    await(system().addDomain(kAlpha));
    // The link itself was renamed, and the new registry is a regular file in its old place. Saving
    // through the link would have changed outside.json.
    EXPECT_TRUE(fs::is_symlink(registryFile().string() + ".corrupt"));
    EXPECT_FALSE(fs::is_symlink(registryFile()));
    EXPECT_EQ(readText(outside), R"({"version": 1, "domains": []})");
    EXPECT_THAT(await(restart()->getDomains()), ElementsAre(kAlpha));
}

TEST_F(FileProviderSystemTest, ManagersAreHandedOutOnlyForRegisteredDomains) {
    EXPECT_EQ(system().managerForDomain(kAlpha), nullptr);
    await(system().addDomain(kAlpha));

    const auto manager = system().managerForDomain(kAlpha);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->domainIdentifier(), kAlpha.identifier);
    // The lookup goes by identifier alone and returns the same instance again, so the call log and
    // connection state are shared by everyone who asks for this domain.
    EXPECT_EQ(system().managerForDomain({kAlpha.identifier, "Another name"}), manager);

    // Withholding only hides the manager from lookups. It is not destroyed, so the same pointer
    // comes back once the fault is lifted.
    system().faults().withholdManager(kAlpha.identifier);
    EXPECT_EQ(system().managerForDomain(kAlpha), nullptr);
    system().faults().withholdManager(kAlpha.identifier, false);
    EXPECT_EQ(system().managerForDomain(kAlpha), manager);

    await(system().removeDomain(kAlpha, kDomainRemovalModeRemoveAll));
    EXPECT_EQ(system().managerForDomain(kAlpha), nullptr);
    // The shared pointer keeps the old manager usable after the removal, but its calls now fail.
    EXPECT_TRUE(errorOf(manager->signalEnumerator(FileProviderContainer::workingSet))
                    .is(FileProviderErrorCode::noSuchDomain));
}

TEST_F(FileProviderSystemTest, RecordsEveryCallWithItsArguments) {
    await(system().addDomain(kAlpha));
    // The error itself is not checked here; the call is made only to show that a failed add is
    // recorded like a successful one.
    errorOf(system().addDomain(kAlpha));
    await(system().getDomains());
    await(system().removeDomain(kAlpha, kDomainRemovalModePreserveDirtyUserData));
    // The removal mode is logged as its number, so the preserving mode appears as "1".
    EXPECT_THAT(system().calls(), ElementsAre(FileProviderCall{"addDomain", {kAlpha.identifier, "Alpha"}},
                                              FileProviderCall{"addDomain", {kAlpha.identifier, "Alpha"}},
                                              FileProviderCall{"getDomains", {}},
                                              FileProviderCall{"removeDomain", {kAlpha.identifier, "1"}}));
    EXPECT_EQ(system().callsNamed("addDomain").size(), 2u);
}

}  // namespace
}  // namespace quarn::platform
