/*
 * Builds a temporary directory tree, points environment variables into it, and undoes both on
 * destruction. Changes made through set() first pass through remember(), whose saved list the
 * destructor plays back before it deletes the tree.
 */
#include "support/temp_xdg_environment.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quarn::testing {
namespace {

std::optional<std::string> currentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An unset variable stays distinct from an empty one, so that restoring it unsets it instead
    // of leaving it as "".
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void applyValue(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

TempXdgEnvironment::TempXdgEnvironment() {
    // mkdtemp overwrites the X's in place, so it needs this writable buffer, which afterwards
    // holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
    for (const auto& dir : {home(), configHome(), stateHome(), dataHome(), runtimeDir()}) {
        std::filesystem::create_directory(dir);
        ::chmod(dir.c_str(), 0700);
    }
    set("HOME", home().string());
    set("XDG_CONFIG_HOME", configHome().string());
    set("XDG_STATE_HOME", stateHome().string());
    set("XDG_DATA_HOME", dataHome().string());
    set("XDG_RUNTIME_DIR", runtimeDir().string());
}

TempXdgEnvironment::~TempXdgEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        applyValue(it->first, it->second);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void TempXdgEnvironment::remember(const std::string& name) {
    const bool known =
        std::any_of(saved_.begin(), saved_.end(), [&](const auto& entry) { return entry.first == name; });
    // Only the value from before the first change is kept: if a test sets HOME again after the
    // constructor did, the destructor still restores the original HOME.
    if (!known) {
        saved_.emplace_back(name, currentValue(name));
    }
}

void TempXdgEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
    remember(name);
    applyValue(name, value);
}

}  // namespace quarn::testing
