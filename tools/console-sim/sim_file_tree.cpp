/*
 * Mirrors a folder on disk in an index of items with lasting ids, and keeps a numbered log of what
 * changed. The watcher thread, rescan() and moveItem() each take scanMutex_, bring the index up to
 * date through putLocked(), removeLocked() and moveLocked(), and let logChangesLocked() turn the
 * touched items into log entries; subscribers are notified after the locks are released. Queries
 * take only mutex_. Index writers hold both, scanMutex_ first, so code under scanMutex_ may read
 * the index without mutex_ but must take it to write.
 */
#include "sim_file_tree.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <random>
#include <set>

#include "sim_certificates.hpp"

namespace quarn::tools {
namespace {

// Gives two hex digits for each of the first `bytes` bytes of the SHA-256 digest, so 8 makes 16
// characters; more than the digest's 32 bytes are not given.
std::string hexDigest(const std::string& text, std::size_t bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes && i < sizeof digest; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

// Whole seconds in UTC: 1'500'000'000 gives 1970-01-01T00:00:01Z. Two changes within a second read
// the same here, while the tags, made from the full nanoseconds, still differ.
std::string isoTime(std::int64_t nanoseconds) {
    const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1'000'000'000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Six digits, 100000 to 999999, and so without a dot, at which checkAnchor() splits an anchor.
std::string newRun() {
    std::random_device device;
    return std::to_string(device() % 900000 + 100000);
}

}  // namespace

// Made from size and time alone, so a rename that leaves both as they were keeps it; mtag() also
// takes in the path and changes with it, for the items inside a moved folder too.
std::string SimItem::ctag() const {
    return "c" + hexDigest(std::to_string(size) + "/" + std::to_string(modifiedNanoseconds), 8);
}

std::string SimItem::mtag() const {
    return "m" +
           hexDigest(relativePath + "/" + std::to_string(size) + "/" + std::to_string(modifiedNanoseconds),
                     8);
}

nlohmann::json SimItem::toJson() const {
    return {{"id", id},
            {"name", name},
            {"parentId", parentId},
            {"quarnId", quarnId},
            {"type", folder ? "folder" : "file"},
            {"size", size},
            {"ctag", ctag()},
            {"mtag", mtag()},
            {"modifyTime", isoTime(modifiedNanoseconds)}};
}

// The carried ids are loaded before the first look, because newIdLocked() consults them for each
// item it adds. The watcher thread starts last, once the index is filled and scanMutex_ is free
// again.
SimFileTree::SimFileTree(std::filesystem::path root, std::filesystem::path idsFile)
    : root_(std::move(root)), idsFile_(std::move(idsFile)), run_(newRun()), watch_(root_) {
    {
        std::lock_guard scanning(scanMutex_);
        watchedWhole_ = watch_.usable();
        loadIds();
        syncFolderLocked("");
        touched_.clear();  // the first look is the starting point, not a change
        if (idsChanged_) {
            saveIdsLocked();
            idsChanged_ = false;
        }
    }
    if (watch_.usable()) {
        watcher_ = std::thread([this] { watchLoop(); });
    }
}

SimFileTree::~SimFileTree() {
    stopWatching();
}

// The interrupt has to come before the join, as watchLoop() ends only when wait() gives false.
// joinable() is false when no watcher was started or it was joined before.
void SimFileTree::stopWatching() {
    watch_.interrupt();
    if (watcher_.joinable()) {
        watcher_.join();
    }
}

// The same path gives the same id in each run, so only ids that differ from this one need to be
// written to the ids file.
std::string SimFileTree::idFor(const std::string& relativePath) {
    return relativePath.empty() ? "root" : "i" + hexDigest(relativePath, 8);
}

// Carried ids of paths that are not in the tree are forgotten; of two paths carrying the same id, the first
// keeps it.
void SimFileTree::loadIds() {
    if (idsFile_.empty()) {
        return;
    }
    std::ifstream in(idsFile_);
    // With exceptions off, a missing or broken file parses to a discarded value, which is no
    // object, and the tree starts without carried ids.
    const auto saved = nlohmann::json::parse(in, nullptr, false);
    if (!saved.is_object()) {
        return;
    }
    std::map<std::string, std::string> read;
    for (const auto& [path, id] : saved.items()) {
        if (id.is_string() && !path.empty()) {
            read[path] = id.get<std::string>();
        }
    }
    // The map goes through the paths in sorted order, which decides who is first when two carry
    // one id. carried_ (path to id) and carriedPaths_ (id to path) mirror each other and are
    // changed together.
    for (const auto& [path, id] : read) {
        if (!look(path) || carriedPaths_.contains(id)) {
            idsChanged_ = true;
            continue;
        }
        carried_[path] = id;
        carriedPaths_[id] = path;
    }
}

void SimFileTree::saveIdsLocked() const {
    if (idsFile_.empty()) {
        return;
    }
    try {
        writePrivateText(idsFile_, nlohmann::json(carried_).dump() + "\n");
    } catch (const std::exception&) {
        // The ids stay right for this run; a restart makes them from the paths again.
    }
}

// lstat does not follow symbolic links, so a link is neither folder nor regular file and gives
// nothing, like a missing path or an upload file in the making. A folder's size is given as 0.
std::optional<SimFileTree::Found> SimFileTree::look(const std::string& relativePath) const {
    const auto slash = relativePath.rfind('/');
    const auto name = slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
    struct stat status {};
    if (name.starts_with(".upload-") || ::lstat((root_ / relativePath).c_str(), &status) != 0 ||
        (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode))) {
        return std::nullopt;
    }
    Found found;
    found.folder = S_ISDIR(status.st_mode);
    found.size = found.folder ? 0 : static_cast<std::uint64_t>(status.st_size);
    found.modifiedNanoseconds =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    return found;
}

// The carried id when it is free, else the made one, else a fresh one (never an id in use or carried by
// another path).
std::string SimFileTree::newIdLocked(const std::string& relativePath) {
    if (const auto carried = carried_.find(relativePath); carried != carried_.end()) {
        if (!items_.contains(carried->second)) {
            return carried->second;
        }
        carriedPaths_.erase(carried->second);
        carried_.erase(carried);
        idsChanged_ = true;
    }
    // A made id can be taken after a move: when a.txt became b.txt it kept the id made from
    // "a.txt". A new a.txt then tries the id of "a.txt\n1", next "a.txt\n2", and so on, and the
    // one it gets is carried, since the path alone no longer leads to it.
    const auto made = idFor(relativePath);
    const auto taken = [&](const std::string& id) {
        const auto carrier = carriedPaths_.find(id);
        return items_.contains(id) || (carrier != carriedPaths_.end() && carrier->second != relativePath);
    };
    auto id = made;
    for (int n = 1; taken(id); ++n) {
        id = idFor(relativePath + "\n" + std::to_string(n));
    }
    if (id != made) {
        carried_[relativePath] = id;
        carriedPaths_[id] = relativePath;
        idsChanged_ = true;
    }
    return id;
}

// Must run before the item is changed, added or erased: it keeps the state from before the round's
// first change, or nullopt for an item that did not exist. Later calls for the same id leave that
// first state alone, so logChangesLocked() compares the start of the round with its end.
void SimFileTree::touchLocked(const std::string& id) {
    if (touched_.contains(id)) {
        return;
    }
    const auto found = items_.find(id);
    touched_.emplace(id, found != items_.end() ? std::optional<SimItem>(found->second) : std::nullopt);
}

// Call with mutex_ held. A change in one folder shows in the recursive listing of each folder
// above it, so those are dropped together instead of working out which are concerned.
void SimFileTree::dropListingsLocked(const std::string& parentId) const {
    flatListings_.erase(parentId);
    deepListings_.clear();
}

void SimFileTree::putLocked(const std::string& relativePath, const Found& found) {
    if (const auto known = idAt_.find(relativePath); known != idAt_.end()) {
        const auto& item = items_.at(known->second);
        if (item.folder && !found.folder) {
            // A folder became a file: its entries went with it.
            std::vector<std::string> names;
            // The names are copied first, because removeLocked() erases from the very map this
            // loop walks.
            if (const auto entries = entries_.find(item.id); entries != entries_.end()) {
                for (const auto& [name, id] : entries->second) {
                    names.push_back(name);
                }
            }
            for (const auto& name : names) {
                removeLocked(relativePath + "/" + name);
            }
            watch_.remove(relativePath);
        }
        if (item.folder == found.folder && item.size == found.size &&
            item.modifiedNanoseconds == found.modifiedNanoseconds) {
            return;
        }
        touchLocked(item.id);
        // The item is changed in place and the listings stay: they hold pointers into items_ and
        // so show the new values. This needs items_ to keep its elements where they are.
        std::lock_guard lock(mutex_);
        auto& changed = items_.at(known->second);
        changed.folder = found.folder;
        changed.size = found.size;
        changed.modifiedNanoseconds = found.modifiedNanoseconds;
        return;
    }
    const auto slash = relativePath.rfind('/');
    SimItem item;
    item.id = newIdLocked(relativePath);
    item.relativePath = relativePath;
    item.name = slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
    // The parent must be in the index by now, or at() throws: syncFolderLocked() puts a folder
    // before its entries, and refreshLocked() turns away a path whose parent is unknown.
    item.parentId = slash == std::string::npos ? "root" : idAt_.at(relativePath.substr(0, slash));
    // The id of the topmost folder on the path, or the item's own id at the top level: for
    // "a/b/c.txt" the parent is "a/b", but this is the id of "a".
    item.quarnId =
        slash == std::string::npos ? item.id : idAt_.at(relativePath.substr(0, relativePath.find('/')));
    item.folder = found.folder;
    item.size = found.size;
    item.modifiedNanoseconds = found.modifiedNanoseconds;
    touchLocked(item.id);
    std::lock_guard lock(mutex_);
    entries_[item.parentId][item.name] = item.id;
    idAt_[relativePath] = item.id;
    dropListingsLocked(item.parentId);
    const auto id = item.id;
    items_.emplace(id, std::move(item));
}

// Removes what is inside first, deepest entries foremost, so that each item gets its own delete in
// the log. An unknown path is no error.
void SimFileTree::removeLocked(const std::string& relativePath) {
    const auto known = idAt_.find(relativePath);
    if (known == idAt_.end()) {
        return;
    }
    const auto id = known->second;
    const auto& item = items_.at(id);
    if (item.folder) {
        std::vector<std::string> names;
        if (const auto entries = entries_.find(id); entries != entries_.end()) {
            for (const auto& [name, entryId] : entries->second) {
                names.push_back(name);
            }
        }
        for (const auto& name : names) {
            removeLocked(relativePath + "/" + name);
        }
        watch_.remove(relativePath);
    }
    touchLocked(id);
    // A later item at this path starts again with the id made from it, if that is free.
    if (const auto carried = carried_.find(relativePath); carried != carried_.end()) {
        carriedPaths_.erase(carried->second);
        carried_.erase(carried);
        idsChanged_ = true;
    }
    // Locked only after the nested calls, each of which takes mutex_ itself.
    std::lock_guard lock(mutex_);
    const auto parentId = item.parentId;
    if (const auto siblings = entries_.find(parentId); siblings != entries_.end()) {
        siblings->second.erase(item.name);
    }
    entries_.erase(id);
    flatListings_.erase(id);
    dropListingsLocked(parentId);
    idAt_.erase(known);
    items_.erase(id);
}

// Watches the folder before reading it, so that nothing made meanwhile goes unseen, then compares each
// entry with the index, and the folders inside in turn.
void SimFileTree::syncFolderLocked(const std::string& relativePath) {
    if (!watch_.add(relativePath)) {
        // Once false it stays false, and from then on catchUpLocked() looks at the whole tree,
        // since changes in an unwatched folder bring no event.
        watchedWhole_ = false;
    }
    if (!relativePath.empty()) {
        // Its time as of now: what changes it from here on is reported.
        const auto found = look(relativePath);
        // The folder went away or became a file after its name was read; refreshLocked() settles
        // which.
        if (!found || !found->folder) {
            refreshLocked(relativePath, false);
            return;
        }
        putLocked(relativePath, *found);
    }
    const auto prefix = relativePath.empty() ? std::string() : relativePath + "/";
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator list(relativePath.empty() ? root_ : root_ / relativePath,
                                             std::filesystem::directory_options::skip_permission_denied,
                                             error);
    for (; !error && list != std::filesystem::directory_iterator(); list.increment(error)) {
        names.push_back(list->path().filename().string());
    }
    // Sorted for the binary search below.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const auto path = prefix + name;
        const auto found = look(path);
        if (!found) {
            // The name was read but is no item: gone since, a link, or an upload file. The search
            // for missing names below would not find it, as it is in the list.
            removeLocked(path);
            continue;
        }
        putLocked(path, *found);
        if (found->folder) {
            syncFolderLocked(path);
        }
    }
    const auto folderId = relativePath.empty() ? std::string("root") : idAt_.at(relativePath);
    // Collected before removing, as removeLocked() changes the entries being walked.
    std::vector<std::string> gone;
    if (const auto entries = entries_.find(folderId); entries != entries_.end()) {
        for (const auto& [name, id] : entries->second) {
            if (!std::binary_search(names.begin(), names.end(), name)) {
                gone.push_back(prefix + name);
            }
        }
    }
    for (const auto& path : gone) {
        removeLocked(path);
    }
}

// Looks again at one path: gone, new, changed, or (`wholeFolder`, or a folder new to the index) a folder
// whose every entry is looked at too. A path whose folder is not in the index is left alone.
void SimFileTree::refreshLocked(const std::string& relativePath, bool wholeFolder) {
    // The root has no item of its own, so there is no time or size to compare, only its entries to
    // look at.
    if (relativePath.empty()) {
        if (wholeFolder) {
            syncFolderLocked(relativePath);
        }
        return;
    }
    const auto slash = relativePath.rfind('/');
    if (slash != std::string::npos) {
        const auto parent = idAt_.find(relativePath.substr(0, slash));
        if (parent == idAt_.end() || !items_.at(parent->second).folder) {
            return;
        }
    }
    const auto found = look(relativePath);
    if (!found) {
        removeLocked(relativePath);
        return;
    }
    // Read before putLocked() overwrites the folder flag. A file replaced by a folder thus counts
    // as a new folder and has its entries looked at, even without `wholeFolder`.
    const auto known = idAt_.find(relativePath);
    const bool knownFolder = known != idAt_.end() && items_.at(known->second).folder;
    putLocked(relativePath, *found);
    if (found->folder && (wholeFolder || !knownFolder)) {
        syncFolderLocked(relativePath);
    }
}

// An entry made, deleted or moved in or out of a folder also changes the folder's own time: each such folder
// is looked at once, after the entries. Upload files in the making are no items. When events were lost, one
// look at everything stands for them all.
void SimFileTree::applyWatchEventsLocked() {
    const auto events = watch_.take();
    // Checked over the whole batch first, as the full look makes the other events needless.
    for (const auto& event : events) {
        if (event.kind == SimFolderWatch::Event::Kind::overflow) {
            syncFolderLocked("");
            return;
        }
    }
    std::set<std::string> folders;
    for (const auto& event : events) {
        const auto path = event.folder.empty() ? event.name : event.folder + "/" + event.name;
        switch (event.kind) {
            case SimFolderWatch::Event::Kind::entries:
                // The upload file itself is passed over, but its coming or going changed the time
                // of its folder, which is therefore still noted.
                if (!event.name.starts_with(".upload-")) {
                    refreshLocked(path, true);
                }
                folders.insert(event.folder);
                break;
            case SimFolderWatch::Event::Kind::entry:
                if (!event.name.starts_with(".upload-")) {
                    refreshLocked(path, false);
                }
                break;
            case SimFolderWatch::Event::Kind::folder:
                folders.insert(event.folder);
                break;
            case SimFolderWatch::Event::Kind::overflow:
                break;
        }
    }
    for (const auto& folder : folders) {
        refreshLocked(folder, false);
    }
}

// Closes a round: compares each touched item with its state before, appends the differences to the
// log, and tells whether there were any. An item made and removed within one round leaves no
// entry, nor does one changed and changed back.
bool SimFileTree::logChangesLocked() {
    if (idsChanged_) {
        saveIdsLocked();
        idsChanged_ = false;
    }
    if (touched_.empty()) {
        return false;
    }
    bool changed = false;
    std::lock_guard lock(mutex_);
    for (const auto& [id, before] : touched_) {
        const auto now = items_.find(id);
        if (now == items_.end()) {
            continue;
        }
        const auto& item = now->second;
        if (!before || before->relativePath != item.relativePath || before->parentId != item.parentId ||
            before->size != item.size || before->modifiedNanoseconds != item.modifiedNanoseconds ||
            before->folder != item.folder) {
            // Numbers start at 1, so sequence 0 stands for the time before the first change. The
            // entry holds the item as it is now; a later change adds another entry and leaves this
            // one alone.
            log_.emplace_back(++sequence_, nlohmann::json{{"type", "upsert"}, {"item", item.toJson()}});
            changed = true;
        }
    }
    // Deletes follow the upserts, so a file moved out of a folder that was then deleted is
    // reported at its new parent before the old folder goes.
    for (const auto& [id, before] : touched_) {
        if (before && !items_.contains(id)) {
            log_.emplace_back(++sequence_,
                              nlohmann::json{{"type", "delete"}, {"id", id}, {"parentId", before->parentId}});
            changed = true;
        }
    }
    touched_.clear();
    return changed;
}

// Watch events are enough while the whole tree is watched; otherwise everything is compared with
// the disk.
void SimFileTree::catchUpLocked() {
    if (watchedWhole_) {
        applyWatchEventsLocked();
    } else {
        syncFolderLocked("");
    }
}

bool SimFileTree::rescan() {
    return updateAndSignal(&SimFileTree::catchUpLocked);
}

bool SimFileTree::updateAndSignal(void (SimFileTree::*update)()) {
    bool changed = false;
    {
        std::lock_guard scanning(scanMutex_);
        (this->*update)();
        changed = logChangesLocked();
    }
    // Notified after scanMutex_ is released, so that a subscriber can call back into the tree
    // without a deadlock. The result tells only of changes logged by this call: what the watcher
    // thread has logged already gives false.
    if (changed) {
        changed_.notify();
    }
    return changed;
}

bool SimFileTree::watching() const {
    return watchedWhole_;
}

SimChangeSignal::Subscription SimFileTree::onChange(std::function<void()> wake) {
    return changed_.subscribe(std::move(wake));
}

void SimFileTree::watchLoop() {
    while (watch_.wait()) {
        // Applies the events alone, even when part of the tree is unwatched; changes there wait
        // for the next rescan() or moveItem().
        updateAndSignal(&SimFileTree::applyWatchEventsLocked);
    }
}

std::error_code SimFileTree::moveItem(const std::string& id, const std::filesystem::path& destination) {
    std::error_code failure;
    bool changed = false;
    {
        std::lock_guard scanning(scanMutex_);
        // Brings the index up to date first, so that the id leads to the item's current path.
        // scanMutex_ is held across the rename, which keeps the watcher thread from taking it for
        // a delete and a new item.
        catchUpLocked();
        const auto found = items_.find(id);
        if (found == items_.end()) {
            failure = std::make_error_code(std::errc::no_such_file_or_directory);
        } else {
            const auto from = found->second.relativePath;
            std::filesystem::rename(root_ / from, destination, failure);
            if (!failure) {
                // For a root of /t and a destination of /t/a/b.txt this is "a/b.txt". Its folder
                // must be in the index already, as moveLocked() looks up that folder's id.
                const auto to = destination.lexically_relative(root_).generic_string();
                moveLocked(id, from, to);
            }
        }
        // Runs after a failed move too, since the catch-up may have found changes of its own.
        changed = logChangesLocked();
    }
    if (changed) {
        changed_.notify();
    }
    return failure;
}

// The item and everything inside it keep their ids at their new paths; both folders' times are looked at
// again.
void SimFileTree::moveLocked(const std::string& id, const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, std::string>> moving;  // relative path, id
    moving.emplace_back(from, id);
    // The list grows while it is walked, which takes in every level below the item, parents ahead
    // of their entries.
    for (std::size_t next = 0; next < moving.size(); ++next) {
        const auto entries = entries_.find(moving[next].second);
        if (entries == entries_.end()) {
            continue;
        }
        for (const auto& [name, entryId] : entries->second) {
            moving.emplace_back(moving[next].first + "/" + name, entryId);
        }
    }
    for (const auto& [path, itemId] : moving) {
        if (const auto carried = carried_.find(path); carried != carried_.end()) {
            carriedPaths_.erase(carried->second);
            carried_.erase(carried);
        }
    }
    for (const auto& [path, itemId] : moving) {
        // Swaps the front of the path: with from "a" and to "c/d", "a/x.txt" becomes "c/d/x.txt",
        // and the item itself becomes `to`.
        const auto moved = to + path.substr(from.size());
        // An item moved back to the path its id was made from needs no carrying any more.
        // Otherwise the id is recorded for the new path, which is what keeps it across a restart.
        if (itemId == idFor(moved)) {
            if (const auto carried = carried_.find(moved); carried != carried_.end()) {
                carriedPaths_.erase(carried->second);
                carried_.erase(carried);
            }
        } else {
            carried_[moved] = itemId;
            carriedPaths_[itemId] = moved;
        }
        touchLocked(itemId);
    }
    idsChanged_ = true;

    const auto slash = to.rfind('/');
    const auto parentPath = slash == std::string::npos ? std::string() : to.substr(0, slash);
    const auto parentId = parentPath.empty() ? std::string("root") : idAt_.at(parentPath);
    const auto quarnId = slash == std::string::npos ? id : idAt_.at(to.substr(0, to.find('/')));
    {
        std::lock_guard lock(mutex_);
        auto& item = items_.at(id);
        if (const auto siblings = entries_.find(item.parentId); siblings != entries_.end()) {
            siblings->second.erase(item.name);
        }
        dropListingsLocked(item.parentId);
        item.name = slash == std::string::npos ? to : to.substr(slash + 1);
        item.parentId = parentId;
        entries_[parentId][item.name] = id;
        dropListingsLocked(parentId);
        // Only the paths change for the items inside: entries_ goes by parent id, and their
        // parents keep theirs. Their top folder may be another one now, so quarnId is set on each.
        for (const auto& [path, itemId] : moving) {
            idAt_.erase(path);
        }
        for (const auto& [path, itemId] : moving) {
            auto& moved = items_.at(itemId);
            moved.relativePath = to + path.substr(from.size());
            moved.quarnId = quarnId;
            idAt_[moved.relativePath] = itemId;
        }
    }
    watch_.moved(from, to);
    const auto fromSlash = from.rfind('/');
    refreshLocked(fromSlash == std::string::npos ? std::string() : from.substr(0, fromSlash), false);
    refreshLocked(parentPath, false);
}

// Run and sequence joined by a dot: after seven changes in run 482913 it is "482913.7".
std::string SimFileTree::anchor() const {
    std::lock_guard lock(mutex_);
    return run_ + "." + std::to_string(sequence_);
}

// The sequence must fill the rest of the text and fit 64 bits. With run 482913 at sequence 7,
// "482913.7" is valid with nothing after it yet, "482913.8" and "482913.7x" are malformed, and a
// well-formed anchor of another run is expired.
SimFileTree::AnchorState SimFileTree::checkAnchor(const std::string& anchor) const {
    const auto dot = anchor.find('.');
    if (dot == std::string::npos || dot == 0) {
        return AnchorState::malformed;
    }
    std::uint64_t sequence = 0;
    const auto text = std::string_view(anchor).substr(dot + 1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), sequence);
    if (error != std::errc() || end != text.data() + text.size()) {
        return AnchorState::malformed;
    }
    std::lock_guard lock(mutex_);
    if (anchor.substr(0, dot) != run_) {
        return AnchorState::expired;
    }
    return sequence <= sequence_ ? AnchorState::valid : AnchorState::malformed;
}

