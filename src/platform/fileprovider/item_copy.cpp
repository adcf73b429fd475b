#include "platform/fileprovider/item_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/foundation/private_file.hpp"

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
                             std::int64_t syncedModificationNanoseconds) {
    if (place.components.empty()) {
        return {ItemCopyState::notRegularFile, 0};
    }
    const auto walk = openParent(place);
    if (!walk.folder) {
        return walk.failure;
    }
    const auto& name = place.components.back();
    const auto check = checkFile(walk.folder.get(), name, syncedSize, syncedModificationNanoseconds);
    if (check.state != ItemCopyState::synced) {
        return check;
    }
    if (::unlinkat(walk.folder.get(), name.c_str(), 0) != 0) {
        return failureOf(errno);
    }
    return check;
}

}  // namespace quarn::platform
