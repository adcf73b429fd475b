#pragma once

#include <cstddef>
#include <filesystem>
#include <utility>

#include "platform/foundation/folders.hpp"

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

// Picks up the crash and hang reports that earlier runs left in crashReportsDirectory(): logs one line per
// report (its file name and size) and marks it collected by renaming it with the ".collected" suffix, so
// that it is reported once. Meant for a low-priority background task at launch; safe when the folder is
// missing, never throws, follows no symbolic link.
class CrashReportCollector {
  public:
    static constexpr const char* collectedSuffix = ".collected";

    explicit CrashReportCollector(platform::Folders folders) : folders_(std::move(folders)) {}
    explicit CrashReportCollector(const platform::Environment& environment);

    // Returns how many reports were collected.
    std::size_t collectIfNeeded() const;

  private:
    platform::Folders folders_;
};

}  // namespace quarn::common
