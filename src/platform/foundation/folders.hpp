#pragma once

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::platform {

// A folder could not be named or created safely (no home folder, a path owned by another user, a symbolic
// link where a folder must be, a bad group name).
class FolderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where every program of the system keeps its files, taken from the XDG variables with the usual fallbacks
// under $HOME:
//   config   $XDG_CONFIG_HOME/orvex-quarn            (settings.json)
//   state    $XDG_STATE_HOME/orvex-quarn             (log, File Provider registry, crash reports)
//   data     $XDG_DATA_HOME/orvex-quarn              (groups/<group>/, keychain/, domains/<name>/)
//   runtime  $XDG_RUNTIME_DIR/orvex-quarn            (sockets, bus, running-application locks); without
//            XDG_RUNTIME_DIR, <temporary directory>/orvex-quarn-<uid>
// A variable that is unset, empty or not absolute is ignored, as the XDG rules say. The accessors only name
// folders; the ensure… members create them.
class Folders {
  public:
    // Reads the environment at the time of the call. Throws FolderError when neither the variable nor HOME
    // gives an absolute path.
    static Folders fromEnvironment();

    // configHome, stateHome and dataHome are the XDG base folders (our folder is "orvex-quarn" inside each);
    // runtimeDir is our runtime folder itself, since its fallback is not named after a base folder.
    Folders(std::filesystem::path configHome, std::filesystem::path stateHome, std::filesystem::path dataHome,
            std::filesystem::path runtimeDir);

    const std::filesystem::path& configDir() const { return configDir_; }
    const std::filesystem::path& stateDir() const { return stateDir_; }
    const std::filesystem::path& dataDir() const { return dataDir_; }
    const std::filesystem::path& runtimeDir() const { return runtimeDir_; }

    std::filesystem::path settingsFile() const { return configDir_ / "settings.json"; }
    std::filesystem::path keychainDir() const { return dataDir_ / "keychain"; }
    std::filesystem::path domainsDir() const { return dataDir_ / "domains"; }
    // The folder of one app group. Throws FolderError when the group is not a single plain name.
    std::filesystem::path groupDir(std::string_view group) const;

    // Create the folder (and its parents) when missing and return it. Every folder of ours is created 0700
    // and must be a real folder (not a symbolic link) owned by the current user; an existing folder of ours
    // with a wider mode is narrowed to 0700, and so are the folders of ours above it (see
    // ensurePrivateDirectory). Throws FolderError otherwise.
    std::filesystem::path ensureConfigDir() const;
    std::filesystem::path ensureStateDir() const;
    std::filesystem::path ensureDataDir() const;
    std::filesystem::path ensureGroupDir(std::string_view group) const;
    std::filesystem::path ensureKeychainDir() const;
    std::filesystem::path ensureDomainsDir() const;
    std::filesystem::path ensureRuntimeDir() const;

    // Creates `dir` and its missing parents (0700); the leaf gets `mode` and is checked as above. When `dir`
    // lies in a folder of ours (one named "orvex-quarn", or the runtime fallback "orvex-quarn-<uid>"), every
    // existing folder from that one down to the leaf's parent loses its group and other bits: a folder of
    // ours found wider (made by hand, by a script, by an older program) is tightened. A symbolic link or a
    // folder of another user among those parents is left as it is.
    static void ensurePrivateDirectory(const std::filesystem::path& dir, mode_t mode = 0700);

  private:
    std::filesystem::path configDir_;
    std::filesystem::path stateDir_;
    std::filesystem::path dataDir_;
    std::filesystem::path runtimeDir_;
};

}  // namespace quarn::platform
