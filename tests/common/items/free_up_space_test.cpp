#include "common/items/free_up_space.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/items/item_state_manager.hpp"
#include "support/environment_fixture.hpp"

namespace quarn::common {
namespace {

platform::FileProviderItem item(std::string id, std::string parent, bool folder = false) {
    platform::FileProviderItem made;
    made.itemIdentifier = std::move(id);
    made.parentItemIdentifier = std::move(parent);
    made.filename = made.itemIdentifier;
    made.isFolder = folder;
    return made;
}

TEST(FreeUpSpaceTest, LeavesOutFoldersPinnedItemsAndTheFilesOfPinnedFoldersInOrder) {
    auto typedFolder = item("typed-folder", "root");
    typedFolder.contentType = "public.folder";
    const std::vector<platform::FileProviderItem> items{
        item("z-free", "root"),
        item("album", "root", true),
        item("in-album", "album"),
        item("pinned", "root"),
        typedFolder,
        item("a-free", "root"),
        item("in-free-folder", "other-folder"),
    };
    EXPECT_THAT(FreeUpSpace::candidates(items, {"album", "pinned"}),
                ::testing::ElementsAre("z-free", "a-free", "in-free-folder"));
    EXPECT_THAT(FreeUpSpace::candidateIndices(items, {}), ::testing::ElementsAre(0, 2, 3, 5, 6));
}

class ItemStateManagerTest : public quarn::testing::EnvironmentTest {};

TEST_F(ItemStateManagerTest, PinsAreReadAfreshAndAnUnreadableStoreGivesNone) {
    ItemStateManager writer(environment_);
    ItemStateManager reader(environment_);
    EXPECT_TRUE(reader.pinnedIds().empty());
    ASSERT_TRUE(writer.setPinned("a", true));
    ASSERT_TRUE(writer.setPinned("b", true));
    ASSERT_TRUE(writer.setPinned("a", false));
    EXPECT_EQ(reader.pinnedIds(), (std::unordered_set<std::string>{"b"}));

    platform::SharedDefaults defaults(environment_.folders, environment_.settings.extensionAppGroup);
    ASSERT_TRUE(defaults.setValue(ItemStateManager::kPinnedItemIdsKey, "not a list"));
    EXPECT_TRUE(reader.pinnedIds().empty());
    ASSERT_TRUE(defaults.setValue(ItemStateManager::kPinnedItemIdsKey, nlohmann::json::array({"c", 4})));
    EXPECT_TRUE(reader.pinnedIds().empty());
}

}  // namespace
}  // namespace quarn::common
