#include "platform/foundation/shared_defaults.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/foundation/file_set_aside.hpp"
#include "platform/foundation/folders.hpp"
#include "platform/foundation/private_file.hpp"
#include "runtime/diagnostics.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::size_t kDefaultsMaxFileBytes = 4 * 1024 * 1024;

void logError(const std::string& text) {
    runtime::diagnostic(runtime::DiagnosticLevel::error, "Shared defaults: " + text);
}

enum class FileState { missing, valid, damaged };

struct Loaded {
    FileState state = FileState::missing;
    Json::object_t values;
    std::string problem;
    // The file could not be read for a reason that says nothing about it (out of descriptors, say).
    bool passing = false;
};

Loaded load(const SharedDefaults::FileReader& reader, const fs::path& file) {
    Loaded loaded;
    std::optional<std::string> bytes;
    try {
        // A mode that lets the group or others write does not make the file damaged.
        bytes = reader(file, {.maxBytes = kDefaultsMaxFileBytes, .refuseWritableByOthers = false});
    } catch (const PrivateFileError& error) {
        using Reason = PrivateFileError::Reason;
        const bool foreign = error.reason() == Reason::notRegularFile || error.reason() == Reason::otherOwner;
        loaded.state = FileState::damaged;
        loaded.problem = foreign ? "it is not a regular file of the current user" : error.what();
        loaded.passing = error.reason() == Reason::systemError;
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

// Moves the damaged file aside (under the defaults lock), so that the values start from the defaults and
// its bytes stay for the user to look at. False, with a logged error, when it stays in place.
bool keepAside(const fs::path& file, const std::string& problem) {
    try {
        const auto copy = keepDamagedFileAside(file);
        logError("'" + file.string() + "' is damaged (" + problem + "); kept aside as " + copy.describe() +
                 ", starting from the defaults");
        return true;
    } catch (const SetAsideError& error) {
        logError("'" + file.string() + "' is damaged (" + problem + ") and cannot be kept aside (" +
                 error.what() + "); leaving it as it is");
        return false;
    }
}

// The defaults lock, held until the descriptor closes; none, with a logged error, when it cannot be taken.
std::optional<FileDescriptor> lockDefaults(const fs::path& lockFile) {
    FileDescriptor lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
        logError("cannot open '" + lockFile.string() + "': " + std::strerror(errno));
        return std::nullopt;
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            logError("cannot lock '" + lockFile.string() + "': " + std::strerror(errno));
            return std::nullopt;
        }
    }
    return lock;
}

// How an error line names a file that cannot be read for a passing reason.
std::string unreadableText(const fs::path& file, const std::string& problem) {
    return "'" + file.string() + "' cannot be read (" + problem + ")";
}

// The values for a reader. A damaged file is kept aside under the lock, once that shows it still there
// (another program may have kept it aside, or written a new file, first), and gives none; one that cannot be
// read for a passing reason gives none too, says why, and stays.
SharedDefaults::Snapshot readSnapshot(const SharedDefaults::FileReader& reader, const fs::path& file,
                                      const fs::path& lockFile) {
    Loaded loaded = load(reader, file);
    if (loaded.state == FileState::damaged && !loaded.passing) {
        const auto lock = lockDefaults(lockFile);
        if (!lock) {
            logError("'" + file.string() + "' is damaged (" + loaded.problem + "); reading it as empty");
            return {};
        }
        loaded = load(reader, file);
        if (loaded.state == FileState::damaged && !loaded.passing) {
            keepAside(file, loaded.problem);
            return {};
        }
    }
    if (loaded.state == FileState::damaged) {
        return {.values = {}, .unreadable = unreadableText(file, loaded.problem)};
    }
    return {.values = std::move(loaded.values), .unreadable = std::nullopt};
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

SharedDefaults::SharedDefaults(const Folders& folders, std::string_view group, FileReader reader)
    : reader_(std::move(reader)),
      directory_(folders.groupDir(group)),
      file_(directory_ / "defaults.json"),
      lockFile_(directory_ / "defaults.lock") {}

std::optional<nlohmann::json> SharedDefaults::value(std::string_view key) const {
    auto values = this->values();
    const auto it = values.find(std::string(key));
    if (it == values.end()) {
        return std::nullopt;
    }
    return std::move(it->second);
}

nlohmann::json::object_t SharedDefaults::values() const {
    auto snapshot = this->snapshot();
    if (snapshot.unreadable) {
        logError(*snapshot.unreadable + "; reading it as empty");
    }
    return std::move(snapshot.values);
}

SharedDefaults::Snapshot SharedDefaults::snapshot() const {
    return readSnapshot(reader_, file_, lockFile_);
}

bool SharedDefaults::setValue(std::string_view key, nlohmann::json value) {
    return update(key, "store", [&](Json::object_t& values) { values[std::string(key)] = std::move(value); });
}

bool SharedDefaults::removeValue(std::string_view key) {
    return update(key, "remove", [&](Json::object_t& values) { values.erase(std::string(key)); });
}

template <typename Change>
bool SharedDefaults::update(std::string_view key, std::string_view verb, Change&& change) {
    const std::string failed = "cannot " + std::string(verb) + " '" + std::string(key) + "'";
    std::lock_guard guard(mutex_);
    try {
        Folders::ensurePrivateDirectory(directory_);
    } catch (const std::exception& error) {
        logError(failed + ": " + error.what());
        return false;
    }
    const auto lock = lockDefaults(lockFile_);
    if (!lock) {
        return false;
    }
    // The flock ends when `lock` is closed, after the rename.
    Loaded current = load(reader_, file_);
    // A file that cannot be read now may hold every other value of the group: it is left as it is.
    if (current.state == FileState::damaged && current.passing) {
        logError(failed + ": " + unreadableText(file_, current.problem) + "; leaving it as it is");
        return false;
    }
    // A damaged file is never written over: its bytes are kept aside first, and the change starts from the
    // defaults.
    if (current.state == FileState::damaged && !keepAside(file_, current.problem)) {
        logError(failed + " while '" + file_.string() + "' is in the way");
        return false;
    }
    change(current.values);
    return replaceFile(file_, current.values);
}

}  // namespace quarn::platform
