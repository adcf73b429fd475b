/*
 * Takes an upload's bytes through a descriptor opened once in the constructor, counts those fully
 * written, and on destruction deletes the path unless a rename succeeded.
 */
#include "sim_upload_file.hpp"

#include <fcntl.h>

#include <cerrno>

namespace quarn::tools {

SimUploadFile::SimUploadFile(std::filesystem::path path)
    : path_(std::move(path)),
      fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)) {}

SimUploadFile::~SimUploadFile() {
    fd_.close();
    if (!moved_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

bool SimUploadFile::append(std::string_view bytes) {
    if (!platform::writeAll(fd_.get(), bytes)) {
        return false;
    }
    size_ += bytes.size();
    return true;
}

std::error_code SimUploadFile::moveTo(const std::filesystem::path& destination) {
    std::error_code failure;
    // Closing comes first so that an error reported only at close stops the rename; moved_ then
    // stays false and the destructor removes the file.
    if (!fd_.close()) {
        return std::error_code(errno, std::generic_category());
    }
    std::filesystem::rename(path_, destination, failure);
    moved_ = !failure;
    return failure;
}

}  // namespace quarn::tools
