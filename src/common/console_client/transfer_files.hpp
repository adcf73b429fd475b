#pragma once

#include <cstdint>
#include <string>

#include "common/sync/shared_transfer_paths.hpp"

namespace quarn::common {

// The files of downloads and uploads, which the extension names by absolute paths inside the shared transfer
// area. A path is taken only as a name below the area: it must lie lexically inside it, without "." or ".."
// components, and is opened relative to the area with O_NOFOLLOW, so no symbolic link is ever followed.
// A path that does not qualify is refused with SDKError(invalidArgument) before anything is created.

// A download's file: written under a temporary name in the target's folder and renamed over the target
// only by commit(); destroyed uncommitted, it removes the temporary file, so a failed or cancelled download
// leaves nothing behind.
class DownloadFile {
  public:
    // Throws SDKError (invalidArgument for the path, internal when the file cannot be made).
    DownloadFile(const SharedTransferPaths& area, const std::string& targetPath);
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    int fd() const { return file_.get(); }
    // Closes the file and renames it over the target. Throws SDKError(internal).
    void commit();

  private:
    platform::FileDescriptor folder_;
    platform::FileDescriptor file_;
    std::string name_;
    std::string temporaryName_;
    bool committed_ = false;
};

// An upload's file, opened for reading, with its size. Throws SDKError (invalidArgument for the path or a
// file that is not a regular file, internal when it cannot be opened).
struct UploadFile {
    UploadFile(const SharedTransferPaths& area, const std::string& path);

    TransferFile file;
    std::uint64_t size = 0;
};

}  // namespace quarn::common
