#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quarn::tools {

// One file or folder of the served tree.
struct SimItem {
    std::string id;
    std::string name;
    std::string parentId;
    std::string quarnId;  // the top-level folder it lies in (its own id for a top-level item)
    std::string relativePath;
    bool folder = false;
    std::uint64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;

    std::string ctag() const;  // changes with the content (size, modification time)
    std::string mtag() const;  // changes with the content and with the place (name, parent)
    nlohmann::json toJson() const;
};

// The folder tree that the stand-in console serves. Ids come from the relative paths, so they stay the same
// across restarts ("root" is the tree itself). Every rescan compares the folder with the last one and adds
// what changed to the change log; anchors are "<run>.<sequence>", so an anchor of an earlier run is expired.
// Symbolic links are neither followed nor served. Thread-safe.
class SimFileTree {
  public:
    enum class AnchorState { valid, malformed, expired };

    struct ChangePage {
        std::vector<nlohmann::json> changes;
        bool hasMore = false;
        std::string anchor;
    };

    explicit SimFileTree(std::filesystem::path root);

    static std::string idFor(const std::string& relativePath);

    const std::filesystem::path& root() const { return root_; }
    // Scans the folder; true when something changed since the last scan.
    bool rescan();
    std::string anchor() const;
    AnchorState checkAnchor(const std::string& anchor) const;
    // The changes after a valid anchor, at most `limit`.
    ChangePage changesAfter(const std::string& anchor, std::size_t limit) const;

    std::optional<SimItem> item(const std::string& id) const;
    // Sorted by name; with `recursive`, every descendant (folders before their contents).
    std::vector<SimItem> children(const std::string& id, bool recursive) const;
    std::filesystem::path pathOf(const SimItem& item) const { return root_ / item.relativePath; }
    // The sizes of the files below each top-level folder, by its id.
    std::map<std::string, std::uint64_t> usageByQuarn() const;

  private:
    std::uint64_t sequenceOf(const std::string& anchor) const;
    std::map<std::string, SimItem> scan() const;

    const std::filesystem::path root_;
    const std::string run_;
    mutable std::mutex mutex_;
    std::map<std::string, SimItem> items_;
    std::vector<std::pair<std::uint64_t, nlohmann::json>> log_;
    std::uint64_t sequence_ = 0;
};

}  // namespace quarn::tools
