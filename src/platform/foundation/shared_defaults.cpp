#include "platform/foundation/shared_defaults.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/foundation/folders.hpp"
#include "platform/foundation/private_file.hpp"
#include "runtime/diagnostics.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::size_t kMaxDefaultsFileBytes = 4 * 1024 * 1024;

void logError(const std::string& text) {
    runtime::diagnostic(runtime::DiagnosticLevel::error, "Shared defaults: " + text);
}

enum class FileState { missing, valid, damaged };

struct Loaded {
    FileState state = FileState::missing;
    Json::object_t values;
    std::string problem;
};

Loaded load(const fs::path& file) {
    Loaded loaded;
    std::optional<std::string> bytes;
    try {
        // A mode that lets the group or others write does not make the file damaged.
        bytes = readPrivateFile(file, {.maxBytes = kMaxDefaultsFileBytes, .refuseWritableByOthers = false});
    } catch (const PrivateFileError& error) {
        using Reason = PrivateFileError::Reason;
        const bool foreign = error.reason() == Reason::notRegularFile || error.reason() == Reason::otherOwner;
        loaded.state = FileState::damaged;
        loaded.problem = foreign ? "it is not a regular file of the current user" : error.what();
        return loaded;
    }
    if (!bytes) {
        return loaded;
    }
    loaded.state = FileState::damaged;
    Json parsed = Json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        loaded.problem = parsed.is_discarded() ? "it is not valid JSON" : "it is not a JSON object";
        return loaded;
    }
    loaded.state = FileState::valid;
    loaded.values = std::move(parsed.get_ref<Json::object_t&>());
    return loaded;
}

// The values for a reader: a damaged file gives none and an error line.
Json::object_t readValues(const fs::path& file) {
    Loaded loaded = load(file);
    if (loaded.state == FileState::damaged) {
        logError("'" + file.string() + "' is damaged (" + loaded.problem + "); reading it as empty");
    }
    return std::move(loaded.values);
}

// Writes `values` to a temporary file beside `file` and renames it over `file`.
bool replaceFile(const fs::path& file, const Json::object_t& values) {
    const std::string bytes = Json(values).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    const auto failure = replaceFileAtomically(file, bytes, 0600);
    if (!failure) {
        return true;
    }
    const std::string reason = std::strerror(failure->errorNumber);
    if (failure->step == ReplaceFailure::Step::createTemporary) {
        logError("cannot create a temporary file beside '" + file.string() + "': " + reason);
    } else {
        logError("cannot write '" + file.string() + "': " + reason);
    }
    return false;
}

}  // namespace

SharedDefaults::SharedDefaults(const Folders& folders, std::string_view group)
    : directory_(folders.groupDir(group)),
      file_(directory_ / "defaults.json"),
      lockFile_(directory_ / "defaults.lock") {}

std::optional<nlohmann::json> SharedDefaults::value(std::string_view key) const {
    auto values = readValues(file_);
    const auto it = values.find(std::string(key));
    if (it == values.end()) {
        return std::nullopt;
    }
    return std::move(it->second);
}

nlohmann::json::object_t SharedDefaults::values() const {
    return readValues(file_);
}

bool SharedDefaults::setValue(std::string_view key, nlohmann::json value) {
    return update(key, [&](Json::object_t& values) { values[std::string(key)] = std::move(value); });
}

bool SharedDefaults::removeValue(std::string_view key) {
    return update(key, [&](Json::object_t& values) { values.erase(std::string(key)); });
}

template <typename Change>
bool SharedDefaults::update(std::string_view key, Change&& change) {
    std::lock_guard guard(mutex_);
    try {
        Folders::ensurePrivateDirectory(directory_);
    } catch (const std::exception& error) {
        logError("cannot store '" + std::string(key) + "': " + error.what());
        return false;
    }
    const FileDescriptor lock(::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
        logError("cannot open '" + lockFile_.string() + "': " + std::strerror(errno));
        return false;
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            logError("cannot lock '" + lockFile_.string() + "': " + std::strerror(errno));
            return false;
        }
    }
    // The flock ends when `lock` is closed, after the rename.
    Loaded current = load(file_);
    if (current.state == FileState::damaged) {
        logError("'" + file_.string() + "' is damaged (" + current.problem +
                 "); replacing it with a file that holds only '" + std::string(key) + "'");
    }
    change(current.values);
    return replaceFile(file_, current.values);
}

}  // namespace quarn::platform
