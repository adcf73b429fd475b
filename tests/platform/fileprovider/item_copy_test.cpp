#include "platform/fileprovider/item_copy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/diagnostics.hpp"
#include "support/diagnostic_lines.hpp"
#include "support/temp_xdg_environment.hpp"
#include "support/test_files.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Pair;

// One synced copy, album/photo.jpg below a domain's root folder, which another program may change while a
// release removes it.
class ItemCopyRemovalTest : public testing::XdgTest {
  public:
    // A fresh album folder that holds just the synced copy.
    void plantSyncedCopy() {
        fs::remove_all(album());
        fs::create_directories(album());
        std::ofstream(photo()) << "synced bytes";
        struct ::stat status {};
        ASSERT_EQ(::stat(photo().c_str(), &status), 0);
        syncedSize_ = static_cast<std::uint64_t>(status.st_size);
        syncedModification_ = modificationNanoseconds(status);
        warnings_.clear();
    }

    fs::path root() const { return xdg_.root() / "Photos"; }
    fs::path album() const { return root() / "album"; }
    fs::path photo() const { return album() / "photo.jpg"; }

    ItemCopyCheck remove(const ItemCopyRemovalHooks& hooks = {}) {
        return removeItemCopy(ItemCopyPlace{root(), {"album", "photo.jpg"}}, syncedSize_, syncedModification_,
                              hooks);
    }

    // A save as editors make it: a temporary file renamed over the name. The tests' later files differ in
    // size from the synced copy: saved within the same clock tick, one of the same size would pass for it.
    void saveByRename(const std::string& text) {
        const auto temporary = xdg_.root() / "editor-save.tmp";
        std::ofstream(temporary) << text;
        fs::rename(temporary, photo());
    }

    // Every entry of the album folder with its contents (a folder's contents as "<folder>").
    std::vector<std::pair<std::string, std::string>> albumEntries() const {
        std::vector<std::pair<std::string, std::string>> entries;
        for (const auto& entry : fs::directory_iterator(album())) {
            entries.emplace_back(entry.path().filename().string(),
                                 entry.is_directory() ? "<folder>" : testing::readText(entry.path()));
        }
        return entries;
    }

    std::vector<std::string> warnings() const { return warnings_.lines(); }

    std::uint64_t syncedSize_ = 0;
    std::int64_t syncedModification_ = 0;
    testing::DiagnosticLines warnings_{runtime::DiagnosticLevel::warn};
};

// What another program does while the copy is released, what the release answers, and what the folder
// holds afterwards: the synced copy goes, whatever else was at the name stays, and nothing private is left.
TEST_F(ItemCopyRemovalTest, RemovesOnlyTheSyncedCopyWhateverLandsAtItsName) {
    using Entry = ::testing::Matcher<std::pair<std::string, std::string>>;
    struct Case {
        std::string name;
        std::function<void(ItemCopyRemovalTest&)> beforeMoveAside;
        std::function<void(ItemCopyRemovalTest&)> afterCheck;
        ItemCopyState expected;
        std::vector<Entry> entries;
        std::string warning;  // a part of the one warning line; empty for none
    };
    const std::vector<Case> cases{
        {"an unchanged copy", {}, {}, ItemCopyState::synced, {}, ""},
        {"a newer file saved over it once it was checked",
         {},
         [](auto& t) { t.saveByRename("newer bytes, saved later"); },
         ItemCopyState::synced,
         {Pair("photo.jpg", "newer bytes, saved later")},
         ""},
        {"a newer file saved over it before it was moved",
         [](auto& t) { t.saveByRename("newer bytes, saved first"); },
         {},
         ItemCopyState::edited,
         {Pair("photo.jpg", "newer bytes, saved first")},
         ""},
        {"written in place before it was moved",
         [](auto& t) { std::ofstream(t.photo(), std::ios::app) << " and an edit"; },
         {},
         ItemCopyState::edited,
         {Pair("photo.jpg", "synced bytes and an edit")},
         ""},
        {"removed before it was moved",
         [](auto& t) { fs::remove(t.photo()); },
         {},
         ItemCopyState::missing,
         {},
         ""},
        {"a folder put in its place before it was moved",
         [](auto& t) {
             fs::remove(t.photo());
             fs::create_directory(t.photo());
             std::ofstream(t.photo() / "inner.txt") << "inner";
         },
         {},
         ItemCopyState::notRegularFile,
         {Pair("photo.jpg", "<folder>")},
         ""},
        {"saved over before it was moved and again once it was checked",
         [](auto& t) { t.saveByRename("second bytes, longer"); },
         [](auto& t) { t.saveByRename("third bytes"); },
         ItemCopyState::edited,
         {Pair("photo.jpg", "third bytes"),
          Pair(MatchesRegex("photo \\(kept [0-9a-f]+\\)\\.jpg"), "second bytes, longer")},
         "\"photo.jpg\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plantSyncedCopy();
        int hooksRun = 0;
        ItemCopyRemovalHooks hooks;
        if (c.beforeMoveAside) {
            hooks.beforeMoveAside = [&] {
                ++hooksRun;
                c.beforeMoveAside(*this);
            };
        }
        if (c.afterCheck) {
            hooks.afterCheck = [&] {
                ++hooksRun;
                c.afterCheck(*this);
            };
        }

        EXPECT_EQ(remove(hooks).state, c.expected);
        EXPECT_EQ(hooksRun, (c.beforeMoveAside ? 1 : 0) + (c.afterCheck ? 1 : 0));
        EXPECT_THAT(albumEntries(), ::testing::UnorderedElementsAreArray(c.entries));
        if (c.warning.empty()) {
            EXPECT_THAT(warnings(), ::testing::IsEmpty());
        } else {
            EXPECT_THAT(warnings(), ::testing::ElementsAre(HasSubstr(c.warning)));
        }
    }
}

}  // namespace
}  // namespace quarn::platform
