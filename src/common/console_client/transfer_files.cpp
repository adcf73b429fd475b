/*
 * Turns absolute paths into files opened relative to the transfer area's directory. Both
 * constructors first pass their path through relativeName, which compares path components without
 * touching the file system, and only then open anything. A download keeps its target folder open
 * for its whole life, and its creation, rename and removal all go through that descriptor. Data is
 * written through fd() between construction and commit(). An upload is opened once, and its type
 * and size are taken from the open file.
 */
#include "common/console_client/transfer_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/service/quarn_types.hpp"

namespace quarn::common {
namespace {

struct RelativeName {
    std::filesystem::path folder;  // empty: the area itself
    std::string name;
};

// `path` as a name below the area, or SDKError(invalidArgument).
RelativeName relativeName(const SharedTransferPaths& area, const std::string& path) {
    // Comparing whole components rather than characters keeps a sibling out: with the area /a/b,
    // the path /a/bc/x differs at the second name. For /a/b/c/d.txt the loop uses up /a/b, and the
    // rest gives folder "c" and name "d.txt".
    const std::filesystem::path absolute(path);
    const auto& directory = area.directory();
    const auto refuse = [] {
        throw SDKError(SDKErrorCode::invalidArgument, "The path is not inside the shared transfer area.");
    };
    if (directory.empty() || !absolute.is_absolute()) {
        refuse();
    }
    auto part = absolute.begin();
    for (const auto& own : directory) {
        if (part == absolute.end() || *part != own) {
            refuse();
        }
        ++part;
    }
    std::filesystem::path relative;
    for (; part != absolute.end(); ++part) {
        // An empty component comes from a trailing slash, so a path written as a folder is refused
        // as well.
        if (part->empty() || *part == "." || *part == "..") {
            refuse();
        }
        relative /= *part;
    }
    // Nothing is left when the path is the area's own directory, which cannot be a file's name.
    if (relative.empty()) {
        refuse();
    }
    return RelativeName{relative.parent_path(), relative.filename().string()};
}

platform::FileDescriptor openFolder(const SharedTransferPaths& area, const std::filesystem::path& folder) {
    // With no name below the area to hand to openInside, the area's directory is opened by its own
    // path.
    if (folder.empty()) {
        platform::FileDescriptor fd(
            ::open(area.directory().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            throw SDKError(SDKErrorCode::internal,
                           std::string("The shared transfer area cannot be opened: ") + std::strerror(errno));
        }
        return fd;
    }
    std::error_code error;
    auto opened = area.openInside(folder.string(), O_RDONLY | O_DIRECTORY, error);
    if (error) {
        // These three errors are put down to the path the caller gave. The rest, a missing folder
        // among them, count as internal.
        throw SDKError(error == std::errc::operation_not_permitted ||
                               error == std::errc::too_many_symbolic_link_levels ||
                               error == std::errc::not_a_directory
                           ? SDKErrorCode::invalidArgument
                           : SDKErrorCode::internal,
                       "The transfer folder cannot be opened: " + error.message());
    }
    return platform::FileDescriptor(opened.release());
}

std::string randomSuffix() {
    // Seeded once per thread, so calls need no lock. The suffix need not be unique: O_EXCL detects
    // a name already taken and the constructor draws another.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (int i = 0; i < 10; ++i) {
        out += kDigits[generator() % 36];
    }
    return out;
}

}  // namespace

DownloadFile::DownloadFile(const SharedTransferPaths& area, const std::string& targetPath) {
    auto [folder, name] = relativeName(area, targetPath);
    folder_ = openFolder(area, folder);
    name_ = std::move(name);
    // Only EEXIST is worth another try with a new suffix; a different error would come back, so it
    // ends the loop at once.
    for (int attempt = 0; attempt < 8 && !file_; ++attempt) {
        // Built by appending to a new string: g++ 12 at -O3 takes the string replacement that `"." + name`
        // and an assignment go through for an out-of-bounds or overlapping copy.
        std::string temporary(1, '.');
        // At most 1 + 200 + 10 + 10 = 221 bytes, which leaves a long target name room within the
        // usual limit of 255 for a file name.
        temporary.append(name_, 0, 200).append(".download-").append(randomSuffix());
        temporaryName_ = std::move(temporary);
        file_ =
            platform::FileDescriptor(::openat(folder_.get(), temporaryName_.c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file_ && errno != EEXIST) {
            break;
        }
    }
    if (!file_) {
        throw SDKError(SDKErrorCode::internal,
                       std::string("The download's file cannot be created: ") + std::strerror(errno));
    }
}

DownloadFile::~DownloadFile() {
    // Also reached after a commit() that threw, since committed_ is set only once the rename has
    // succeeded.
    if (!committed_ && folder_) {
        file_.close();
        ::unlinkat(folder_.get(), temporaryName_.c_str(), 0);
    }
}

void DownloadFile::commit() {
    // Closing comes before the rename because a write error may be reported only at close; the old
    // target then stays as it was.
    if (!file_.close()) {
        throw SDKError(SDKErrorCode::internal,
                       std::string("The downloaded file could not be written: ") + std::strerror(errno));
    }
    if (::renameat(folder_.get(), temporaryName_.c_str(), folder_.get(), name_.c_str()) != 0) {
        throw SDKError(SDKErrorCode::internal,
                       std::string("The downloaded file could not be put in place: ") + std::strerror(errno));
    }
    committed_ = true;
}

UploadFile::UploadFile(const SharedTransferPaths& area, const std::string& path) {
    const auto [folder, name] = relativeName(area, path);
    std::error_code error;
    file = area.openInside((folder / name).string(), O_RDONLY, error);
    if (error) {
        throw SDKError(error == std::errc::operation_not_permitted ||
                               error == std::errc::too_many_symbolic_link_levels ||
                               error == std::errc::not_a_directory ||
                               error == std::errc::no_such_file_or_directory
                           ? SDKErrorCode::invalidArgument
                           : SDKErrorCode::internal,
                       "The file to upload cannot be opened: " + error.message());
    }
    struct stat status {};
    // Asked of the open descriptor, not the path, so the answer is about the very file that will
    // be read.
    if (::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw SDKError(SDKErrorCode::invalidArgument, "The file to upload is not a regular file.");
    }
    size = static_cast<std::uint64_t>(status.st_size);
}

}  // namespace quarn::common
