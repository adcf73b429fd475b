/*
 * Keeps the registered domains in step in three places: memory, the registry file and the root
 * folders on disk. A change is made on a copy of the entries, saved, and only then moved into
 * memory, so a failed save leaves the old list in force. Folder moves and creations come before
 * the save and are undone when it fails; deletion comes after it, because it cannot be undone.
 * Public members take the mutex, and the helpers ending in Locked rely on their caller holding it.
 */
#include "platform/fileprovider/domain_registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "platform/fileprovider/file_provider_error.hpp"
#include "runtime/diagnostics.hpp"

namespace quarn::platform {
namespace {

void log(runtime::DiagnosticLevel level, const std::string& text) {
    runtime::diagnostic(level, "File Provider registry: " + text);
}

}  // namespace

// The list is loaded through the member file_, because the parameter has been moved from by then;
// this needs file_ to stay declared before entries_.
DomainRegistry::DomainRegistry(DomainRegistryFile file, DomainFolders folders)
    : file_(std::move(file)), folders_(std::move(folders)), entries_(file_.load()) {
    // Roots made before they carried their owner are marked now, so that a rebuilt registry finds them.
    for (const auto& entry : entries_) {
        // A folder that cannot be marked is logged and its domain stays registered, so one bad
        // folder does not keep the others from loading.
        try {
            folders_.adopt(entry.folderName, entry.domain.identifier);
        } catch (const FileProviderError& error) {
            log(runtime::DiagnosticLevel::warn, error.what());
        }
    }
}

// The iterator is good only while the mutex is held and until entries_ is replaced.
DomainRegistry::Entries::iterator DomainRegistry::findLocked(const std::string& identifier) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const RegisteredDomain& entry) { return entry.domain.identifier == identifier; });
}

DomainRegistry::Entries::const_iterator DomainRegistry::findLocked(const std::string& identifier) const {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const RegisteredDomain& entry) { return entry.domain.identifier == identifier; });
}

// Leaving out `except` lets a domain being renamed count its own current folder name as free.
std::set<std::string> DomainRegistry::folderNamesLocked(const std::string& except) const {
    std::set<std::string> names;
    for (const auto& entry : entries_) {
        if (entry.domain.identifier != except) {
            names.insert(entry.folderName);
        }
    }
    return names;
}

DomainAddOutcome DomainRegistry::add(const FileProviderDomain& domain) {
    if (!isStorableIdentifier(domain.identifier)) {
        throw makeCocoaError(CocoaErrorCode::fileWriteInvalidFileName, "The domain identifier is not valid.");
    }
    if (!isStorableDisplayName(domain.displayName)) {
        throw makeCocoaError(CocoaErrorCode::fileWriteInvalidFileName,
                             "The domain's display name is not valid.");
    }
    std::lock_guard lock(mutex_);
    // Cleared even if this call fails later; the only cost is one more full check per domain in
    // rootFolder.
    checkedRoots_.clear();
    const auto existing = findLocked(domain.identifier);
    // With "a" registered as "Docs", adding "a" as "Docs" again throws, while "a" as "Work" goes
    // on to the rename below.
    if (existing != entries_.end() && existing->domain.displayName == domain.displayName) {
        throw makeCocoaError(CocoaErrorCode::fileWriteFileExists,
                             "The domain \"" + domain.identifier + "\" is already registered.");
    }
    // Edited in place of entries_, which `existing` still points into.
    Entries updated = entries_;
    if (existing == entries_.end()) {
        // A domain the registry does not hold may still have its folder from before (the registry was
        // damaged and rebuilt): it gets that folder back, renamed when its display name changed.
        const auto taken = folderNamesLocked("");
        const auto earlier = folders_.ownedFolder(domain.identifier, taken);
        const std::string folder =
            earlier ? folders_.rename(*earlier, domain.displayName, domain.identifier, taken)
                    : folders_.create(domain.displayName, domain.identifier, taken);
        updated.push_back(RegisteredDomain{domain, folder});
        try {
            file_.save(updated);
        } catch (const FileProviderError&) {
            // Undoes only what this call did: a folder just created is deleted, a reused one that
            // was moved goes back, and a reused one that kept its name is left alone with its
            // contents.
            try {
                if (!earlier) {
                    folders_.remove(folder);
                } else if (folder != *earlier) {
                    folders_.moveBack(folder, *earlier);
                }
            } catch (const FileProviderError& error) {
                log(runtime::DiagnosticLevel::warn, error.what());
            }
            // The inner handler has ended by now, so this rethrows the save error, not a failure
            // of the undo.
            throw;
        }
        entries_ = std::move(updated);
        log(runtime::DiagnosticLevel::info, "added domain " + domain.identifier + " (" + domain.displayName +
                                                ") in " + (earlier ? "its earlier folder '" : "folder '") +
                                                folder + "'");
        return DomainAddOutcome::added;
    }

    // Both names are copied because `existing` dangles once entries_ is replaced, and the log line
    // after that still needs the old name.
    const std::string oldFolder = existing->folderName;
    const std::string oldName = existing->domain.displayName;
    const std::string folder = folders_.rename(oldFolder, domain.displayName, domain.identifier,
                                               folderNamesLocked(domain.identifier));
    // The iterator belongs to entries_, so its offset is used to find the same entry in the copy:
    // the third domain is updated[2] in both.
    auto& entry = updated[static_cast<std::size_t>(existing - entries_.begin())];
    entry.domain.displayName = domain.displayName;
    entry.folderName = folder;
    try {
        file_.save(updated);
    } catch (const FileProviderError&) {
        // The folder keeps its name when that already suits the new display name, and then there
        // is nothing to move back.
        if (folder != oldFolder) {
            try {
                folders_.moveBack(folder, oldFolder);
            } catch (const FileProviderError& error) {
                log(runtime::DiagnosticLevel::warn, error.what());
            }
        }
        throw;
    }
    entries_ = std::move(updated);
    log(runtime::DiagnosticLevel::info, "renamed domain " + domain.identifier + " (" + oldName + " -> " +
                                            domain.displayName + ") in folder '" + folder + "'");
    return DomainAddOutcome::renamed;
}

