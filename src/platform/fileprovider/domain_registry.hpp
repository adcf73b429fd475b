#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fileprovider/domain_folders.hpp"
#include "platform/fileprovider/domain_registry_file.hpp"
#include "platform/fileprovider/file_provider_domain.hpp"

namespace quarn::platform {

// How a domain leaves the registry (the values callers pass through unchanged).
inline constexpr int kDomainRemovalModeRemoveAll = 0;              // its root folder is deleted
inline constexpr int kDomainRemovalModePreserveDirtyUserData = 1;  // its root folder is kept aside

// What addDomain did.
enum class DomainAddOutcome { added, renamed };

// The registered domains, in registration order, with their root folders; every change is written to the
// registry file before it counts. The synchronous core of the File Provider stand-in: each member runs to
// its end under the registry's one mutex (a small file write at most) and throws FileProviderError.
// Safe from any thread.
class DomainRegistry {
  public:
    // Loads the registry file (a damaged one is kept aside, see DomainRegistryFile) and marks the root
    // folders of its domains that carry no owner yet (see DomainFolders).
    DomainRegistry(DomainRegistryFile file, DomainFolders folders);

    // A new identifier is appended with its root folder: the folder it owns from an earlier registration
    // (renamed to match its display name when needed), else a new one; a registered one with another
    // display name takes the new name and its root folder is renamed to match. The same domain again fails
    // with the Cocoa error fileWriteFileExists (516); an identifier or display name that cannot be stored
    // with fileWriteInvalidFileName.
    DomainAddOutcome add(const FileProviderDomain& domain);

    // Removes the domain with that identifier (the display name does not matter). Mode 0 deletes its root
    // folder; mode 1 moves it into the preserved folder and answers where (nothing when it had no folder).
    // Fails with noSuchDomain for an identifier the registry does not hold, with featureUnsupported for
    // another mode; when mode 1 cannot move the folder, the domain stays registered.
    std::optional<std::filesystem::path> remove(const FileProviderDomain& domain, int mode);

    std::vector<FileProviderDomain> domains() const;
    bool contains(const std::string& identifier) const;

    // The domain's root folder, created 0700 when missing. Fails with noSuchDomain for an unknown one, and
    // with fileWriteUnknown when the folder belongs to another domain. The full check (folders made and
    // narrowed, owner read) runs again only when the root folder or the domains folder is no longer the
    // folder it left (another inode, owner or mode, or gone): evictions ask for the root once per item.
    std::filesystem::path rootFolder(const std::string& identifier) const;

  private:
    using Entries = std::vector<RegisteredDomain>;

    // What lstat(2) showed of a folder right after the full check.
    struct FolderStamp {
        dev_t device = 0;
        ino_t inode = 0;
        mode_t mode = 0;
        uid_t owner = 0;
        bool operator==(const FolderStamp&) const = default;
    };
    struct CheckedRoot {
        std::string folderName;
        FolderStamp root;
        FolderStamp domainsDir;
    };
    static std::optional<FolderStamp> stampOf(const std::filesystem::path& folder);

    Entries::iterator findLocked(const std::string& identifier);
    Entries::const_iterator findLocked(const std::string& identifier) const;
    std::set<std::string> folderNamesLocked(const std::string& except) const;

    mutable std::mutex mutex_;
    DomainRegistryFile file_;
    DomainFolders folders_;
    Entries entries_;
    // By domain identifier; forgotten on every add and remove.
    mutable std::map<std::string, CheckedRoot> checkedRoots_;
};

}  // namespace quarn::platform
