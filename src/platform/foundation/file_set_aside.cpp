#include "platform/foundation/file_set_aside.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace quarn::platform {
namespace {

// A damaged file is kept under at most this many numbered names.
constexpr int kMaxSetAsideNumber = 1000;

std::filesystem::path withNameSuffix(std::filesystem::path file, std::string_view suffix) {
    file += std::string(suffix);
    return file;
}

}  // namespace

std::filesystem::path keepDamagedFileAside(const std::filesystem::path& file,
                                           std::span<const std::string_view> sideFileSuffixes) {
    for (int n = 1; n <= kMaxSetAsideNumber; ++n) {
        const auto aside =
            withNameSuffix(file, n == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(n));
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            throw SetAsideError(std::strerror(errno));
        }
        std::string failure;
        for (const auto suffix : sideFileSuffixes) {
            const auto side = withNameSuffix(file, suffix);
            if (::rename(side.c_str(), withNameSuffix(aside, suffix).c_str()) != 0 && errno != ENOENT &&
                failure.empty()) {
                failure =
                    "its side file '" + side.string() + "' cannot follow it (" + std::strerror(errno) + ")";
            }
        }
        if (!failure.empty()) {
            throw SetAsideError(failure);
        }
        return aside;
    }
    throw SetAsideError("every name to keep it aside is in use");
}

}  // namespace quarn::platform
