#pragma once

#include <filesystem>

namespace quarn::common {
class SharedTransferPaths;
}

namespace quarn {

// Removes an upload's staged file once the console accepted it. The file is reached from the shared transfer
// area one folder at a time without following a symbolic link (no "." or ".." either), and only a regular
// file is removed: a symbolic link, a folder or anything else, or a path outside the area, is left alone.
// True when the file was removed; failures are not reported further.
bool removeStagedUpload(const common::SharedTransferPaths& area, const std::filesystem::path& filePath);

}  // namespace quarn
