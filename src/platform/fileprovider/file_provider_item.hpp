#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::platform {

// The content type of folders; an item whose content type conforms to it is a folder.
inline constexpr std::string_view kFolderContentType = "public.folder";

// One item of a domain as the File Provider system knows it: what the extension recorded about it and
// whether a copy of its contents is on this machine. An item's copy lives at the path made of its
// ancestors' names below the domain's root folder (the root container has no name of its own); the
// identifiers never become part of a path.
struct FileProviderItem {
    std::string itemIdentifier;
    std::string parentItemIdentifier;  // the root container's identifier for a top-level item
    std::string filename;
    std::optional<std::string> contentType;  // none: the item offers no content type
    bool isFolder = false;
    // Seconds since 1970 of the last use; the date-sorted pages give the oldest first.
    double lastUsedDate = 0;
    bool materialized = false;  // a copy of the contents is on this machine
    bool pending = false;       // changed here and not yet synced
    // The copy as it was when last synced; a copy that differs has been edited and is not evicted.
    std::uint64_t syncedSize = 0;
    std::int64_t syncedModificationNanoseconds = 0;

    bool operator==(const FileProviderItem&) const = default;

    // The item's content type conforms to the folder type (a folder item always does).
    bool conformsToFolder() const { return isFolder || contentType == kFolderContentType; }
};

// The bytes of an item table could not be used; what() says why, never quoting them.
class ItemTableFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The item table's text form: {"version": 1, "items": [{...}, ...]}. decode refuses a table whose
// identifiers repeat or are empty, and names that cannot be one path component ("", ".", "..", or holding
// '/' or a NUL); unknown members are ignored.
std::string encodeItemTable(const std::vector<FileProviderItem>& items);
std::vector<FileProviderItem> decodeItemTable(std::string_view bytes);  // throws ItemTableFormatError

// Whether `name` can be one component of a path below a domain folder.
bool isSafeItemName(std::string_view name);

}  // namespace quarn::platform
