#include "sim_file_tree.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <random>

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

SimFileTree::SimFileTree(std::filesystem::path root) : root_(std::move(root)), run_(newRun()) {
    std::lock_guard lock(mutex_);
    items_ = scan();
}

std::string SimFileTree::idFor(const std::string& relativePath) {
    return relativePath.empty() ? "root" : "i" + hexDigest(relativePath, 8);
}

std::map<std::string, SimItem> SimFileTree::scan() const {
    std::map<std::string, SimItem> found;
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
        SimItem item;
        item.relativePath = entry.path().lexically_relative(root_).generic_string();
        item.id = idFor(item.relativePath);
        item.name = name;
        const auto parent = std::filesystem::path(item.relativePath).parent_path().generic_string();
        item.parentId = idFor(parent);
        const auto top = item.relativePath.substr(0, item.relativePath.find('/'));
        item.quarnId = idFor(top);
        item.folder = S_ISDIR(status.st_mode);
        item.size = item.folder ? 0 : static_cast<std::uint64_t>(status.st_size);
        item.modifiedNanoseconds =
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
        found.emplace(item.id, std::move(item));
    }
    return found;
}

bool SimFileTree::rescan() {
    auto now = scan();
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (const auto& [id, item] : now) {
        const auto before = items_.find(id);
        if (before == items_.end() || before->second.size != item.size ||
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