// For anchors that checkAnchor() found valid. Where no number can be read the result stays 0,
// which would start from the first change.
std::uint64_t SimFileTree::sequenceOf(const std::string& anchor) const {
    std::uint64_t sequence = 0;
    const auto text = std::string_view(anchor).substr(anchor.find('.') + 1);
    std::from_chars(text.data(), text.data() + text.size(), sequence);
    return sequence;
}

// The page's anchor is that of the last change given, so the next call goes on from there: with
// changes 1 to 5, sequence 2 and a limit of 2, it gives 3 and 4, the anchor ends in 4 and hasMore
// is set. With nothing new the sequence stays as it was.
SimFileTree::ChangePage SimFileTree::changesAfter(const std::string& anchor, std::size_t limit) const {
    const auto after = sequenceOf(anchor);
    std::lock_guard lock(mutex_);
    ChangePage page;
    std::uint64_t last = after;
    for (const auto& [sequence, change] : log_) {
        if (sequence <= after) {
            continue;
        }
        if (page.changes.size() >= limit) {
            page.hasMore = true;
            break;
        }
        page.changes.push_back(change);
        last = sequence;
    }
    page.anchor = run_ + "." + std::to_string(last);
    return page;
}

// The root is not in items_, so it is made up here, without parent or times.
std::optional<SimItem> SimFileTree::item(const std::string& id) const {
    if (id == "root") {
        SimItem root;
        root.id = "root";
        root.name = "";
        root.folder = true;
        return root;
    }
    std::lock_guard lock(mutex_);
    const auto found = items_.find(id);
    return found != items_.end() ? std::optional<SimItem>(found->second) : std::nullopt;
}

