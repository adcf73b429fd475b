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

std::string isoTime(std::int64_t nanoseconds) {
    const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1'000'000'000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string newRun() {
    std::random_device device;
    return std::to_string(device() % 900000 + 100000);
}

}  // namespace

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

SimFileTree::SimFileTree(std::filesystem::path root, std::filesystem::path idsFile)
    : root_(std::move(root)), idsFile_(std::move(idsFile)), run_(newRun()) {
    std::lock_guard scanning(scanMutex_);
    loadIds();
    auto found = scanLocked();
    std::lock_guard lock(mutex_);
    items_ = std::move(found);
}

std::string SimFileTree::idFor(const std::string& relativePath) {
    return relativePath.empty() ? "root" : "i" + hexDigest(relativePath, 8);
}

void SimFileTree::loadIds() {
    if (idsFile_.empty()) {
        return;
    }
    std::ifstream in(idsFile_);
    const auto saved = nlohmann::json::parse(in, nullptr, false);
    if (!saved.is_object()) {
        return;
    }
    for (const auto& [path, id] : saved.items()) {
        if (id.is_string() && !path.empty()) {
            carried_[path] = id.get<std::string>();
        }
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

std::map<std::string, SimItem> SimFileTree::scanLocked() {
    std::map<std::string, Found> paths;
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(
        root_, std::filesystem::directory_options::skip_permission_denied, error);
    for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        const auto& entry = *walk;
        const auto name = entry.path().filename().string();
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0 || S_ISLNK(status.st_mode) ||
            name.starts_with(".upload-")) {
            if (entry.is_directory(error) && !S_ISLNK(status.st_mode)) {
                walk.disable_recursion_pending();
            }
            continue;
        }
        if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
            continue;
        }
        Found found;
        found.folder = S_ISDIR(status.st_mode);
        found.size = found.folder ? 0 : static_cast<std::uint64_t>(status.st_size);
        found.modifiedNanoseconds =
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
        paths.emplace(entry.path().lexically_relative(root_).generic_string(), found);
    }

    // Carried ids first, then the made ones; an id is never given twice.
    std::map<std::string, std::string> ids;
    std::set<std::string> used{"root"};
    bool idsChanged = false;
    for (auto carried = carried_.begin(); carried != carried_.end();) {
        if (!paths.contains(carried->first) || !used.insert(carried->second).second) {
            carried = carried_.erase(carried);
            idsChanged = true;
            continue;
        }
        ids[carried->first] = carried->second;
        ++carried;
    }
    for (const auto& [path, found] : paths) {
        if (ids.contains(path)) {
            continue;
        }
        auto id = idFor(path);
        for (int n = 1; used.contains(id); ++n) {
            id = idFor(path + "\n" + std::to_string(n));
        }
        if (id != idFor(path)) {
            carried_[path] = id;
            idsChanged = true;
        }
        used.insert(id);
        ids[path] = id;
    }
    if (idsChanged) {
        saveIdsLocked();
    }

    std::map<std::string, SimItem> items;
    for (const auto& [path, found] : paths) {
        SimItem item;
        item.relativePath = path;
        item.id = ids.at(path);
        item.name = std::filesystem::path(path).filename().string();
        const auto parent = std::filesystem::path(path).parent_path().generic_string();
        item.parentId = parent.empty() ? "root" : ids.at(parent);
        item.quarnId = ids.at(path.substr(0, path.find('/')));
        item.folder = found.folder;
        item.size = found.size;
        item.modifiedNanoseconds = found.modifiedNanoseconds;
        items.emplace(item.id, std::move(item));
    }
    return items;
}

bool SimFileTree::rescan() {
    std::lock_guard scanning(scanMutex_);
    return rescanLocked();
}

bool SimFileTree::rescanLocked() {
    auto now = scanLocked();
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (const auto& [id, item] : now) {
        const auto before = items_.find(id);
        if (before == items_.end() || before->second.relativePath != item.relativePath ||
            before->second.parentId != item.parentId || before->second.size != item.size ||
            before->second.modifiedNanoseconds != item.modifiedNanoseconds ||
            before->second.folder != item.folder) {
            log_.emplace_back(++sequence_, nlohmann::json{{"type", "upsert"}, {"item", item.toJson()}});
            changed = true;
        }
    }
    for (const auto& [id, item] : items_) {
        if (!now.contains(id)) {
            log_.emplace_back(++sequence_,
                              nlohmann::json{{"type", "delete"}, {"id", id}, {"parentId", item.parentId}});
            changed = true;
        }
    }
    items_ = std::move(now);
    return changed;
}

std::error_code SimFileTree::moveItem(const std::string& id, const std::filesystem::path& destination) {
    std::lock_guard scanning(scanMutex_);
    std::vector<std::pair<std::string, std::string>> moving;  // relative path, id
    std::string from;
    {
        std::lock_guard lock(mutex_);
        const auto found = items_.find(id);
        if (found == items_.end()) {
            return std::make_error_code(std::errc::no_such_file_or_directory);
        }
        from = found->second.relativePath;
        for (const auto& [itemId, item] : items_) {
            if (item.relativePath == from || item.relativePath.starts_with(from + "/")) {
                moving.emplace_back(item.relativePath, itemId);
            }
        }
    }
    std::error_code failure;
    std::filesystem::rename(root_ / from, destination, failure);
    if (failure) {
        return failure;
    }
    const auto to = destination.lexically_relative(root_).generic_string();
    for (const auto& [path, itemId] : moving) {
        carried_.erase(path);
    }
    for (const auto& [path, itemId] : moving) {
        const auto moved = to + path.substr(from.size());
        if (itemId == idFor(moved)) {
            carried_.erase(moved);
        } else {
            carried_[moved] = itemId;
        }
    }
    saveIdsLocked();
    rescanLocked();
    return {};
}

std::string SimFileTree::anchor() const {
    std::lock_guard lock(mutex_);
    return run_ + "." + std::to_string(sequence_);
}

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

std::uint64_t SimFileTree::sequenceOf(const std::string& anchor) const {
    std::uint64_t sequence = 0;
    const auto text = std::string_view(anchor).substr(anchor.find('.') + 1);
    std::from_chars(text.data(), text.data() + text.size(), sequence);
    return sequence;
}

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
    for (const auto& [id, item] : items_) {
        if (item.relativePath == relativePath) {
            return item;
        }
    }
    return std::nullopt;
}

std::vector<SimItem> SimFileTree::children(const std::string& id, bool recursive) const {
    std::lock_guard lock(mutex_);
    std::vector<SimItem> out;
    std::vector<std::string> parents{id};
    for (std::size_t next = 0; next < parents.size(); ++next) {
        std::vector<SimItem> level;
        for (const auto& [itemId, item] : items_) {
            if (item.parentId == parents[next]) {
                level.push_back(item);
            }
        }
        std::sort(level.begin(), level.end(),
                  [](const SimItem& a, const SimItem& b) { return a.name < b.name; });
        for (auto& item : level) {
            if (recursive && item.folder) {
                parents.push_back(item.id);
            }
            out.push_back(std::move(item));
        }
        if (!recursive) {
            break;
        }
    }
    return out;
}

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
