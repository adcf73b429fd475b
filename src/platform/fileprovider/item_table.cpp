/*
 * Answers queries about one domain's items from a parsed copy in memory and brings that copy into
 * step with the table file. Queries take mutex_ and go through refreshLocked, which compares the
 * file's stat signature with the remembered one and calls loadLocked on a difference; loading
 * decodes the file or sets it aside, then rebuilds the index and applies the evictions still
 * waiting. Writers take writeMutex_, then mutex_, then the file lock, and refresh before they
 * change anything. Evictions change memory first, and flush later writes them from a copy of the
 * items with mutex_ released.
 */
#include "platform/fileprovider/item_table.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/fileprovider/extension_socket_path.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/foundation/file_set_aside.hpp"
#include "platform/foundation/folders.hpp"
#include "platform/foundation/private_file.hpp"
#include "runtime/diagnostics.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxItemTableBytes = 512 * 1024 * 1024;

// Joins both parts into one count: 2 s and 5 ns give 2'000'000'005. The cast comes before the
// multiplication so that the product is computed in 64 bits.
std::int64_t nanoseconds(const struct ::timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

void warnAboutTable(const std::string& text) {
    runtime::diagnostic(runtime::DiagnosticLevel::warn, "File Provider item table: " + text);
}

void reportSetAsideTable(const std::string& text) {
    runtime::diagnostic(runtime::DiagnosticLevel::error, text);
}

}  // namespace

// Reads nothing; the first query or write loads the file. lockFile_ is built from file_, so file_
// has to stay declared before it. The suffix is appended to the file name: "a.json" gives
// "a.json.lock".
ItemTable::ItemTable(fs::path file, std::string domainId)
    : file_(std::move(file)), lockFile_(fs::path(file_) += ".lock"), domainId_(std::move(domainId)) {}

// Relies on flush turning exceptions from locking, loading and encoding into warnings, since an
// exception leaving a destructor ends the program.
ItemTable::~ItemTable() {
    flush();
}

fs::path ItemTable::fileFor(const Folders& folders, std::string_view domainId) {
    return folders.stateDir() / "fileprovider" / "items" / (encodeDomainIdForFileName(domainId) + ".json");
}

