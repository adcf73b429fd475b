#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace quarn::platform {

// The names of the domains' root folders under the domains folder. A display name is text from a console's
// credential: it is made safe before it names a folder, and a name read back from the registry file is
// checked before it is used.
//
// Rules: "/", NUL and the other control characters are unsafe; each run of them becomes one "_", except at
// either end, where it is dropped; leading and trailing white space and leading dots are dropped. What
// remains is cut to kMaxFolderBaseBytes (at a character boundary, leaving room for a number suffix); an
// empty result is kFallbackFolderName. Two domains never share a folder: the second gets " 2", the next
// " 3", and so on.
inline constexpr std::string_view kFallbackFolderName = "Domain";
inline constexpr std::size_t kMaxFolderNameBytes = 255;
inline constexpr std::size_t kMaxFolderBaseBytes = 240;

// The safe base name of a display name's folder.
std::string folderBaseName(std::string_view displayName);

// `base` for n = 1, else `base` + " " + n.
std::string numberedFolderName(const std::string& base, int n);

// The first numbered name of the display name's base that `taken` does not hold.
std::string uniqueFolderName(std::string_view displayName, const std::set<std::string>& taken);

// Whether `name` is a single plain folder name of the form the rules produce: not empty, at most
// kMaxFolderNameBytes, valid UTF-8, no unsafe character, no leading dot, no white space at either end.
bool isSafeFolderName(std::string_view name);

}  // namespace quarn::platform
