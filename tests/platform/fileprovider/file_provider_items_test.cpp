/*
 * Tests how a domain's downloaded copies are recorded, listed and evicted, and how the table that
 * stores them is encoded. Most tests plant real files under the domain's root folder, record them
 * in the item table, change the disk or the table behind the system's back, and then ask the
 * manager to evict or enumerate. The answers arrive on another thread, so a recorder or a promise
 * carries them back with a bounded wait. The table writes its file in batches, so a test calls
 * flush() before it reads the file through a second table. The format tests need no system: they
 * call the encoder and decoder directly and compare the bytes with those of the JSON library.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_provider_fixture.hpp"
#include "platform/fileprovider/domain_folders.hpp"
#include "platform/fileprovider/file_provider_enumerator.hpp"
#include "platform/fileprovider/file_provider_item.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/item_copy.hpp"
#include "platform/fileprovider/item_table.hpp"
#include "support/test_files.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one page delivered, gathered from the pool thread that answers it.
class PageRecorder : public FileProviderEnumerationObserver {
  public:
    void didEnumerateItems(std::vector<FileProviderItem> items) override {
        // The answering thread writes these fields while the test thread waits on the same mutex.
        std::lock_guard lock(mutex_);
        ++batches;
        EXPECT_FALSE(finished) << "a batch after the page finished";
        for (auto& item : items) {
            identifiers.push_back(item.itemIdentifier);
        }
    }
    // An empty page means that there is nothing more to fetch; a value is the token to pass to the
    // next enumerateItems call.
    void finishEnumeratingUpToPage(std::optional<FileProviderPage> page) override {
        std::lock_guard lock(mutex_);
        EXPECT_FALSE(finished) << "a page finished twice";
        finished = true;
        nextPage = std::move(page);
        // The flag is set under the mutex before the notification, so a waiter either sees it in
        // its first check or is woken by this call.
        changed_.notify_all();
    }
    void finishEnumeratingWithError(std::exception_ptr failure) override {
        std::lock_guard lock(mutex_);
        EXPECT_FALSE(finished) << "a page finished twice";
        finished = true;
        error = std::move(failure);
        changed_.notify_all();
    }
    // Returns false after two seconds of real time instead of hanging the test run. The predicate
    // covers a page that finished before the wait began. Once this returns true the tests read the
    // fields without the lock, which relies on nothing being delivered after the finish.
    bool waitFinished() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 2s, [this] { return finished; });
    }

    std::vector<std::string> identifiers;
    int batches = 0;
    bool finished = false;
    std::optional<FileProviderPage> nextPage;
    // Stays null when the page finished normally, so a test tells success from failure by it.
    std::exception_ptr error;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

using quarn::testing::readText;

// Builds a record only; nothing is written to disk or to a table. A folder is marked materialized
// and gets the folder content type, while a file starts as not downloaded and has no content type
// at all, which the encoder must write as null.
FileProviderItem itemOf(std::string id, std::string parent, std::string name, bool folder = false) {
    FileProviderItem item;
    item.itemIdentifier = std::move(id);
    item.parentItemIdentifier = std::move(parent);
    item.filename = std::move(name);
    item.isFolder = folder;
    item.materialized = folder;
    if (folder) {
        item.contentType = std::string(kFolderContentType);
    }
    return item;
}

const std::string kRoot(kRootContainerItemIdentifier);

// The pointer must not be null, since rethrowing a null exception_ptr is undefined; callers assert
// that first. An exception not derived from std::exception would pass through.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

class FileProviderItemsTest : public FileProviderTest {
  protected:
    // The domain has to be added before its manager and table are asked for. The root folder is
    // named after the display name, not the identifier.
    FileProviderItemsTest() {
        await(system().addDomain(kAlpha));
        manager_ = system().managerForDomain(kAlpha);
        table_ = system().itemTable(kAlpha.identifier);
        root_ = domainsDir() / kAlpha.displayName;
    }

    // Writes the file and records it materialized and synced with what is on disk now.
    FileProviderItem plant(const std::string& id, const std::string& relative, double lastUsed = 0,
                           const std::string& parent = std::string(kRootContainerItemIdentifier)) {
        // The path on disk comes from the relative argument alone, while the system finds a copy
        // through the recorded parents and file name. For a nested file the two agree only if the
        // caller passes the matching parent or records it afterwards.
        const auto path = root_ / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the stat below sees the
        // full size: for "doc-1" that is 12 + 5 = 17 bytes.
        std::ofstream(path) << "contents of " << id;
        // The struct keyword is needed because stat also names the function called on the next
        // line.
        struct ::stat status {};
        ::stat(path.c_str(), &status);
        FileProviderItem item;
        item.itemIdentifier = id;
        item.parentItemIdentifier = parent;
        item.filename = path.filename().string();
        item.contentType = "public.data";
        item.lastUsedDate = lastUsed;
        item.materialized = true;
        // Size and modification time together are the mark of the synced copy. An eviction refuses
        // a file that no longer matches them, so they must be taken from the file itself after it
        // was written.
        item.syncedSize = static_cast<std::uint64_t>(status.st_size);
        item.syncedModificationNanoseconds = modificationNanoseconds(status);
        table_->record({item});
        return item;
    }

    // The error of one eviction (null for success), answered on another thread than the caller's.
    std::exception_ptr evict(const std::string& id) {
        // The callback refers to this local promise. It stays in scope because future.get() below
        // does not return until an answer is set, even when the two-second expectation has already
        // failed.
        std::promise<std::pair<std::exception_ptr, std::thread::id>> answer;
        auto future = answer.get_future();
        manager_->evictItemWithIdentifier(id, [&answer](std::exception_ptr error) {
            answer.set_value({std::move(error), std::this_thread::get_id()});
        });
        EXPECT_EQ(future.wait_for(2s), std::future_status::ready);
        const auto [error, thread] = future.get();
        // An answer given inside the call would run the callback on the caller's stack, so the two
        // thread ids must differ.
        EXPECT_NE(thread, std::this_thread::get_id()) << "answered inline";
        return error;
    }

    // Follows the page tokens from the initial page until a page finishes without a next one, and
    // joins the identifiers in the order delivered.
    std::vector<std::string> enumerateAll(FileProviderEnumerator& enumerator) {
        std::vector<std::string> all;
        FileProviderPage page(kInitialPageSortedByDate);
        // The bound ends the test if the enumerator keeps handing out next pages.
        for (int pages = 0; pages < 100; ++pages) {
            // A recorder accepts a single finish, so each page needs its own.
            auto recorder = std::make_shared<PageRecorder>();
            enumerator.enumerateItems(recorder, page);
            EXPECT_TRUE(recorder->waitFinished());
            EXPECT_EQ(recorder->error, nullptr);
            all.insert(all.end(), recorder->identifiers.begin(), recorder->identifiers.end());
            if (!recorder->nextPage) {
                break;
            }
            page = *recorder->nextPage;
        }
        return all;
    }

    std::shared_ptr<FileProviderManager> manager_;
    // Shared with the system: what a test records here is what evictions and enumerations work on,
    // and their results show here before the file is written.
    std::shared_ptr<ItemTable> table_;
    fs::path root_;
};

TEST_F(FileProviderItemsTest, EvictionRemovesTheCopyAndKeepsTheItem) {
    auto doc = plant("doc-1", "Documents/readme.txt");
    doc.parentItemIdentifier = "folder-docs";
    // Recording an identifier again replaces its entry. The file was planted with the root as its
    // parent, so it is moved under the folder here to make the recorded path match
    // Documents/readme.txt.
    table_->record({doc, itemOf("folder-docs", kRoot, "Documents", true)});

    EXPECT_EQ(evict("doc-1"), nullptr);
    EXPECT_FALSE(fs::exists(root_ / "Documents/readme.txt"));
    EXPECT_TRUE(fs::is_directory(root_ / "Documents")) << "the folder is kept";
    ASSERT_TRUE(table_->item("doc-1"));
    EXPECT_FALSE(table_->item("doc-1")->materialized);
    EXPECT_EQ(evict("doc-1"), nullptr) << "already evicted: success";

    // The file follows in a batch; once written, a fresh reader of the file sees the item kept.
    table_->flush();
    // A separate table on the same file knows only what was written, so it proves that the
    // eviction reached the disk and not just memory.
    ItemTable reader(table_->file());
    ASSERT_TRUE(reader.item("doc-1"));
    EXPECT_FALSE(reader.item("doc-1")->materialized);
    EXPECT_EQ(manager_->outstandingEvictions(), 0U);
}

// What eviction answers for each kind of item or copy, and what stays on disk.
// Another program records the item while this one's eviction waits for its batch: the eviction holds only
// for the copy it removed, not for a copy downloaded since.
TEST_F(FileProviderItemsTest, AnEvictionWaitingToBeWrittenKeepsACopyRecordedAnewElsewhere) {
    struct Case {
        const char* name;
        bool freshCopy;          // the other program wrote a new copy before recording it
        bool materializedAfter;  // in the kept table and in the file once written
    };
    for (const auto& c :
         {Case{"a fresh copy recorded", true, true}, Case{"the same copy recorded", false, false}}) {
        SCOPED_TRACE(c.name);
        const auto planted = plant("doc", "doc.txt");
        // Puts the planted state into the file first, so that the eviction that follows is the one
        // change still waiting.
        table_->flush();
        ASSERT_EQ(evict("doc"), nullptr);

        // A second table on the same file plays the other program; it reads the file while the
        // first table's eviction is not yet in it.
        ItemTable otherProgram(table_->file());
        auto recorded = planted;
        if (c.freshCopy) {
            // The new text has 36 bytes where the planted one had 15, so the copies differ in size
            // even if their modification times happened to be equal.
            std::ofstream(root_ / "doc.txt") << "downloaded again, longer than before";
            struct ::stat status {};
            ASSERT_EQ(::stat((root_ / "doc.txt").c_str(), &status), 0);
            recorded.syncedSize = static_cast<std::uint64_t>(status.st_size);
            recorded.syncedModificationNanoseconds = modificationNanoseconds(status);
        }
        // In both cases this writes the item as materialized. The flush below then has to decide:
        // with the old size and time the record still describes the removed copy and the eviction
        // wins, with new ones the record wins.
        otherProgram.record({recorded});
        table_->flush();

        ASSERT_TRUE(table_->item("doc"));
        EXPECT_EQ(table_->item("doc")->materialized, c.materializedAfter);
        EXPECT_EQ(ItemTable(table_->file()).item("doc")->materialized, c.materializedAfter);
        // The next case must start without this file. In the second case it was evicted and never
        // rewritten, hence the error code that is not looked at.
        std::error_code ignored;
        fs::remove(root_ / "doc.txt", ignored);
    }
}

TEST_F(FileProviderItemsTest, EvictionRefusesWhatItMustNotRemove) {
    const auto outside = xdg_.root() / "outside.txt";
    std::ofstream(outside) << "not ours";

    plant("pending", "pending.txt");
    auto pending = *table_->item("pending");
    pending.pending = true;
    table_->record({pending});
    plant("edited", "edited.txt");
    // Appending after the record grows the file from 18 to 31 bytes, so it no longer matches its
    // synced size.
    std::ofstream(root_ / "edited.txt", std::ios::app) << " changed here";
    plant("linked", "linked.txt");
    fs::remove(root_ / "linked.txt");
    fs::create_symlink(outside, root_ / "linked.txt");
    // The file is created under "real", but the item is then recorded under "linkdir", a symbolic
    // link to a folder outside the domain. Its path thus leads to elsewhere/inner.txt, which an
    // eviction that followed links would delete.
    plant("through-link", "real/inner.txt");
    auto inner = *table_->item("through-link");
    fs::create_directories(xdg_.root() / "elsewhere");
    std::ofstream(xdg_.root() / "elsewhere" / "inner.txt") << "not ours either";
    fs::create_symlink(xdg_.root() / "elsewhere", root_ / "linkdir");
    inner.parentItemIdentifier = "linkdir-item";
    table_->record({inner, itemOf("linkdir-item", kRoot, "linkdir", true)});
    plant("folder-in-place", "placeholder.txt");
    fs::remove(root_ / "placeholder.txt");
    // A directory now has the name under which the table records a file.
    fs::create_directory(root_ / "placeholder.txt");

    struct Case {
        std::string id;
        std::string text;  // a part of the error's description; empty for success
    };
    const std::vector<Case> cases{
        {"unknown", "There is no item with this identifier."},
        {"linkdir-item", "is a folder"},
        {"pending", "has changes that are not synced yet"},
        {"edited", "changed since it was last synced"},
        {"linked", "Something other than a regular file"},
        {"through-link", "Something other than a regular file"},
        {"folder-in-place", "Something other than a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto error = evict(c.id);
        ASSERT_NE(error, nullptr);
        EXPECT_THAT(errorText(error), ::testing::HasSubstr(c.text));
    }
    // A refusal alone is not enough: the targets behind both links must be untouched, and the
    // refused copies must still be there.
    EXPECT_EQ(readText(outside), "not ours");
    EXPECT_EQ(readText(xdg_.root() / "elsewhere" / "inner.txt"), "not ours either");
    EXPECT_TRUE(fs::exists(root_ / "pending.txt"));
    EXPECT_TRUE(fs::exists(root_ / "edited.txt"));
    EXPECT_TRUE(fs::is_symlink(root_ / "linked.txt"));
    EXPECT_TRUE(table_->item("edited")->materialized);
}

TEST_F(FileProviderItemsTest, MaterializedItemsComePageByPageOldestFirst) {
    plant("c", "c.txt", 30);
    plant("a", "a.txt", 10);
    plant("b2", "b2.txt", 20);
    plant("b1", "b1.txt", 20);
    // Last used at 5, this item would come first if it were listed; it is left out because its
    // file is gone.
    plant("gone", "gone.txt", 5);
    fs::remove(root_ / "gone.txt");
    auto notHere = plant("evicted", "evicted.txt", 1);
    // The opposite case: the file is on disk, but the table says it is not materialized, and the
    // table decides.
    notHere.materialized = false;
    table_->record({notHere});
    // Four items at two per page take more than one page, so the tokens are exercised. The items
    // used at 20 come as b1, b2 although b2 was recorded first: ties are ordered by identifier.
    system().setEnumerationPageSize(2);
    const auto enumerator = system().managerForDomain(kAlpha)->enumeratorForMaterializedItems();

    EXPECT_THAT(enumerateAll(*enumerator), ::testing::ElementsAre("a", "b1", "b2", "c"));

    // A page it never gave, and any page after invalidate(), fail.
    auto forged = std::make_shared<PageRecorder>();
    // A token that has the look of a page but was not handed out by this enumerator must end in an
    // error, not in items.
    enumerator->enumerateItems(forged, "page:1:1");
    ASSERT_TRUE(forged->waitFinished());
    ASSERT_NE(forged->error, nullptr);
    enumerator->invalidate();
    // An invalidated enumerator still has to answer: even the initial page finishes with an error,
    // so a waiting observer is not left hanging.
    auto late = std::make_shared<PageRecorder>();
    enumerator->enumerateItems(late, FileProviderPage(kInitialPageSortedByDate));
    ASSERT_TRUE(late->waitFinished());
    EXPECT_NE(late->error, nullptr);
    EXPECT_TRUE(late->identifiers.empty());
}

// The scan looks at the copies folder by folder, from one walk per folder: copies of nested folders,
// folders that are gone and a link in a folder's place, recorded in no particular order, are each judged
// from their own folder.
TEST_F(FileProviderItemsTest, MaterializedItemsAreJudgedInTheirOwnFolders) {
    fs::create_directories(xdg_.root() / "elsewhere");
    std::ofstream(xdg_.root() / "elsewhere" / "l1.txt") << "not ours";
    // The parents must be recorded for the paths of the nested copies to be found: ab1 is under
    // fab, which is under fa, giving a/b/ab1.txt.
    table_->record({itemOf("fa", kRoot, "a", true), itemOf("fab", "fa", "b", true),
                    itemOf("fc", kRoot, "c", true), itemOf("fg", kRoot, "g", true),
                    itemOf("fl", kRoot, "l", true)});
    plant("r1", "r1.txt", 1);
    plant("a1", "a/a1.txt", 2, "fa");
    plant("ab1", "a/b/ab1.txt", 3, "fab");
    plant("a2", "a/a2.txt", 4, "fa");
    plant("c1", "c/c1.txt", 5, "fc");
    plant("a3", "a/a3.txt", 6, "fa");
    plant("g1", "g/g1.txt", 7, "fg");
    plant("c2", "c/c2.txt", 8, "fc");
    plant("ab2", "a/b/ab2.txt", 9, "fab");
    plant("l1", "l/l1.txt", 10, "fl");
    plant("r2", "r2.txt", 11);
    // The last-used numbers 1 to 11 make the gaps visible in the expected list: 4 (a2), 9 (ab2)
    // and 7 (g1, with its folder g) are missing, and the remaining files keep their order.
    fs::remove(root_ / "a" / "a2.txt");
    fs::remove(root_ / "a" / "b" / "ab2.txt");
    fs::remove_all(root_ / "g");
    fs::remove_all(root_ / "l");
    fs::create_directory_symlink(xdg_.root() / "elsewhere", root_ / "l");
    const auto enumerator = manager_->enumeratorForMaterializedItems();

    // Folders count as copies (their eviction answers why not), and so does a link in a folder's place;
    // the walk stops at it, so what is behind it counts as something in the way, not as a copy that is gone.
    EXPECT_THAT(enumerateAll(*enumerator), ::testing::ElementsAre("fa", "fab", "fc", "fl", "r1", "a1", "ab1",
                                                                  "c1", "a3", "c2", "l1", "r2"));
}

// The root folder's checks (made, private, ours) are not run again for every eviction, but they still hold
// when the folder changed between two of them.
TEST_F(FileProviderItemsTest, EvictionsCheckTheRootFolderAgainOnceItChanged) {
    plant("first", "first.txt");
    plant("second", "second.txt");
    plant("third", "third.txt");
    ASSERT_EQ(evict("first"), nullptr);

    // Opens the root to mode 0755. The next eviction must notice the change, bring the mode back
    // to 0700 and still remove its copy.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(evict("second"), nullptr);
    EXPECT_EQ(quarn::testing::modeOf(root_), 0700);
    EXPECT_FALSE(fs::exists(root_ / "second.txt"));

    // The third copy vanishes together with the root. Its eviction succeeds, since there is
    // nothing left to remove, and makes the root folder again.
    fs::remove_all(root_);
    ASSERT_EQ(evict("third"), nullptr);
    EXPECT_TRUE(fs::is_directory(root_));
    EXPECT_EQ(quarn::testing::modeOf(root_), 0700);
    EXPECT_FALSE(table_->item("third")->materialized);

    // Another folder in its place that belongs to someone else is refused, whatever was checked before.
    plant("fourth", "fourth.txt");
    fs::remove_all(root_);
    fs::create_directory(root_);
    const auto owner = root_ / std::string(DomainFolders::kOwnerFileName);
    // The owner file names another domain, so this folder must not be used even though it has the
    // right path and earlier checks of that path passed.
    std::ofstream(owner) << "someone.else";
    fs::permissions(owner, fs::perms::owner_read | fs::perms::owner_write);
    const auto refused = evict("fourth");
    ASSERT_NE(refused, nullptr);
    EXPECT_THAT(errorText(refused), ::testing::HasSubstr("belongs to another domain"));
}

TEST_F(FileProviderItemsTest, PendingItemsAreThoseNotYetSynced) {
    auto first = plant("p1", "p1.txt", 2);
    auto second = plant("p2", "p2.txt", 1);
    // Used at 0, it would be listed first if synced items were not filtered out.
    plant("synced", "synced.txt", 0);
    first.pending = true;
    second.pending = true;
    table_->record({first, second});
    const auto enumerator = manager_->enumeratorForPendingItems();
    EXPECT_THAT(enumerateAll(*enumerator), ::testing::ElementsAre("p2", "p1"));
}

// A damaged table is kept aside with one error line, and an empty one serves at once: a download records
// again and a release sees it, while the copies the damaged table knew stay on disk.
TEST_F(FileProviderItemsTest, ADamagedTableIsKeptAsideReportedAndStartedAfresh) {
    plant("a", "a.txt");
    const auto file = table_->file();
    // Three kinds of damage: valid JSON with a member of the wrong type, a number that its integer
    // field cannot hold, and text that is not JSON.
    const std::string damaged[] = {
        R"({"version": 1, "items": [{"identifier": 7}]})",
        R"({"version": 1, "items": [{"identifier": "a", "parent": "p", "name": "a", "syncedMtimeNs": 1e300}]})",
        "not a table",
    };
    for (std::size_t i = 0; i < std::size(damaged); ++i) {
        SCOPED_TRACE(damaged[i]);
        // Overwrites the file behind the open table, which must notice this at its next use
        // instead of serving what it has in memory.
        std::ofstream(file, std::ios::trunc) << damaged[i];
        // The first damaged file gets ".corrupt"; later ones are numbered from 2, so i = 1 gives
        // ".corrupt.2" and i = 2 gives ".corrupt.3".
        const auto aside = fs::path(file.string() +
                                    (i == 0 ? std::string(".corrupt") : ".corrupt." + std::to_string(i + 1)));
        const auto errorsBefore = linesAt(runtime::DiagnosticLevel::error).size();

        EXPECT_TRUE(enumerateAll(*manager_->enumeratorForMaterializedItems()).empty());
        EXPECT_FALSE(table_->item("a"));
        const auto errors = linesAt(runtime::DiagnosticLevel::error);
        // Both the enumeration and the lookup above met the damage, yet only one line may be
        // written for it.
        ASSERT_EQ(errors.size(), errorsBefore + 1) << ::testing::PrintToString(errors);
        EXPECT_THAT(errors.back(),
                    ::testing::HasSubstr("Item table of domain " + kAlpha.identifier + " is damaged ("));
        EXPECT_THAT(errors.back(),
                    ::testing::HasSubstr("): kept aside as '" + aside.string() +
                                         "'; its downloaded copies are no longer known to a release"));
        EXPECT_EQ(readText(aside), damaged[i]) << "every damaged copy is kept, none replaced";
        EXPECT_TRUE(fs::exists(root_ / "a.txt")) << "no copy is deleted for it";

        // Downloads and releases work again at once, in this program and in the other.
        plant("b", "b.txt");
        // Only "b" is listed: "a" is still on disk but was known only to the table set aside.
        EXPECT_THAT(enumerateAll(*manager_->enumeratorForMaterializedItems()), ::testing::ElementsAre("b"));
        EXPECT_TRUE(ItemTable(file).item("b"));
        EXPECT_EQ(linesAt(runtime::DiagnosticLevel::error).size(), errorsBefore + 1);
    }
    EXPECT_EQ(readText(file.string() + ".corrupt"), damaged[0]);

    // A download that finds the table damaged records into a new one.
    std::ofstream(file, std::ios::trunc) << damaged[0];
    // Here the record is the first call to meet the damage, not a listing. It is the fourth
    // damaged file, hence ".corrupt.4" and one error line more than the loop produced.
    plant("c", "c.txt");
    EXPECT_EQ(readText(file.string() + ".corrupt.4"), damaged[0]);
    EXPECT_THAT(enumerateAll(*manager_->enumeratorForMaterializedItems()), ::testing::ElementsAre("c"));
    EXPECT_EQ(linesAt(runtime::DiagnosticLevel::error).size(), std::size(damaged) + 1);
}

TEST(ItemTableFormatTest, RefusesNamesThatAreNotOnePathComponent) {
    // The explicit length keeps the NUL inside the last name; without it the string would end
    // after "a" and be a valid name.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(isSafeItemName(name));
        // The library escapes the name, so the document is valid JSON and the refusal can only
        // come from the name itself.
        const std::string bytes =
            "{\"version\":1,\"items\":[{\"identifier\":\"x\",\"parent\":\"p\",\"name\":" +
            nlohmann::json(name).dump() + "}]}";
        EXPECT_THROW(decodeItemTable(bytes), ItemTableFormatError);
    }
    auto full = itemOf("y", "x", "m", true);
    full.lastUsedDate = 2.5;
    full.pending = true;
    full.syncedSize = 9;
    // Modification times are signed; a negative one lies before the epoch and must survive the
    // round trip.
    full.syncedModificationNanoseconds = -4;
    const std::vector<FileProviderItem> items{itemOf("x", "p", "n"), full};
    EXPECT_EQ(decodeItemTable(encodeItemTable(items)), items);
}

// The table as the JSON library writes the whole document: what every table file written so far holds.
std::string itemTableAsDocument(const std::vector<FileProviderItem>& items) {
    // The library's default object type sorts its keys, so the order in which members are added
    // here does not matter: contentType, added last, is written first, and "items" comes before
    // "version".
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& item : items) {
        nlohmann::json entry{{"identifier", item.itemIdentifier},
                             {"parent", item.parentItemIdentifier},
                             {"name", item.filename},
                             {"folder", item.isFolder},
                             {"lastUsed", item.lastUsedDate},
                             {"materialized", item.materialized},
                             {"pending", item.pending},
                             {"syncedSize", item.syncedSize},
                             {"syncedMtimeNs", item.syncedModificationNanoseconds}};
        // Both branches are made json values because the conditional operator needs one common
        // type. A missing content type is written as null, not left out.
        entry["contentType"] = item.contentType ? nlohmann::json(*item.contentType) : nlohmann::json(nullptr);
        entries.push_back(std::move(entry));
    }
    return nlohmann::json{{"version", 1}, {"items", std::move(entries)}}.dump() + "\n";
}

// The integers of an item are read only when they are whole numbers that their field holds: a fraction is
// not cut, nor a large number wrapped, nor a float beyond the range converted.
TEST(ItemTableFormatTest, IntegersOutOfTheirFieldsRangeAreFormatErrors) {
    // The number goes in as raw JSON text, so a test can give literals that no C++ integer could
    // hold, or a quoted "7" to get a string.
    const auto tableWith = [](const std::string& member, const std::string& number) {
        return R"({"version":1,"items":[{"identifier":"x","parent":"p","name":"n",")" + member +
               "\":" + number + "}]}";
    };
    struct Case {
        std::string member;
        std::string number;
    };
    // The edges matter most. 9223372036854775808 is one above the signed maximum,
    // 18446744073709551615 fits an unsigned field but would wrap to -1 in the signed one, and
    // 18446744073709551616 is one above the unsigned maximum. 2.0 is refused although it is whole,
    // because it is written as a floating-point number.
    for (const auto& c : std::vector<Case>{{"syncedMtimeNs", "1e300"},
                                           {"syncedMtimeNs", "-1e300"},
                                           {"syncedMtimeNs", "1.5"},
                                           {"syncedMtimeNs", "2.0"},
                                           {"syncedMtimeNs", "9223372036854775808"},
                                           {"syncedMtimeNs", "18446744073709551615"},
                                           {"syncedMtimeNs", "\"7\""},
                                           {"syncedSize", "1e300"},
                                           {"syncedSize", "0.5"},
                                           {"syncedSize", "-1"},
                                           {"syncedSize", "18446744073709551616"},
                                           {"syncedSize", "\"7\""},
                                           {"syncedSize", "true"}}) {
        SCOPED_TRACE(c.member + ": " + c.number);
        EXPECT_THROW(decodeItemTable(tableWith(c.member, c.number)), ItemTableFormatError);
    }

    const auto decoded = [&tableWith](const std::string& member, const std::string& number) {
        const auto items = decodeItemTable(tableWith(member, number));
        return items.at(0);
    };
    // The exact limits must be read without loss. Going through a double would round the signed
    // maximum up to 9223372036854775808, which is out of range.
    EXPECT_EQ(decoded("syncedMtimeNs", "-9223372036854775808").syncedModificationNanoseconds,
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(decoded("syncedMtimeNs", "9223372036854775807").syncedModificationNanoseconds,
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(decoded("syncedMtimeNs", "-4").syncedModificationNanoseconds, -4);
    EXPECT_EQ(decoded("syncedSize", "18446744073709551615").syncedSize,
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(decoded("syncedSize", "0").syncedSize, 0u);
    EXPECT_EQ(decoded("lastUsed", "1.5").lastUsedDate, 1.5) << "the date is a number of seconds";
}

TEST(ItemTableFormatTest, WritesTheBytesOfTheWholeDocument) {
    struct Case {
        const char* name;
        FileProviderItem item;
    };
    auto escapes = itemOf("quote\"back\\slash", "tab\there", "new\nline\x01\x1f\x7f");
    escapes.contentType = "type/\"odd\"";
    // Characters of two, three and four bytes; the default output writes them unescaped.
    auto unicode = itemOf("caf\xc3\xa9", "\xe6\x96\x87", "\xf0\x9f\x93\x84 r\xc3\xa9sum\xc3\xa9.txt");
    auto numbers = itemOf("n", "p", "numbers.bin");
    // 0.1 has no exact binary form, so the encoder must print the same shortest digits as the
    // library.
    numbers.lastUsedDate = 0.1;
    numbers.syncedSize = std::numeric_limits<std::uint64_t>::max();
    numbers.syncedModificationNanoseconds = std::numeric_limits<std::int64_t>::min();
    auto whole = itemOf("w", "p", "whole.bin");
    // A date with no fraction must still be written as a floating-point number, 1700000000.0, as
    // the library does.
    whole.lastUsedDate = 1700000000.0;
    whole.materialized = true;
    whole.pending = true;
    auto huge = itemOf("h", "p", "huge.bin", true);
    huge.lastUsedDate = -1e300;
    const std::vector<Case> cases{{"plain, no content type", itemOf("x", "p", "n")},
                                  {"escapes", escapes},
                                  {"UTF-8", unicode},
                                  {"number limits", numbers},
                                  {"whole seconds, flags", whole},
                                  {"folder, huge date", huge}};
    std::vector<FileProviderItem> all;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each item is compared alone first, so that a difference names its case; the joined list
        // after the loop then checks the separators between entries.
        EXPECT_EQ(encodeItemTable({c.item}), itemTableAsDocument({c.item}));
        all.push_back(c.item);
    }
    EXPECT_EQ(encodeItemTable(all), itemTableAsDocument(all));
    // With no items both must give {"items":[],"version":1} and a newline.
    EXPECT_EQ(encodeItemTable({}), itemTableAsDocument({}));

    // Bytes that are not UTF-8 are refused as the library refuses them.
    const auto broken = itemOf("x", "p", "bad\xff");
    EXPECT_THROW(itemTableAsDocument({broken}), nlohmann::json::type_error);
    EXPECT_THROW(encodeItemTable({broken}), nlohmann::json::type_error);
}

}  // namespace
}  // namespace quarn::platform
