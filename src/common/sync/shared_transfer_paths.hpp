#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/foundation/private_file.hpp"

namespace quarn::runtime {
class WallClock;
}

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

// An open file of the shared transfer area; closes its descriptor when destroyed. Move-only.
class TransferFile : public platform::FileDescriptor {
  public:
    using FileDescriptor::FileDescriptor;

    int fd() const { return get(); }
};

// The folder that the application and its extension share for transfer files: downloads written where the
// extension asks and staged uploads. It is "transfers" in the app group shared with the extension
// (settings.extensionAppGroup), created 0700.
//
// Paths named by the extension are accepted only inside this folder: isInside() and openInside() refuse a
// path with "." or ".." components, a symbolic link anywhere below the folder, and anything outside it.
// Nothing here follows a symbolic link below the folder, and nothing here throws.
class SharedTransferPaths {
  public:
    // Names the folder and creates it when missing. A folder that cannot be created is logged; the members
    // then fail (and log) on their own.
    explicit SharedTransferPaths(const platform::Environment& environment);

    // Empty when the group name is unusable.
    const std::filesystem::path& directory() const { return directory_; }

    // Removes the regular files of the folder and its subfolders whose modification time lies at least
    // `olderThan` before the wall clock's now; zero (or less) removes every regular file. Folders, symbolic
    // links (not their targets) and anything else are left in place. Returns how many files were removed
    // and logs that count when it is not zero; problems are logged.
    std::size_t cleanStaleFiles(std::chrono::seconds olderThan) const;

    // Whether `path` is an absolute path strictly inside the folder, without "." or ".." components, with
    // no symbolic link among its components below the folder. Every component but the last must exist as a
    // folder; the last may be missing (a file still to be written).
    bool isInside(const std::filesystem::path& path) const;

    // Opens `relativeName` ("name" or "sub/name", below the folder) with open(2) `flags` (O_NOFOLLOW and
    // O_CLOEXEC are always added; a created file gets mode 0600). Refuses, with
    // std::errc::operation_not_permitted, a name that is empty, absolute or has "." or ".." components;
    // a symbolic link fails with ELOOP or ENOTDIR. On failure returns a closed file and sets `error`.
    TransferFile openInside(std::string_view relativeName, int flags, std::error_code& error) const;

  private:
    std::filesystem::path directory_;
    const runtime::WallClock& wallClock_;
};

}  // namespace quarn::common
