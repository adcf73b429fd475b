#include "platform/fileprovider/item_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string_view>

#include "platform/foundation/errno_text.hpp"
#include "platform/foundation/private_file.hpp"
#include "runtime/diagnostics.hpp"

namespace quarn::platform {
namespace {

// The descriptor of the folder that holds the copy, reached without following links; errors as a check.
struct ParentWalk {
    FileDescriptor folder;
    ItemCopyCheck failure;
};

ItemCopyCheck failureOf(int error) {
    if (error == ENOENT) {
        return {ItemCopyState::missing, 0};
    }
    // A symbolic link opened with O_NOFOLLOW fails with ELOOP; a file where a folder should be, with ENOTDIR.
    if (error == ELOOP || error == ENOTDIR) {
        return {ItemCopyState::notRegularFile, error};
    }
    return {ItemCopyState::unreadable, error};
}

ParentWalk openParent(const ItemCopyPlace& place) {
    ParentWalk walk;
    walk.folder = FileDescriptor(::open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!walk.folder) {
        walk.failure = failureOf(errno);
        return walk;
    }
    for (std::size_t i = 0; i + 1 < place.components.size(); ++i) {
        FileDescriptor next(::openat(walk.folder.get(), place.components[i].c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            walk.failure = failureOf(errno);
            walk.folder = FileDescriptor();
            return walk;
        }
        walk.folder = std::move(next);
    }
    return walk;
}

ItemCopyCheck checkFile(int folder, const std::string& name, std::uint64_t size, std::int64_t mtime) {
    struct ::stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return failureOf(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return {ItemCopyState::notRegularFile, 0};
    }
    if (static_cast<std::uint64_t>(status.st_size) != size || modificationNanoseconds(status) != mtime) {
        return {ItemCopyState::edited, 0};
    }
    return {ItemCopyState::synced, 0};
}

// Moved copies wait under a dot-name of this prefix and a random part, in their own folder.
constexpr std::string_view kAsidePrefix = ".quarn-release-";
constexpr int kNameAttempts = 8;

std::string randomHex(int digits) {
    std::random_device device;
    const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
    std::array<char, 17> text{};
    std::snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(value));
    return std::string(text.data(), static_cast<std::size_t>(std::clamp(digits, 1, 16)));
}

// Renames `from` to `to` in `folder` unless `to` exists (EEXIST then); 0 or an errno. Where the file system
// has no RENAME_NOREPLACE, a hard link, which never replaces a name either, then the removal of `from`:
// only for a `from` that is ours alone.
int renameOwnedNoReplace(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (const int error = errno; error != EINVAL) {
        return error;
    }
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) {
        return errno;
    }
    ::unlinkat(folder, from.c_str(), 0);
    return 0;
}

struct MovedAside {
    std::string name;
    int error = 0;
};

// Moves what stands at `name` to a fresh private name in the same folder, in one step.
MovedAside moveAside(int folder, const std::string& name) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string aside = std::string(kAsidePrefix) + randomHex(16);
        if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return {aside, 0};
        }
        const int error = errno;
        if (error == EEXIST) {
            continue;
        }
        if (error != EINVAL) {
            return {{}, error};
        }
        // No RENAME_NOREPLACE on this file system: a plain rename, to a random name seen free just before.
        struct ::stat status {};
        if (::fstatat(folder, aside.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        if (errno != ENOENT) {
            return {{}, errno};
        }
        if (::renameat(folder, name.c_str(), folder, aside.c_str()) == 0) {
            return {aside, 0};
        }
        return {{}, errno};
    }
    return {{}, EEXIST};
}

// "<stem> (kept <random>)<extension>": a visible name beside `name` for a file that lost its place.
std::string keptName(const std::string& name) {
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    return stem + " (kept " + randomHex(6) + ")" + extension;
}

std::string quotedName(const std::string& name) {
    return "\"" + name + "\"";
}