std::optional<SimItem> SimFileTree::itemAt(const std::string& relativePath) const {
    if (relativePath.empty()) {
        return item("root");
    }
    std::lock_guard lock(mutex_);
    const auto found = idAt_.find(relativePath);
    return found != idAt_.end() ? std::optional<SimItem>(items_.at(found->second)) : std::nullopt;
}

// Made on first use and kept until the folder (or, for a recursive one, anything) changes.
const std::vector<const SimItem*>& SimFileTree::listingLocked(const std::string& id, bool recursive) const {
    auto& listings = recursive ? deepListings_ : flatListings_;
    if (const auto made = listings.find(id); made != listings.end()) {
        return made->second;
    }
    std::vector<const SimItem*> out;
    std::vector<std::string> parents{id};
    // Goes level by level: a folder "a" holding "x", beside a file "b", gives "a" and "b" before
    // "a/x". An id without entries gives an empty list.
    for (std::size_t next = 0; next < parents.size(); ++next) {
        const auto entries = entries_.find(parents[next]);
        if (entries != entries_.end()) {
            for (const auto& [name, entryId] : entries->second) {
                const auto& item = items_.at(entryId);
                if (recursive && item.folder) {
                    parents.push_back(item.id);
                }
                out.push_back(&item);
            }
        }
        if (!recursive) {
            break;
        }
    }
    return listings.emplace(id, std::move(out)).first->second;
}