std::optional<std::filesystem::path> DomainRegistry::remove(const FileProviderDomain& domain, int mode) {
    // Checked before the lookup, so an unsupported mode is reported even for an unknown domain.
    if (mode != kDomainRemovalModeRemoveAll && mode != kDomainRemovalModePreserveDirtyUserData) {
        throw makeCocoaError(CocoaErrorCode::featureUnsupported,
                             "Removal mode " + std::to_string(mode) + " is not supported.");
    }
    std::lock_guard lock(mutex_);
    checkedRoots_.clear();
    const auto existing = findLocked(domain.identifier);
    if (existing == entries_.end()) {
        throw makeFileProviderError(FileProviderErrorCode::noSuchDomain,
                                    "The domain \"" + domain.identifier + "\" is not registered.");
    }
    const std::string folder = existing->folderName;
    Entries updated = entries_;
    updated.erase(updated.begin() + (existing - entries_.begin()));

    if (mode == kDomainRemovalModeRemoveAll) {
        // A failed save throws here with the folder and entries_ untouched. Once it succeeds the
        // domain is gone, so a folder that cannot be deleted is logged and does not fail the call.
        file_.save(updated);
        entries_ = std::move(updated);
        try {
            folders_.remove(folder);
        } catch (const FileProviderError& error) {
            log(runtime::DiagnosticLevel::warn, error.what());
        }
        log(runtime::DiagnosticLevel::info, "removed domain " + domain.identifier + " and its local copies");
        return std::nullopt;
    }

    // The move comes first because it can be reversed; if it throws, nothing has changed in the
    // file or in memory.
    auto preserved = folders_.preserve(folder);
    try {
        file_.save(updated);
    } catch (const FileProviderError&) {
        if (preserved) {
            try {
                folders_.unpreserve(*preserved, folder);
            } catch (const FileProviderError& error) {
                log(runtime::DiagnosticLevel::warn, error.what());
            }
        }
        throw;
    }
    entries_ = std::move(updated);
    log(runtime::DiagnosticLevel::info, "removed domain " + domain.identifier +
                                            (preserved ? ", its folder kept in '" + preserved->string() + "'"
                                                       : std::string(", it had no folder")));
    return preserved;
}

// Answers copies, so the caller's list is unaffected by later changes to entries_.
std::vector<FileProviderDomain> DomainRegistry::domains() const {
    std::lock_guard lock(mutex_);
    std::vector<FileProviderDomain> list;
    list.reserve(entries_.size());
    for (const auto& entry : entries_) {
        list.push_back(entry.domain);
    }
    return list;
}

bool DomainRegistry::contains(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    return findLocked(identifier) != entries_.end();
}

std::filesystem::path DomainRegistry::rootFolder(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    const auto existing = findLocked(identifier);
    if (existing == entries_.end()) {
        throw makeFileProviderError(FileProviderErrorCode::noSuchDomain,
                                    "The domain \"" + identifier + "\" is not registered.");
    }
    const auto root = folders_.rootOf(existing->folderName);
    const auto domainsDir = root.parent_path();
    // A missing folder has no stamp and an empty optional never equals a stored one, so it takes
    // the full check. So does a root whose mode went from 0700 to 0755.
    if (const auto checked = checkedRoots_.find(identifier);
        checked != checkedRoots_.end() && checked->second.folderName == existing->folderName &&
        stampOf(root) == checked->second.root && stampOf(domainsDir) == checked->second.domainsDir) {
        return root;
    }
    // Dropped before the full check, which may throw, so that an outdated entry does not outlive a
    // failure.
    checkedRoots_.erase(identifier);
    auto ensured = folders_.ensure(existing->folderName, identifier);
    // Stamped after the check, which may create a folder or change its mode; earlier stamps would
    // not match on the next call.
    const auto rootStamp = stampOf(ensured);
    const auto domainsDirStamp = stampOf(domainsDir);
    if (ensured == root && rootStamp && domainsDirStamp) {
        checkedRoots_[identifier] = CheckedRoot{existing->folderName, *rootStamp, *domainsDirStamp};
    }
    return ensured;
}

// lstat does not follow symbolic links, so a link put in the folder's place gives no stamp. Times
// are left out, so files added inside do not force a new full check.
std::optional<DomainRegistry::FolderStamp> DomainRegistry::stampOf(const std::filesystem::path& folder) {
    struct ::stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return FolderStamp{status.st_dev, status.st_ino, status.st_mode, status.st_uid};
}

}  // namespace quarn::platform