// Puts what was moved aside back at its name, never over a file that took the name meanwhile: then both are
// kept, the moved one under a visible name of its own when one can be made, and a warning says where.
void putBack(int folder, const std::string& aside, const ItemCopyPlace& place) {
    const auto& name = place.components.back();
    const int error = renameOwnedNoReplace(folder, aside, name);
    if (error == 0) {
        return;
    }
    std::string keptAs = aside;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const auto visible = keptName(name);
        const int keptError = renameOwnedNoReplace(folder, aside, visible);
        if (keptError == 0) {
            keptAs = visible;
            break;
        }
        if (keptError != EEXIST) {
            break;
        }
    }
    auto where = place.root;
    for (std::size_t i = 0; i + 1 < place.components.size(); ++i) {
        where /= place.components[i];
    }
    const std::string why = error == EEXIST ? "another file took its place while the copy was released"
                                            : "it could not be put back (" + errnoText(error) + ")";
    runtime::diagnostic(runtime::DiagnosticLevel::warn,
                        "Releasing a copy: the file at " + quotedName(name) + " in " + where.string() +
                            " is not the synced copy and " + why + "; it is kept as " + quotedName(keptAs));
}

}  // namespace

std::int64_t modificationNanoseconds(const struct ::stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

ItemCopyCheck inspectItemCopy(const ItemCopyPlace& place, std::uint64_t syncedSize,
                              std::int64_t syncedModificationNanoseconds) {
    if (place.components.empty()) {
        return {ItemCopyState::notRegularFile, 0};
    }
    const auto walk = openParent(place);
    if (!walk.folder) {
        return walk.failure;
    }
    return checkFile(walk.folder.get(), place.components.back(), syncedSize, syncedModificationNanoseconds);
}

ItemCopyCheck ItemCopyScan::inspect(const std::vector<std::string>& components, std::uint64_t syncedSize,
                                    std::int64_t syncedModificationNanoseconds) {
    if (components.empty()) {
        return {ItemCopyState::notRegularFile, 0};
    }
    const bool sameFolder = walked_ && parent_.size() + 1 == components.size() &&
                            std::equal(parent_.begin(), parent_.end(), components.begin());
    if (!sameFolder) {
        auto walk = openParent(ItemCopyPlace{root_, components});
        folder_ = std::move(walk.folder);
        failure_ = walk.failure;
        parent_.assign(components.begin(), components.end() - 1);
        walked_ = true;
    }
    if (!folder_) {
        return failure_;
    }
    return checkFile(folder_.get(), components.back(), syncedSize, syncedModificationNanoseconds);
}

ItemCopyCheck removeItemCopy(const ItemCopyPlace& place, std::uint64_t syncedSize,
                             std::int64_t syncedModificationNanoseconds, const ItemCopyRemovalHooks& hooks) {
    if (place.components.empty()) {
        return {ItemCopyState::notRegularFile, 0};
    }
    const auto walk = openParent(place);
    if (!walk.folder) {
        return walk.failure;
    }
    const int folder = walk.folder.get();
    const auto& name = place.components.back();
    // A first look, so that a copy that is not the synced one is never moved at all.
    const auto seen = checkFile(folder, name, syncedSize, syncedModificationNanoseconds);
    if (seen.state != ItemCopyState::synced) {
        return seen;
    }
    if (hooks.beforeMoveAside) {
        hooks.beforeMoveAside();
    }
    const auto aside = moveAside(folder, name);
    if (aside.error != 0) {
        return failureOf(aside.error);
    }
    // The private name is ours: what stands there is what was moved, whatever took the name since.
    const auto moved = checkFile(folder, aside.name, syncedSize, syncedModificationNanoseconds);
    if (hooks.afterCheck) {
        hooks.afterCheck();
    }
    if (moved.state == ItemCopyState::missing) {
        return moved;
    }
    if (moved.state == ItemCopyState::synced) {
        if (::unlinkat(folder, aside.name.c_str(), 0) == 0) {
            return moved;
        }
        const int error = errno;
        putBack(folder, aside.name, place);
        return failureOf(error);
    }
    putBack(folder, aside.name, place);
    return moved;
}

}  // namespace quarn::platform
