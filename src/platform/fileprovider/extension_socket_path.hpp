#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn::platform {

class Folders;

// Where the extension of each domain listens: one Unix socket per domain in <runtime dir>/extensions/
// (0700, made by whoever binds first), so both the extension that binds it and the File Provider stand-in
// that dials it name it the same way.
//
// A domain id may hold any character, so it is encoded before it becomes a file name: ASCII letters,
// digits, '_' and '-' stay as they are and every other byte becomes "%" and two upper-case hex digits (so
// '/', '.', '%' and '~' never appear unescaped, and no name is "." or ".."). A name longer than
// kMaxEncodedLength keeps its first characters (never half an escape) followed by "~" and the 16 hex digits
// of a 64-bit FNV-1a hash of the whole id: the socket path must fit a Unix address, and '~' marks the
// shortened form, which no plain encoding contains. The file name is the encoded id followed by ".sock".
// Throws std::invalid_argument for an empty domain id.
std::string encodeDomainIdForFileName(std::string_view domainId);
std::string extensionSocketFileName(std::string_view domainId);

std::filesystem::path extensionSocketDirectory(const Folders& folders);
std::filesystem::path extensionSocketPath(const Folders& folders, std::string_view domainId);

// The longest encoded id used whole.
inline constexpr std::size_t kMaxEncodedDomainIdLength = 48;

// Whether a listening socket file (of any owner) is at `path`: what the extension leaves there once it
// has bound. No check that anything accepts on it.
bool isSocketFile(const std::filesystem::path& path);

// Removes the socket file at `path` when it is a socket of the current user, left by an extension that
// ended without removing it; anything else (no file, another kind of file, another user's socket) stays.
// Returns whether a file was removed.
bool removeStaleExtensionSocket(const std::filesystem::path& path);

}  // namespace quarn::platform
