/*
 * Checks which scanned items may have their space freed, and how the set of pinned ids behind that
 * choice is stored and read. The first tests pass item lists and pins straight to FreeUpSpace and
 * compare the ids or positions that remain. The later ones use ItemStateManager on a temporary
 * environment, with damaged values and failing reads, and keep "no pins" apart from "pins not
 * known". That difference matters because an unknown list taken for an empty one would make pinned
 * files look free.
 */
#include "common/items/free_up_space.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/items/item_state_manager.hpp"
#include "common/log/quarn_log.hpp"
#include "support/environment_fixture.hpp"
#include "support/file_read_fault.hpp"
#include "support/test_files.hpp"

namespace quarn::common {
namespace {

// Builds an item with just the fields these tests use. The filename is copied from the item and
// not from the parameter, which has already been moved from.
platform::FileProviderItem item(std::string id, std::string parent, bool folder = false) {
    platform::FileProviderItem made;
    made.itemIdentifier = std::move(id);
    made.parentItemIdentifier = std::move(parent);
    made.filename = made.itemIdentifier;
    made.isFolder = folder;
    return made;
}

TEST(FreeUpSpaceTest, LeavesOutFoldersPinnedItemsAndTheFilesOfPinnedFoldersInOrder) {
    // Not flagged as a folder, but its content type says it is one; that alone must keep it out.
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
    // z-free comes before a-free, so the result keeps the order of the scan and is not sorted. The
    // folder of in-free-folder is not in the list, which does not count against the file.
    EXPECT_THAT(FreeUpSpace::candidates(items, {"album", "pinned"}),
                ::testing::ElementsAre("z-free", "a-free", "in-free-folder"));
    // Without pins the folders alone are left out: album at index 1 and typed-folder at index 4.
    // The indices refer to the input list, so they have gaps.
    EXPECT_THAT(FreeUpSpace::candidateIndices(items, {}), ::testing::ElementsAre(0, 2, 3, 5, 6));
}

// A pin on a folder keeps everything below it, however deep; the walk up the parents stops at the first
// folder that is not among the scanned items, and at a chain of parents that loops.
TEST(FreeUpSpaceTest, APinnedFolderKeepsEverythingBelowIt) {
    struct Case {
        std::string name;
        std::vector<platform::FileProviderItem> items;
        FreeUpSpace::PinnedIds pinned;
        std::vector<std::string> expected;
    };
    // `depth` nested folders below `top`, and a file in the deepest.
    const auto chain = [](const std::string& top, int depth) {
        // The depth includes the top folder: a depth of 3 gives top, top-1, top-2 and then
        // top-file inside top-2. Each new item takes the last one as its parent.
        std::vector<platform::FileProviderItem> items{item(top, "root", true)};
        for (int i = 1; i < depth; ++i) {
            items.push_back(item(top + "-" + std::to_string(i), items.back().itemIdentifier, true));
        }
        items.push_back(item(top + "-file", items.back().itemIdentifier));
        return items;
    };
    // Two chains of ten thousand folders with one file each, in a single list. Only the first has
    // its top folder pinned, so from either file the walk has to go all the way up to give the
    // right answer.
    auto deep = chain("kept", 10'000);
    const auto free = chain("free", 10'000);
    deep.insert(deep.end(), free.begin(), free.end());
    // In the second case the parents stand after their children, so the answer must not depend on
    // list order. In the loop case the walk from in-loop goes to loop-a, loop-b and back to
    // loop-a; it must end there and, having met no pin, leave the file a candidate. The item
    // pinned-file is kept by its own pin.
    const std::vector<Case> cases{
        {"album/sub/photo.jpg under a pinned album",
         {item("album", "root", true), item("sub", "album", true), item("photo", "sub"),
          item("loose", "root")},
         {"album"},
         {"loose"}},
        {"listed below the file's own folder",
         {item("photo", "sub"), item("deeper-photo", "deeper"), item("deeper", "sub", true),
          item("sub", "album", true), item("album", "root", true)},
         {"album"},
         {}},
        {"a pinned folder between two that are not",
         {item("top", "root", true), item("mid", "top", true), item("low", "mid", true), item("file", "low"),
          item("beside", "top")},
         {"mid"},
         {"beside"}},
        {"a parent not scanned ends the walk, its own pin still counts",
         {item("in-unscanned", "unscanned"), item("in-unscanned-pinned", "unscanned-pinned")},
         {"unscanned-pinned"},
         {"in-unscanned"}},
        {"parents that loop",
         {item("loop-a", "loop-b", true), item("loop-b", "loop-a", true), item("in-loop", "loop-a"),
          item("own-parent", "own-parent"), item("pinned-file", "loop-b")},
         {"pinned-file"},
         {"in-loop", "own-parent"}},
        {"ten thousand folders deep", deep, {"kept"}, {"free-file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares order as well as content; an empty expected list means that no file may be
        // offered.
        EXPECT_THAT(FreeUpSpace::candidates(c.items, c.pinned), ::testing::ElementsAreArray(c.expected));
    }
}

// The base class is built first and destroyed last, so the environment is there when logging
// starts in the constructor and still there when it shuts down in the destructor.
class ItemStateManagerTest : public quarn::testing::EnvironmentTest {
  protected:
    ItemStateManagerTest() { QuarnLog::initialize(QuarnProcessType::mainApp, QuarnLog::Level::info, false); }
    ~ItemStateManagerTest() override { QuarnLog::shutdown(); }

    std::vector<std::string> errorLines() const {
        // Lines may still be waiting to be written, so the log is flushed before the file is read.
        QuarnLog::flush();
        std::vector<std::string> errors;
        for (auto& line :
             quarn::testing::logLinesWithoutTimestamps(environment_.folders.stateDir() / "orvex-quarn.log")) {
            // Lines of other levels are skipped, so they cannot disturb a comparison that expects
            // an exact list of errors.
            if (line.starts_with("[error]")) {
                errors.push_back(std::move(line));
            }
        }
        return errors;
    }
};

TEST_F(ItemStateManagerTest, PinsAreReadAfreshAndAListThatCannotBeReadGivesNone) {
    using Pins = std::unordered_set<std::string>;
    // Two managers share one environment: what the writer stores must be seen by a reader that was
    // created earlier and has already read once.
    ItemStateManager writer(environment_);
    ItemStateManager reader(environment_);
    // Nothing stored is a known state and gives an empty set, not the missing value that stands
    // for an unreadable list.
    EXPECT_EQ(reader.pinnedIds(), Pins{}) << "nothing stored: no pin";
    ASSERT_TRUE(writer.setPinned("a", true));
    ASSERT_TRUE(writer.setPinned("b", true));
    ASSERT_TRUE(writer.setPinned("a", false));
    EXPECT_EQ(reader.pinnedIds(), Pins{"b"});

    // Opens the same store directly, to put in values that setPinned() would not write.
    platform::SharedDefaults defaults(environment_.folders, environment_.settings.extensionAppGroup);
    ASSERT_TRUE(defaults.setValue(ItemStateManager::kPinnedItemIdsKey, "not a list"));
    EXPECT_EQ(reader.pinnedIds(), std::nullopt);
    // One entry that is not a text makes the whole list unreadable; the valid "c" is not returned
    // on its own.
    ASSERT_TRUE(defaults.setValue(ItemStateManager::kPinnedItemIdsKey, nlohmann::json::array({"c", 4})));
    EXPECT_EQ(reader.pinnedIds(), std::nullopt);
    // The store can be read here and just its value is of the wrong form, so pinning starts a new
    // list, and "c" is not carried over. When the file itself cannot be read, the next test
    // expects pinning to be refused instead.
    ASSERT_TRUE(writer.setPinned("d", true)) << "a new list replaces one that cannot be read";
    EXPECT_EQ(reader.pinnedIds(), Pins{"d"});
}

// While the defaults file cannot be read for a passing reason, the pins are not known: pinnedIds() gives
// none, and a pin or unpin stores nothing, also when the file can be read again by the time it would be
// written, so every other pin stays. Each call says why in one error line.
TEST_F(ItemStateManagerTest, WhileTheFileCannotBeReadNoPinIsKnownAndNoneIsLost) {
    using Pins = std::unordered_set<std::string>;
    // Declared before the manager that uses its reader, so it is destroyed after it.
    quarn::testing::FileReadFault fault;
    ItemStateManager pins(environment_, fault.reader());
    ASSERT_TRUE(pins.setPinned("a", true));
    ASSERT_TRUE(pins.setPinned("b", true));
    const auto file =
        platform::SharedDefaults(environment_.folders, environment_.settings.extensionAppGroup).file();
    // The content with both pins stored, for a byte-by-byte comparison after the failed calls. The
    // helper reads the file directly and is not affected by the fault.
    const auto bytes = quarn::testing::readText(file);

    std::vector<::testing::Matcher<std::string>> expected;
    // Two different read errors, so the result and the logged reason must not hang on one
    // particular error number.
    for (const int errorNumber : {EIO, EMFILE}) {
        SCOPED_TRACE(errorNumber);
        const std::string why = "'" + file.string() + "' cannot be read (" + std::strerror(errorNumber) + ")";
        // Without a count the fault stays on, so both calls below meet it.
        fault.failWith(errorNumber);
        EXPECT_EQ(pins.pinnedIds(), std::nullopt);
        EXPECT_FALSE(pins.setPinned("c", true));
        // Here the first read fails and later ones work. If the failed read were taken for an
        // empty list, the write could then succeed and the pin on "b" would be lost.
        fault.failWith(errorNumber, 1);  // the read of the list alone
        EXPECT_FALSE(pins.setPinned("a", false));
        EXPECT_EQ(quarn::testing::readText(file), bytes);
        // One line for each of the three calls, in the order they were made.
        for (const auto& line :
             {"Pinned items cannot be read: " + why, "Cannot pin 'c': " + why, "Cannot unpin 'a': " + why}) {
            expected.push_back(::testing::EndsWith("[mainApp] " + line));
        }
    }
    // Six lines in all, three for each error number; a further error line would fail the match as
    // well.
    EXPECT_THAT(errorLines(), ::testing::ElementsAreArray(expected));
    // Zero ends the fault, so the last check reads the real file and must find both pins.
    fault.failWith(0);
    EXPECT_EQ(pins.pinnedIds(), (Pins{"a", "b"}));
}

}  // namespace
}  // namespace quarn::common
