#include "sim_file_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/temp_xdg_environment.hpp"

namespace quarn::testing {
namespace {

using tools::SimFileTree;

// The change feed after `anchor` as "upsert <id>" and "delete <id>" lines, but for the upserts of folders
// (a folder's time changes with its entries).
std::set<std::string> changesAfter(const SimFileTree& tree, const std::string& anchor,
                                   const std::set<std::string>& ignoredFolders) {
    std::set<std::string> seen;
    for (const auto& change : tree.changesAfter(anchor, 1000).changes) {
        const auto type = change.at("type").get<std::string>();
        const auto id = (type == "delete" ? change.at("id") : change.at("item").at("id")).get<std::string>();
        if (type == "delete" || !ignoredFolders.contains(id)) {
            seen.insert(type + " " + id);
        }
    }
    return seen;
}

class SimFileTreeTest : public XdgTest {
  protected:
    SimFileTreeTest() {
        std::filesystem::create_directories(root_ / "A" / "Inner");
        std::filesystem::create_directories(root_ / "B");
        std::ofstream(root_ / "A" / "file.txt") << "file";
        std::ofstream(root_ / "A" / "Inner" / "deep.txt") << "deep";
    }

    std::filesystem::path root_ = xdg_.root() / "tree";
    std::filesystem::path ids_ = xdg_.root() / "state" / "item-ids.json";
};

TEST_F(SimFileTreeTest, RenamedAndMovedItemsKeepTheirIdsAcrossRestarts) {
    const auto file = SimFileTree::idFor("A/file.txt");
    const auto inner = SimFileTree::idFor("A/Inner");
    const auto deep = SimFileTree::idFor("A/Inner/deep.txt");
    std::filesystem::create_directories(ids_.parent_path());
    {
        SimFileTree tree(root_, ids_);
        const auto anchor = tree.anchor();
        EXPECT_FALSE(tree.moveItem(file, root_ / "A" / "renamed.txt"));
        EXPECT_FALSE(tree.moveItem(inner, root_ / "B" / "Moved"));
        EXPECT_EQ(tree.item(file)->relativePath, "A/renamed.txt");
        EXPECT_EQ(tree.item(inner)->parentId, SimFileTree::idFor("B"));
        EXPECT_EQ(tree.item(deep)->relativePath, "B/Moved/deep.txt")
            << "a moved folder's contents keep theirs";
        EXPECT_EQ(tree.item(deep)->parentId, inner);
        EXPECT_EQ(changesAfter(tree, anchor, {SimFileTree::idFor("A"), SimFileTree::idFor("B")}),
                  (std::set<std::string>{"upsert " + file, "upsert " + inner, "upsert " + deep}))
            << "a rename is a change of the item, not a deletion";
        EXPECT_EQ(tree.moveItem("nothing", root_ / "x"), std::errc::no_such_file_or_directory);
    }

    // A new file where the renamed one was gets an id of its own, and keeps it too.
    std::ofstream(root_ / "A" / "file.txt") << "another";
    std::string newcomer;
    {
        const SimFileTree tree(root_, ids_);
        EXPECT_EQ(tree.itemAt("A/renamed.txt")->id, file) << "the ids outlive a restart";
        EXPECT_EQ(tree.itemAt("B/Moved/deep.txt")->id, deep);
        newcomer = tree.itemAt("A/file.txt")->id;
        EXPECT_NE(newcomer, file);
    }
    const SimFileTree again(root_, ids_);
    EXPECT_EQ(again.itemAt("A/file.txt")->id, newcomer);
    EXPECT_EQ(again.itemAt("A/renamed.txt")->id, file);
}

TEST_F(SimFileTreeTest, AFileRenamedBehindTheTreesBackIsANewItem) {
    SimFileTree tree(root_, ids_);
    const auto anchor = tree.anchor();
    std::filesystem::rename(root_ / "A" / "file.txt", root_ / "A" / "other.txt");
    tree.rescan();
    EXPECT_EQ(changesAfter(tree, anchor, {SimFileTree::idFor("A")}),
              (std::set<std::string>{"delete " + SimFileTree::idFor("A/file.txt"),
                                     "upsert " + SimFileTree::idFor("A/other.txt")}));
}

}  // namespace
}  // namespace quarn::testing
