/*
 * Compares a long-lived SimFileTree with the folder on disk while the tests change that folder,
 * through the tree and behind its back. A test takes an anchor, makes a change, usually calls
 * rescan() and then reads the log from the anchor on. The helpers reduce the tree and its log to
 * plain sets and maps: snapshotOf gives the state, differences what changed between two states,
 * and replayAfter where the log leads. A second tree built on the same folder serves as the
 * reference for what the first should hold.
 */
#include "sim_file_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/private_file.hpp"
#include "support/temp_xdg_environment.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::testing {
namespace {

using tools::SimFileTree;

// The change feed after `anchor` as "upsert <id>" and "delete <id>" lines, but for the upserts of folders
// (a folder's time changes with its entries).
std::set<std::string> changesAfter(const SimFileTree& tree, const std::string& anchor,
                                   const std::set<std::string>& ignoredFolders) {
    // A set, because the same change may be logged more than once and the order of the entries
    // does not matter here.
    std::set<std::string> seen;
    for (const auto& change : tree.changesAfter(anchor, 1000).changes) {
        const auto type = change.at("type").get<std::string>();
        // A deletion carries just the id, while an upsert carries the whole item with the id
        // inside.
        const auto id = (type == "delete" ? change.at("id") : change.at("item").at("id")).get<std::string>();
        // Deletions of ignored folders are still reported; only the upserts that follow from a
        // changed folder time are noise.
        if (type == "delete" || !ignoredFolders.contains(id)) {
            seen.insert(type + " " + id);
        }
    }
    return seen;
}

// Every item of the tree, level by level, with what the change log compares, by id.
std::map<std::string, std::string> snapshotOf(const SimFileTree& tree) {
    std::map<std::string, std::string> items;
    for (const auto& item : tree.children("root", true)) {
        // Everything goes into one string, so a difference in any of these fields shows up in a
        // plain comparison and is readable in the failure message.
        items[item.id] = item.relativePath + " parent=" + item.parentId + " quarn=" + item.quarnId +
                         (item.folder ? " folder" : " file") + " size=" + std::to_string(item.size) +
                         " time=" + std::to_string(item.modifiedNanoseconds);
    }
    return items;
}

// The ids whose item is new, changed or gone between two snapshots.
std::set<std::string> differences(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after) {
    std::set<std::string> ids;
    for (const auto& [id, item] : after) {
        const auto old = before.find(id);
        if (old == before.end() || old->second != item) {
            ids.insert(id);
        }
    }
    // The loop above walks the new items and cannot see those that are gone, so the old ones are
    // walked as well.
    for (const auto& [id, item] : before) {
        if (!after.contains(id)) {
            ids.insert(id);
        }
    }
    return ids;
}

// The change log after `anchor` applied in order: the last item each change gave an id (null: deleted).
std::map<std::string, nlohmann::json> replayAfter(const SimFileTree& tree, const std::string& anchor) {
    // A later change overwrites an earlier one for the same id: an upsert followed by a delete
    // ends as null.
    std::map<std::string, nlohmann::json> last;
    for (const auto& change : tree.changesAfter(anchor, 1000).changes) {
        if (change.at("type") == "delete") {
            last[change.at("id").get<std::string>()] = nullptr;
        } else {
            last[change.at("item").at("id").get<std::string>()] = change.at("item");
        }
    }
    return last;
}

// Each test starts from two folders, A and B, where A holds file.txt and Inner, and Inner holds
// deep.txt.
class SimFileTreeTest : public XdgTest {
  protected:
    SimFileTreeTest() {
        std::filesystem::create_directories(root_ / "A" / "Inner");
        std::filesystem::create_directories(root_ / "B");
        std::ofstream(root_ / "A" / "file.txt") << "file";
        std::ofstream(root_ / "A" / "Inner" / "deep.txt") << "deep";
    }

