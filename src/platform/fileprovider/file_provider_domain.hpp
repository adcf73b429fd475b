#pragma once

#include <string>

namespace quarn::platform {

// One File Provider domain: the on-demand folder of one console.
struct FileProviderDomain {
    std::string identifier;
    std::string displayName;

    bool operator==(const FileProviderDomain&) const = default;
};

}  // namespace quarn::platform
