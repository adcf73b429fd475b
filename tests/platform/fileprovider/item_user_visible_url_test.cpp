/*
 * Checks how an item identifier is turned into a path below a domain's root folder. The test fills
 * the domain's item table directly, and the manager then follows the parent identifiers up to the
 * root container and joins the filenames on the way. An identifier whose chain does not reach the
 * root fails with noSuchItem.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_provider_fixture.hpp"
#include "platform/fileprovider/file_provider_item.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/item_table.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

FileProviderItem tableItem(std::string id, std::string parent, std::string name, bool folder = false) {
    FileProviderItem item;
    item.itemIdentifier = std::move(id);
    item.parentItemIdentifier = std::move(parent);
    item.filename = std::move(name);
    item.isFolder = folder;
    return item;
}

class ItemUserVisibleUrlTest : public FileProviderTest {};

TEST_F(ItemUserVisibleUrlTest, AnItemIsFoundBelowTheRootByTheNamesOfTheTableAndItsIdentifierIsOnlyAKey) {
    await(system().addDomain(kAlpha));
    const std::string root(kRootContainerItemIdentifier);
    // "inner" leads through "docs" to the root and gives "Documents/q1 report $(x).txt", with the
    // name taken literally. "orphan" names a parent that has no entry, and the two loop items are
    // each other's parent, so the walk has to end on a cycle too.
    system()
        .itemTable(kAlpha.identifier)
        ->record({tableItem("docs", root, "Documents", true),
                  tableItem("inner", "docs", "q1 report $(x).txt"), tableItem("top", root, "readme.txt"),
                  tableItem("orphan", "gone-parent", "lost.txt"), tableItem("loop-a", "loop-b", "a"),
                  tableItem("loop-b", "loop-a", "b")});
    const auto manager = system().managerForDomain(kAlpha);
    const fs::path folder = domainsDir() / kAlpha.displayName;

    struct Case {
        std::string identifier;
        std::optional<fs::path> path;  // none: noSuchItem
    };
    // "../../etc/passwd" and the empty string match no entry in the table, so they fail like
    // "unknown" instead of being read as paths.
    const Case cases[] = {
        {root, folder},
        {"top", folder / "readme.txt"},
        {"docs", folder / "Documents"},
        {"inner", folder / "Documents" / "q1 report $(x).txt"},
        {"unknown", std::nullopt},
        {"orphan", std::nullopt},
        {"loop-a", std::nullopt},
        {"../../etc/passwd", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        if (c.path) {
            EXPECT_EQ(await(manager->userVisibleURL(c.identifier)), *c.path);
        } else {
            EXPECT_TRUE(errorOf(manager->userVisibleURL(c.identifier)).is(FileProviderErrorCode::noSuchItem));
        }
    }
    // The last case passes an empty identifier, which is logged as one empty argument; a call
    // without an identifier is logged with no arguments.
    EXPECT_EQ(manager->callsNamed("userVisibleURL").back(), (FileProviderCall{"userVisibleURL", {""}}));
}

}  // namespace
}  // namespace quarn::platform
