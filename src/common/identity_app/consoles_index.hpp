#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/folders.hpp"

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

// The index of the consoles the application serves, which the extension reads to tell which console a
// domain belongs to: "consoles.json" in the app group shared with the extension (settings.extensionAppGroup).
// It holds names and identifiers only, never a token or another credential.
//
//   {"version": 1, "consoles": [{"domainId": "...", "consoleId": "...", "consoleName": "...",
//                                "userId": "...", "siteId": "...", "siteName": "..."}, ...]}
//
// The four optional fields are left out when absent. Nothing here throws: failures are logged.
class ConsolesIndex {
  public:
    struct Entry {
        std::string domainId;
        std::string consoleId;
        std::optional<std::string> consoleName;
        std::optional<std::string> userId;
        std::optional<std::string> siteId;
        std::optional<std::string> siteName;

        bool operator==(const Entry&) const = default;
    };

    static constexpr std::string_view fileName = "consoles.json";

    explicit ConsolesIndex(const platform::Environment& environment);

    static Entry makeEntry(std::string domainId, std::string consoleId,
                           std::optional<std::string> consoleName, std::optional<std::string> userId,
                           std::optional<std::string> siteId, std::optional<std::string> siteName);

    // Replaces the index with exactly `entries`, in their order (an empty list too), atomically: readers see
    // the old index or the new one, never a part. The file is 0600. Returns whether it was written.
    bool write(const std::vector<Entry>& entries) const;

    // The entries of the index; empty when there is none or it cannot be read (logged). Entries without a
    // domain or console identifier are skipped.
    std::vector<Entry> read() const;

    // Empty when the group name is unusable.
    const std::filesystem::path& file() const { return file_; }

  private:
    platform::Folders folders_;
    std::string group_;
    std::filesystem::path file_;
};

}  // namespace quarn::common
