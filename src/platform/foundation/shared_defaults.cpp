#include "platform/foundation/shared_defaults.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/foundation/folders.hpp"
#include "runtime/diagnostics.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr off_t kMaxFileBytes = 4 * 1024 * 1024;

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_;
};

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
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno != ENOENT) {
            loaded.state = FileState::damaged;
            loaded.problem = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        }
        return loaded;
    }
    loaded.state = FileState::damaged;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        loaded.problem = std::strerror(errno);
        return loaded;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        loaded.problem = "it is not a regular file of the current user";
        return loaded;
    }
    if (info.st_size > kMaxFileBytes) {
        loaded.problem = "it is larger than " + std::to_string(kMaxFileBytes) + " bytes";
        return loaded;
    }
    std::string bytes;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof(buffer));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            loaded.problem = std::strerror(errno);
            return loaded;
        }
        if (count == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
        if (bytes.size() > static_cast<std::size_t>(kMaxFileBytes)) {
            loaded.problem = "it is larger than " + std::to_string(kMaxFileBytes) + " bytes";
            return loaded;
        }
    }
    Json parsed = Json::parse(bytes, nullptr, false);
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

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Writes `values` to a temporary file beside `file` and renames it over `file`.
bool replaceFile(const fs::path& file, const Json::object_t& values) {
    const std::string bytes = Json(values).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    Descriptor fd(::mkstemp(pattern.data()));
    if (fd.get() < 0) {
        logError("cannot create a temporary file beside '" + file.string() + "': " + std::strerror(errno));
        return false;
    }
    const bool written = writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    const int writeError = errno;
    if (!fd.close() || !written || ::rename(pattern.c_str(), file.c_str()) != 0) {
        const int error = written ? errno : writeError;
        ::unlink(pattern.c_str());
        logError("cannot write '" + file.string() + "': " + std::strerror(error));
        return false;
    }
    return true;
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
    Descriptor lock(::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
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
