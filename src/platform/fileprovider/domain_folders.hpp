#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quarn::platform {

// The root folders of the domains on disk: <domains dir>/<folder name>/, each 0700, and the folder that
// keeps the roots of removed domains whose user data was preserved. Folder names are those of
// domain_folder_names.hpp; every member checks the names it is given, so a name never leads outside these
// two folders. Folders are claimed without a check-then-act race: a new root is made with mkdir and a root
// is moved with a rename that never replaces, trying the next numbered name when the name is in use on
// disk. Failures throw FileProviderError (Cocoa error fileWriteUnknown) naming the folder and the reason.
// Keeps no state; the registry serialises its calls.
//
// Each root carries the identifier of its domain in the hidden file kOwnerFileName (0600, written when the
// root is made, or when a root of the registry is found without one), so that a registry rebuilt from
// nothing finds each domain's own folder again (ownedFolder). A root whose owner file names another
// domain, or cannot be read as ours, is never handed to a domain.
class DomainFolders {
  public:
    static constexpr std::string_view kOwnerFileName = ".orvex-quarn-domain";

    DomainFolders(std::filesystem::path domainsDir, std::filesystem::path preservedDir);

    const std::filesystem::path& domainsDir() const { return domainsDir_; }
    const std::filesystem::path& preservedDir() const { return preservedDir_; }

    // Creates an empty root folder for `displayName` under the first numbered name that neither `taken`
    // nor the disk holds, owned by `identifier`, and answers that name.
    std::string create(std::string_view displayName, const std::string& identifier,
                       const std::set<std::string>& taken) const;

    // Gives the root folder `current` the name of `displayName`: keeps it when its name is one of the
    // display name's numbered names, else moves it to the first such name that neither `taken` nor the disk
    // holds (creating the folder, owned by `identifier`, when it is missing). Answers the folder's name.
    std::string rename(const std::string& current, std::string_view displayName,
                       const std::string& identifier, const std::set<std::string>& taken) const;

    // Moves the root folder `from` back to the name `to` (undoing a rename).
    void moveBack(const std::string& from, const std::string& to) const;

    // The root folder of `name`, created 0700 when missing and marked as owned by `identifier` when it
    // carries no owner file; throws when something else is in its place or it belongs to another domain.
    std::filesystem::path ensure(const std::string& name, const std::string& identifier) const;

    // Marks an existing root folder without an owner file as owned by `identifier`; a missing folder is
    // left missing. Throws when the folder belongs to another domain or the mark cannot be written.
    void adopt(const std::string& name, const std::string& identifier) const;

    // The name of a root folder under the domains folder that `identifier` owns and `taken` does not hold
    // (the first by name when there are several); nothing when there is none.
    std::optional<std::string> ownedFolder(const std::string& identifier,
                                           const std::set<std::string>& taken) const;

    // Deletes the root folder `name` and everything in it; a missing folder is fine.
    void remove(const std::string& name) const;

    // Moves the root folder `name` into the preserved folder (under its own name, or the next numbered one)
    // and answers where it went; nothing when there is no such folder.
    std::optional<std::filesystem::path> preserve(const std::string& name) const;

    // Moves a preserved folder back to the root folder `name` (undoing a preserve).
    void unpreserve(const std::filesystem::path& preserved, const std::string& name) const;

    // Where the root folder `name` lives; throws for a name that is not one safe path component.
    std::filesystem::path rootOf(const std::string& name) const;

  private:
    std::filesystem::path domainsDir_;
    std::filesystem::path preservedDir_;
};

}  // namespace quarn::platform