// lstat describes a symbolic link itself, not its target. The change time is included because a
// rewrite can keep the size and have its modification time set back.
std::optional<ItemTable::Signature> ItemTable::signatureOfFile() const {
    struct ::stat status {};
    if (::lstat(file_.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return Signature{status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
                     nanoseconds(status.st_ctim)};
}

// The caller holds mutex_. The argument only matters for a damaged file, where it tells
// setAsideLocked whether it must take the file lock itself.
void ItemTable::refreshLocked(FileLock fileLock) {
    // While our own flush writes the file (holding the file lock, so no one else writes), the kept table is
    // the file's contents: reading it back would only parse what we wrote.
    if (loaded_ && ownWriteUnderWay_) {
        // This also prevents a deadlock: a reader going on to setAsideLocked would ask for the
        // file lock while holding mutex_, which flush needs before it can finish and release that
        // lock.
        return;
    }
    // Taken before the file is read. If the file is replaced in between, the remembered signature
    // is the older one and the next refresh reads again; the other order could pair old contents
    // with a new signature.
    const auto signature = signatureOfFile();
    // Two empty signatures are equal too, so a file that stays missing is not loaded again. A
    // damaged file left in place is likewise neither read nor reported again until it changes.
    if (loaded_ && signature == signature_) {
        return;
    }
    loadLocked(signature, fileLock);
}

void ItemTable::loadLocked(const std::optional<Signature>& signature, FileLock fileLock) {
    const bool reportDamage = !damaged_ || signature != signature_;
    loaded_ = true;
    signature_ = signature;
    damaged_ = false;
    items_.clear();
    // No file is a sound empty table: damaged_ stays false, so the first write may create it.
    if (signature) {
        std::optional<std::string> problem;
        bool passing = false;
        try {
            if (const auto bytes = readPrivateFile(file_, {.maxBytes = kMaxItemTableBytes})) {
                items_ = decodeItemTable(*bytes);
            }
        } catch (const PrivateFileError& error) {
            // Says why without quoting the file; a system error says nothing about the file itself.
            problem = error.what();
            // Only a system error leaves the file where it is; every other failure here counts as
            // damage and leads to setAsideLocked.
            passing = error.reason() == PrivateFileError::Reason::systemError;
        } catch (const std::exception& error) {
            // ItemTableFormatError: says why without quoting the file.
            problem = error.what();
        }
        if (problem && passing) {
            items_.clear();
            // Makes writeLocked and flush refuse to write, so a file that could not be read is not
            // replaced by an empty table.
            damaged_ = true;
            if (reportDamage) {
                warnAboutTable("'" + file_.string() + "' cannot be used (" + *problem +
                               "); reading it as no items and leaving it as it is");
            }
        } else if (problem) {
            items_.clear();
            damaged_ = !setAsideLocked(signature, fileLock, *problem);
        }
    }
    // The order matters: evictions are looked up through index_, which must match the new items_.
    // Without the second step, an eviction not yet written would show as materialized again after
    // a reload.
    reindexLocked();
    applyEvictionsLocked();
}

bool ItemTable::setAsideLocked(const std::optional<Signature>& signature, FileLock fileLock,
                               const std::string& problem) {
    const std::string table =
        domainId_.empty() ? "Item table '" + file_.string() + "'" : "Item table of domain " + domainId_;
    // Declared outside the branch so that a lock taken here lasts through the move and the new
    // signature below.
    std::optional<ExclusiveFileLock> holding;
    if (fileLock == FileLock::notHeld) {
        try {
            holding.emplace(lockFile_);
        } catch (const std::exception& error) {
            warnAboutTable("'" + file_.string() + "' is damaged (" + problem + ") and cannot be locked (" +
                           error.what() + "); reading it as no items and leaving it as it is");
            return false;
        }
        // Under the lock, what the name holds now decides: the other program may have kept the file aside
        // first, and written a new table since.
        if (const auto now = signatureOfFile(); now != signature) {
            // Passing held skips this block in the nested call, so the reload goes at most one
            // level deeper.
            loadLocked(now, FileLock::held);
            return true;
        }
    }
    try {
        const auto copy = keepDamagedFileAside(file_);
        reportSetAsideTable(table + " is damaged (" + problem + "): kept aside as " + copy.describe() +
                            "; its downloaded copies are no longer known to a release");
    } catch (const SetAsideError& error) {
        warnAboutTable("'" + file_.string() + "' is damaged (" + problem + ") and cannot be kept aside (" +
                       error.what() + "); reading it as no items and leaving it as it is");
        return false;
    }
    // With the name normally free now, this is empty, and the next refresh keeps the empty table
    // instead of loading again.
    signature_ = signatureOfFile();
    return true;
}

// For duplicate identifiers emplace keeps the first position: with the same identifier at 0 and 3,
// lookups find item 0.
void ItemTable::reindexLocked() {
    index_.clear();
    index_.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
        index_.emplace(items_[i].itemIdentifier, i);
    }
}

// An eviction of a copy with size 100 and time 5 leaves an item alone that now has size 100 and
// time 9. Nothing is removed from evictionsWaiting_ here; flush and record do that.
void ItemTable::applyEvictionsLocked() {
    for (const auto& [identifier, copy] : evictionsWaiting_) {
        if (const auto found = index_.find(identifier); found != index_.end()) {
            auto& item = items_[found->second];
            if (item.syncedSize == copy.syncedSize &&
                item.syncedModificationNanoseconds == copy.syncedModificationNanoseconds) {
                item.materialized = false;
            }
        }
    }
}

void ItemTable::writeLocked() {
    if (damaged_) {
        throw std::runtime_error("the item table '" + file_.string() + "' is damaged and left as it is");
    }
    Folders::ensurePrivateDirectory(file_.parent_path());
    if (const auto failure = replaceFileAtomically(file_, encodeItemTable(items_), 0600)) {
        throw std::runtime_error("cannot write '" + file_.string() +
                                 "': " + std::strerror(failure->errorNumber));
    }
    // Read while the caller still holds the file lock, so it describes the file just written and
    // the next refresh need not parse it.
    signature_ = signatureOfFile();
}

void ItemTable::record(const std::vector<FileProviderItem>& items) {
    std::lock_guard writing(writeMutex_);
    std::lock_guard lock(mutex_);
    // The lock file lives in this folder, so the folder must exist before the lock is taken.
    Folders::ensurePrivateDirectory(file_.parent_path());
    const ExclusiveFileLock fileLock(lockFile_);
    // Merging starts from the file's current contents; otherwise the write below would drop what
    // the other program recorded.
    refreshLocked(FileLock::held);
    for (const auto& item : items) {
        if (!isSafeItemName(item.filename) || item.itemIdentifier.empty()) {
            throw std::invalid_argument("an item needs an identifier and a name that is one path component");
        }
        if (const auto found = index_.find(item.itemIdentifier); found != index_.end()) {
            items_[found->second] = item;
        } else {
            // size() before the push is the position the item gets. A later duplicate in the same
            // call finds this entry and replaces it.
            index_.emplace(item.itemIdentifier, items_.size());
            items_.push_back(item);
        }
        // A copy recorded anew is the one to keep.
        evictionsWaiting_.erase(item.itemIdentifier);
    }
    writeLocked();
}

// `keep` runs with mutex_ held, and that mutex is not recursive, so it must not call back into
// this table.
std::vector<FileProviderItem> ItemTable::select(const std::function<bool(const FileProviderItem&)>& keep) {
    std::lock_guard lock(mutex_);
    refreshLocked(FileLock::notHeld);
    std::vector<FileProviderItem> chosen;
    for (const auto& item : items_) {
        if (keep(item)) {
            chosen.push_back(item);
        }
    }
    return chosen;
}

std::optional<FileProviderItem> ItemTable::item(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    refreshLocked(FileLock::notHeld);
    const auto found = index_.find(identifier);
    if (found == index_.end()) {
        return std::nullopt;
    }
    return items_[found->second];
}

std::optional<std::vector<std::string>> ItemTable::pathComponents(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    refreshLocked(FileLock::notHeld);
    return pathComponentsLocked(identifier);
}

std::optional<ItemTable::Placed> ItemTable::placedItem(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    refreshLocked(FileLock::notHeld);
    const auto found = index_.find(identifier);
    if (found == index_.end()) {
        return std::nullopt;
    }
    return Placed{items_[found->second], pathComponentsLocked(identifier)};
}

std::vector<ItemTable::Placed> ItemTable::selectPlaced(
    const std::function<bool(const FileProviderItem&)>& keep) {
    std::lock_guard lock(mutex_);
    refreshLocked(FileLock::notHeld);
    std::vector<Placed> chosen;
    for (const auto& item : items_) {
        if (keep(item)) {
            chosen.push_back(Placed{item, pathComponentsLocked(item.itemIdentifier)});
        }
    }
    return chosen;
}

std::optional<std::vector<std::string>> ItemTable::pathComponentsLocked(const std::string& identifier) const {
    std::vector<std::string> reversed;
    std::string current = identifier;
    // A chain longer than the table loops.
    for (std::size_t step = 0; step <= items_.size(); ++step) {
        // With 2 items, passes 0 and 1 can collect both names and pass 2 meets the root, hence <=
        // in the loop. For "a.txt" inside "docs" the names gather as a.txt, docs and are returned
        // reversed. The root's own identifier gives an empty list, not nullopt.
        if (current == kRootContainerItemIdentifier) {
            return std::vector<std::string>(reversed.rbegin(), reversed.rend());
        }
        const auto found = index_.find(current);
        if (found == index_.end()) {
            return std::nullopt;
        }
        const auto& item = items_[found->second];
        reversed.push_back(item.filename);
        current = item.parentItemIdentifier;
    }
    return std::nullopt;
}

// Touches memory only and does not refresh, so it never waits for the file. An unknown identifier
// is still kept, with size and time zero.
bool ItemTable::markEvicted(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    EvictedCopy copy;
    if (const auto found = index_.find(identifier); found != index_.end()) {
        auto& item = items_[found->second];
        item.materialized = false;
        copy = EvictedCopy{item.syncedSize, item.syncedModificationNanoseconds};
    }
    // Read before the insertion: three evictions in a row answer true, false, false, so the caller
    // arranges one flush.
    const bool first = evictionsWaiting_.empty();
    evictionsWaiting_.insert_or_assign(identifier, copy);
    return first;
}

void ItemTable::flush() {
    // One flush at a time; the table's own lock is held only to merge and copy the items, never while they
    // are encoded or the file is written, so evictions go on meanwhile (they wait for the next flush).
    std::lock_guard writing(writeMutex_);
    std::vector<FileProviderItem> written;
    std::optional<ExclusiveFileLock> fileLock;
    try {
        std::lock_guard lock(mutex_);
        if (evictionsWaiting_.empty()) {
            return;
        }
        Folders::ensurePrivateDirectory(file_.parent_path());
        fileLock.emplace(lockFile_);
        refreshLocked(FileLock::held);
        // Written or not, they are done: the copies are gone, and an enumeration skips a missing copy.
        evictionsWaiting_.clear();
        if (damaged_) {
            return;
        }
        written = items_;
        // Set under mutex_ as the last step of the block, so the early returns above leave it
        // false.
        ownWriteUnderWay_ = true;
    } catch (const std::exception& error) {
        warnAboutTable("the evictions cannot be written: " + std::string(error.what()));
        return;
    }
    // Failures are held until mutex_ is taken again, so that ownWriteUnderWay_ is cleared on these
    // paths too; left set, it would stop refreshLocked from reading the file.
    std::optional<ReplaceFailure> failure;
    std::optional<std::string> encodingError;
    try {
        failure = replaceFileAtomically(file_, encodeItemTable(written), 0600);
    } catch (const std::exception& error) {
        encodingError = error.what();
    }
    // Our own write: the kept table already holds it (and whatever was marked since).
    const auto signature = signatureOfFile();
    std::lock_guard lock(mutex_);
    ownWriteUnderWay_ = false;
    if (encodingError) {
        warnAboutTable("the evictions cannot be written: " + *encodingError);
        return;
    }
    if (failure) {
        warnAboutTable("the evictions cannot be written to '" + file_.string() +
                       "': " + std::strerror(failure->errorNumber));
        return;
    }
    // Stored only after a successful write, with the file lock still held. After a failure the old
    // signature stays, and the kept table with its evictions serves until the file changes.
    signature_ = signature;
}

// Counts identifiers, not calls: marking one item twice counts once.
std::size_t ItemTable::evictionsWaiting() const {
    std::lock_guard lock(mutex_);
    return evictionsWaiting_.size();
}

}  // namespace quarn::platform
