#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::platform {

// A damaged file could not be moved out of the way; what() says why in a short phrase (the system's error
// text), never quoting the file.
class SetAsideError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// At most this many copies of one file are kept aside; the oldest gives way to the newest.
inline constexpr std::size_t kMaxSetAsideCopies = 1000;

// Where keepDamagedFileAside() put a file, and which older copies it removed to make room.
struct SetAsideCopy {
    std::filesystem::path aside;
    // The oldest copies, removed with their side files; none until kMaxSetAsideCopies are kept.
    std::vector<std::filesystem::path> gaveWay;

    // "'<aside>'", and " (the oldest copy, '<old>', gave way)" when one did: the copy's name for the caller's
    // log line ("kept aside as ...").
    std::string describe() const;
};

// Moves a damaged `file` out of the way, so that a new one can start under its name while every byte of the
// old one stays for the user to look at: renames it to <file>.corrupt, or <file>.corrupt.2, .corrupt.3, ...,
// one past the highest number kept so far (a copy is never written over). Copies are numbered in the order
// they were set aside, so the lowest number is the oldest: once kMaxSetAsideCopies are kept, the oldest is
// removed for the new one. A symbolic link is moved, never followed. The side files named by
// `sideFileSuffixes` (for example "-wal") follow it under the new name (<file>.corrupt-wal), and go with a
// copy that gives way; a missing one is skipped.
//
// Throws SetAsideError when the file cannot be moved (it is then left as it is, and no copy gives way) or
// when a side file cannot follow it (the file has moved; the other side files follow as far as they can).
// Call it under a lock that every program changing the file takes, after checking under it that the file is
// still the damaged one.
SetAsideCopy keepDamagedFileAside(const std::filesystem::path& file,
                                  std::span<const std::string_view> sideFileSuffixes = {});

}  // namespace quarn::platform