    std::filesystem::path root_ = xdg_.root() / "tree";
    // Lies outside the served folder, so that saving the ids is not itself a change of the tree.
    std::filesystem::path ids_ = xdg_.root() / "state" / "item-ids.json";
};

TEST_F(SimFileTreeTest, RenamedAndMovedItemsKeepTheirIdsAcrossRestarts) {
    // The ids are computed from the original paths before anything moves, since idFor depends on
    // the path alone and would give another id for the new place.
    const auto file = SimFileTree::idFor("A/file.txt");
    const auto inner = SimFileTree::idFor("A/Inner");
    const auto deep = SimFileTree::idFor("A/Inner/deep.txt");
    std::filesystem::create_directories(ids_.parent_path());
    {
        // The inner scope ends this tree before the next one is built, which stands for a restart:
        // what the second knows it can have only from the id file and the folder.
        SimFileTree tree(root_, ids_);
        const auto anchor = tree.anchor();
        // moveItem returns an error code, so false means success.
        EXPECT_FALSE(tree.moveItem(file, root_ / "A" / "renamed.txt"));
        EXPECT_FALSE(tree.moveItem(inner, root_ / "B" / "Moved"));
        EXPECT_EQ(tree.item(file)->relativePath, "A/renamed.txt");
        EXPECT_EQ(tree.item(inner)->parentId, SimFileTree::idFor("B"));
        EXPECT_EQ(tree.item(deep)->relativePath, "B/Moved/deep.txt")
            << "a moved folder's contents keep theirs";
        EXPECT_EQ(tree.item(deep)->parentId, inner);
        // A and B are ignored because losing and gaining entries changes their times.
        EXPECT_EQ(changesAfter(tree, anchor, {SimFileTree::idFor("A"), SimFileTree::idFor("B")}),
                  (std::set<std::string>{"upsert " + file, "upsert " + inner, "upsert " + deep}))
            << "a rename is a change of the item, not a deletion";
        // An unknown id is an error to the caller and not an exception.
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
        // idFor would give this path the id that now belongs to A/renamed.txt, so the tree has to
        // find another one instead of serving two items under one id.
        EXPECT_NE(newcomer, file);
    }
    // The newcomer's id cannot be worked out from its path, so it survives only if the second tree
    // saved it, although all that tree did was scan.
    const SimFileTree again(root_, ids_);
    EXPECT_EQ(again.itemAt("A/file.txt")->id, newcomer);
    EXPECT_EQ(again.itemAt("A/renamed.txt")->id, file);
}

TEST_F(SimFileTreeTest, AFileRenamedBehindTheTreesBackIsANewItem) {
    SimFileTree tree(root_, ids_);
    const auto anchor = tree.anchor();
    std::filesystem::rename(root_ / "A" / "file.txt", root_ / "A" / "other.txt");
    tree.rescan();
    // Unlike moveItem, a rename from outside does not tell the tree which item went where, so the
    // ids follow the paths: the old one is deleted and the new one added.
    EXPECT_EQ(changesAfter(tree, anchor, {SimFileTree::idFor("A")}),
              (std::set<std::string>{"delete " + SimFileTree::idFor("A/file.txt"),
                                     "upsert " + SimFileTree::idFor("A/other.txt")}));
}

// The index kept from the watches must be what a fresh look at the folder finds, and the change log must
// name exactly what differs, whatever another program does to the folder.
TEST_F(SimFileTreeTest, TheIndexFollowsWhatOtherProgramsDoToTheFolder) {
    // Appends, so that writing to an existing file makes it longer: file.txt goes from 4 bytes to
    // 13 in the second step.
    const auto write = [this](const std::string& path, const std::string& text) {
        std::ofstream(root_ / path, std::ios::binary | std::ios::app) << text;
    };
    // The steps build on each other and must keep their order; the step that moves C, for example,
    // needs the one that made it.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"a file added", [&] { write("A/new.txt", "new"); }},
        {"a file grown", [&] { write("A/file.txt", " and more"); }},
        {"a folder made with folders and files inside at once",
         [&] {
             // The files may be there before the tree has a watch on their new folders, so it must
             // look inside a folder it discovers and not wait for events from it.
             std::filesystem::create_directories(root_ / "C" / "D" / "E");
             write("C/c.txt", "c");
             write("C/D/E/e.txt", "e");
         }},
        {"a folder renamed",
         [&] { std::filesystem::rename(root_ / "A" / "Inner", root_ / "A" / "Renamed"); }},
        {"a folder moved into another", [&] { std::filesystem::rename(root_ / "C", root_ / "B" / "C"); }},
        {"a file replaced by a folder of its name",
         [&] {
             // The new folder has the path of the old file and therefore its id, so one id changes
             // from a file into a folder.
             std::filesystem::remove(root_ / "A" / "file.txt");
             std::filesystem::create_directories(root_ / "A" / "file.txt" / "x");
         }},
        {"a folder replaced by a file of its name",
         [&] {
             std::filesystem::remove_all(root_ / "B" / "C");
             write("B/C", "now a file");
         }},
        {"a link and an upload in the making, neither served",
         [&] {
             std::filesystem::create_directory_symlink(root_ / "A", root_ / "B" / "link");
             write("B/.upload-1", "partial");
         }},
        {"a folder's time set",
         [&] {
             // Changes nothing but the time: no entry comes or goes, so the tree has to notice
             // changes of attributes too.
             std::filesystem::last_write_time(
                 root_ / "B", std::filesystem::file_time_type::clock::now() - std::chrono::hours(5));
         }},
        {"a folder deleted with everything inside", [&] { std::filesystem::remove_all(root_ / "A"); }},
    };
    SimFileTree tree(root_);
    for (const auto& [what, step] : steps) {
        const auto before = snapshotOf(tree);
        const auto anchor = tree.anchor();
        step();
        tree.rescan();
        const auto after = snapshotOf(tree);
        // Both trees run without an id file and take ids from the paths, so a correct index
        // matches a fresh one id for id.
        EXPECT_EQ(after, snapshotOf(SimFileTree(root_))) << what;
        // The log may say more than once what happened (it is written as the watches report), but applied
        // in order it gives the tree as it is now.
        const auto replayed = replayAfter(tree, anchor);
        // Checks one direction, that no difference is missing from the log. The loop below checks
        // the other, that what the log says is still true.
        for (const auto& id : differences(before, after)) {
            EXPECT_TRUE(replayed.contains(id)) << what << ": " << id << " is missing from the log";
        }
        for (const auto& [id, item] : replayed) {
            // An id that is no longer in the tree must end as a deletion in the log, which
            // replayAfter shows as null.
            const auto now = tree.item(id);
            EXPECT_EQ(item, now ? now->toJson() : nlohmann::json(nullptr)) << what;
        }
        // rescan() reports whether it found something. A second call finding more would mean that
        // the first one had missed it.
        EXPECT_FALSE(tree.rescan()) << what << ": nothing is left to find";
    }
}

