#pragma once

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string_view>

namespace quarn::platform {

// A damaged file could not be moved out of the way; what() says why in a short phrase (the system's error
// text, or that every name for it is in use), never quoting the file.
class SetAsideError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Moves a damaged `file` out of the way, so that a new one can start under its name while every byte of the
// old one stays for the user to look at: renames it to <file>.corrupt, or <file>.corrupt.2, .corrupt.3, ...
// when that name is taken (an earlier copy is never replaced). A symbolic link is moved, never followed. The
// side files named by `sideFileSuffixes` (for example "-wal") follow it under the new name
// (<file>.corrupt-wal); a missing one is skipped. Returns the new name.
//
// Throws SetAsideError when the file cannot be moved (it is then left as it is) or when a side file cannot
// follow it (the file has moved; the other side files follow as far as they can). Call it under a lock that
// every program changing the file takes, after checking under it that the file is still the damaged one.
std::filesystem::path keepDamagedFileAside(const std::filesystem::path& file,
                                           std::span<const std::string_view> sideFileSuffixes = {});

}  // namespace quarn::platform
