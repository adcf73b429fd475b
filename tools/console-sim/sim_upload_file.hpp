#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/foundation/private_file.hpp"

namespace quarn::tools {

// The body of an upload, written to a new file (never one that exists, never through a link) as it arrives;
// removed unless moved into place.
class SimUploadFile {
  public:
    explicit SimUploadFile(std::filesystem::path path);
    ~SimUploadFile();
    SimUploadFile(const SimUploadFile&) = delete;
    SimUploadFile& operator=(const SimUploadFile&) = delete;

    bool isOpen() const { return fd_.isOpen(); }
    std::uint64_t size() const { return size_; }
    bool append(std::string_view bytes);
    // Closes it and renames it to `destination`.
    std::error_code moveTo(const std::filesystem::path& destination);

  private:
    std::filesystem::path path_;
    platform::FileDescriptor fd_;
    std::uint64_t size_ = 0;
    bool moved_ = false;
};

// What a request carried besides its header: its text, or (for an upload) its file.
struct SimRequestBody {
    std::string text;
    std::unique_ptr<SimUploadFile> upload;
};

}  // namespace quarn::tools