TEST_F(SimFileTreeTest, AChangeReachesTheLogAndWakesItsWaitersWithoutARescan) {
    SimFileTree tree(root_);
    // Without working watches the wait below could not succeed, so the test stops here with the
    // plainer reason.
    ASSERT_TRUE(tree.watching());
    const auto anchor = tree.anchor();
    // Atomic because the callback comes while this thread is waiting and may run on another one.
    std::atomic<int> wakes{0};
    {
        const auto subscription = tree.onChange([&wakes] { ++wakes; });
        std::ofstream(root_ / "B" / "new.txt") << "new";
        ASSERT_TRUE(waitUntil([&] { return wakes > 0; }));
        // Read right after the wake and without a wait, so the change must be in the log before
        // the waiters are called.
        EXPECT_EQ(changesAfter(tree, anchor, {SimFileTree::idFor("B")}),
                  std::set<std::string>{"upsert " + SimFileTree::idFor("B/new.txt")});
    }
    // Taken after the subscription has ended, because one write can cause several events and so
    // more than one wake.
    const int seen = wakes;
    std::ofstream(root_ / "B" / "other.txt") << "other";
    // Makes the tree take in the second file now. Otherwise an unchanged count might just mean
    // that the change had not been noticed yet.
    tree.rescan();
    EXPECT_EQ(wakes, seen) << "no call after the subscription is gone";
}