// Copies the items under the lock, so the caller keeps no pointers into the index.
std::vector<SimItem> SimFileTree::children(const std::string& id, bool recursive) const {
    std::lock_guard lock(mutex_);
    std::vector<SimItem> out;
    for (const auto* item : listingLocked(id, recursive)) {
        out.push_back(*item);
    }
    return out;
}

SimFileTree::ListingPage SimFileTree::childrenPage(const std::string& id, bool recursive, std::size_t start,
                                                   std::size_t limit) const {
    std::lock_guard lock(mutex_);
    const auto& listing = listingLocked(id, recursive);
    ListingPage page;
    page.total = listing.size();
    const auto first = std::min(start, listing.size());
    // The limit is compared with what is left rather than added to the start, so a huge one cannot
    // overflow. Of 10 items, start 8 and limit 5 give the last two; start 20 gives none, with the
    // total still 10.
    const auto last = first + std::min(limit, listing.size() - first);
    page.items.reserve(last - first);
    for (auto at = first; at < last; ++at) {
        page.items.push_back(*listing[at]);
    }
    return page;
}

// Adds up file sizes under each top-level item. Folders count as 0, so an empty one at the top is
// still listed, and a file at the top level stands under its own id.
std::map<std::string, std::uint64_t> SimFileTree::usageByQuarn() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::uint64_t> usage;
    for (const auto& [id, item] : items_) {
        if (item.parentId == "root") {
            usage[item.id] += item.size;
        } else {
            usage[item.quarnId] += item.size;
        }
    }
    return usage;
}

}  // namespace quarn::tools
