#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/foundation/folders.hpp"

namespace quarn::fuzz {

// Private folders of the fuzzing process under a fresh temporary folder, made on first use and shared by
// every run of the process.
inline const platform::Folders& fuzzFolders() {
    static const platform::Folders folders = [] {
        std::string root = (std::filesystem::temp_directory_path() / "quarn-fuzz-XXXXXX").string();
        if (::mkdtemp(root.data()) == nullptr) {
            std::abort();
        }
        const std::filesystem::path base(root);
        platform::Folders made(base / "config", base / "state", base / "data", base / "run");
        platform::Folders::ensurePrivateDirectory(made.configDir());
        platform::Folders::ensurePrivateDirectory(made.dataDir());
        return made;
    }();
    return folders;
}

// Replaces `file` with exactly `bytes` (mode 0600), as another program or a damaged disk could leave it.
inline void writeFuzzFile(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace quarn::fuzz