TEST_F(SimFileTreeTest, EventsLostToAFullQueueAreFoundByALookAtEverything) {
    std::size_t queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    // If the file cannot be read, queued stays 0 and the test is skipped.
    if (queued == 0 || queued > 1'000'000) {
        GTEST_SKIP() << "the queue's length is unknown or too long to fill here: " << queued;
    }
    SimFileTree tree(root_);
    tree.stopWatching();  // only rescan() takes the events from here on, so they pile up
    const auto anchor = tree.anchor();
    {
        // Writes and mode changes in turn are events of their own (the same event twice in a row is one):
        // more than the queue holds, so that what comes next is lost.
        platform::FileDescriptor flood(
            ::open((root_ / "B" / "flood").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(flood.isOpen());
        // Each pass makes two events, so the loop makes twice as many as the queue holds: a length
        // of 16384 would get 32768.
        for (std::size_t i = 0; i < queued; ++i) {
            ASSERT_EQ(::write(flood.get(), "x", 1), 1);
            ASSERT_EQ(::fchmod(flood.get(), i % 4 == 0 ? 0600 : 0644), 0);
        }
    }
    // These come after the queue has filled up, so no event tells the tree about the file or the
    // new folders.
    std::ofstream(root_ / "A" / "late.txt") << "late";
    std::filesystem::create_directories(root_ / "C" / "D");
    tree.rescan();
    const auto after = snapshotOf(tree);
    EXPECT_EQ(after, snapshotOf(SimFileTree(root_)));
    const auto replayed = replayAfter(tree, anchor);
    // A correct index is not enough: clients follow the log, so what was found by looking must be
    // logged like what was reported.
    for (const auto& path : {"B/flood", "A/late.txt", "C", "C/D"}) {
        EXPECT_TRUE(replayed.contains(SimFileTree::idFor(path))) << path;
    }
}

TEST_F(SimFileTreeTest, AMoveChangesTheMovedItemsAndBothFoldersOnce) {
    std::filesystem::create_directories(ids_.parent_path());
    SimFileTree tree(root_, ids_);
    const auto before = snapshotOf(tree);
    const auto anchor = tree.anchor();
    ASSERT_FALSE(tree.moveItem(SimFileTree::idFor("A/Inner"), root_ / "B" / "Moved"));
    // The rename also reaches the tree's own watches. Taking in those events must not turn the
    // move into a deletion and a new item.
    tree.rescan();
    const auto after = snapshotOf(tree);
    EXPECT_EQ(changesAfter(tree, anchor, {}),
              (std::set<std::string>{"upsert " + SimFileTree::idFor("A"), "upsert " + SimFileTree::idFor("B"),
                                     "upsert " + SimFileTree::idFor("A/Inner"),
                                     "upsert " + SimFileTree::idFor("A/Inner/deep.txt")}));
    // The first tree is still alive here, so the move must already have saved the ids and not
    // leave that to its destructor.
    EXPECT_EQ(after, snapshotOf(SimFileTree(root_, ids_))) << "a fresh look with the kept ids agrees";

    const auto next = tree.anchor();
    std::ofstream(root_ / "B" / "Moved" / "later.txt") << "later";
    tree.rescan();
    // Ids come from the path at the time an item is first seen, so the new file's id has B/Moved
    // in it although the folder keeps the id of A/Inner. That folder is ignored, as its time
    // changes with the new entry.
    EXPECT_EQ(changesAfter(tree, next, {SimFileTree::idFor("A/Inner")}),
              std::set<std::string>{"upsert " + SimFileTree::idFor("B/Moved/later.txt")})
        << "the moved folder is still watched, at its new place";
}

TEST_F(SimFileTreeTest, PagesAreCutFromTheListing) {
    for (int i = 0; i < 5; ++i) {
        std::ofstream(root_ / "B" / ("f" + std::to_string(i))) << i;
    }
    const SimFileTree tree(root_);
    struct Case {
        std::string folder;
        bool recursive;
        std::size_t start;
        std::size_t limit;
    };
    // B holds five files. The starts 4, 5 and 99 reach the last one, the end and far beyond it,
    // and the last two must give an empty page. The whole tree has ten items, so a limit of 100
    // takes them all.
    for (const auto& [folder, recursive, start, limit] : std::vector<Case>{{"B", false, 0, 2},
                                                                           {"B", false, 2, 2},
                                                                           {"B", false, 4, 10},
                                                                           {"B", false, 5, 1},
                                                                           {"B", false, 99, 3},
                                                                           {"root", true, 1, 3},
                                                                           {"root", true, 0, 100},
                                                                           {"missing", false, 0, 5}}) {
        // "root" is itself an id, and "missing" is passed on as an id that belongs to nothing; the
        // rest are paths.
        const auto id = folder == "root" || folder == "missing" ? folder : SimFileTree::idFor(folder);
        const auto all = tree.children(id, recursive);
        const auto page = tree.childrenPage(id, recursive, start, limit);
        // The total is that of the whole listing, not of the page, even when the page is empty.
        EXPECT_EQ(page.total, all.size()) << folder << " " << start;
        std::vector<std::string> expected;
        // Both ends are held to the size of the listing: start 4 with limit 10 runs from 4 to 5
        // and gives one item, and start 99 becomes 5 and gives none.
        for (auto at = std::min(start, all.size()); at < std::min(all.size(), start + limit); ++at) {
            expected.push_back(all[at].id);
        }
        std::vector<std::string> got;
        for (const auto& item : page.items) {
            got.push_back(item.id);
        }
        // Compared in order, so a page must also follow the sequence of the full listing.
        EXPECT_EQ(got, expected) << folder << " " << start << "+" << limit;
    }
}

}  // namespace
}  // namespace quarn::testing
