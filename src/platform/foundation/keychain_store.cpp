#include "platform/foundation/keychain_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/foundation/folders.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Far more than any number of credentials; a larger file is refused rather than read into memory.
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
    // Closes now and reports the result (a failed close after writing means the data may be lost).
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_;
};

void validateGroup(std::string_view group) {
    const bool bad = group.empty() || group == "." || group == ".." || group.front() == '.' ||
                     group.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
    if (bad) {
        throw std::invalid_argument("keychain group name is not a single plain file name");
    }
}

[[noreturn]] void failRead(const fs::path& file, const std::string& reason) {
    throw KeychainReadError("keychain file '" + file.string() + "' cannot be read: " + reason);
}

[[noreturn]] void failWrite(const fs::path& file, const std::string& reason) {
    throw KeychainWriteError("keychain file '" + file.string() + "' cannot be written: " + reason);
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

}  // namespace

KeychainStore::KeychainStore(const Folders& folders, std::string_view group)
    : directory_(folders.keychainDir()) {
    validateGroup(group);
    file_ = directory_ / (std::string(group) + ".json");
}

std::optional<nlohmann::json> KeychainStore::read() const {
    // O_NOFOLLOW refuses a symbolic link; O_NONBLOCK keeps a planted FIFO from blocking the open.
    Descriptor fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return std::nullopt;
        }
        failRead(file_, error == ELOOP ? "it is a symbolic link" : std::strerror(error));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        failRead(file_, std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        failRead(file_, "it is not a regular file");
    }
    if (info.st_uid != ::geteuid()) {
        failRead(file_, "it is owned by uid " + std::to_string(info.st_uid) + ", not by the current user");
    }
    if ((info.st_mode & 0022) != 0) {
        failRead(file_, "it is writable by other users");
    }
    if (info.st_size > kMaxFileBytes) {
        failRead(file_, "it is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }

    std::string bytes;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof(buffer));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            failRead(file_, std::strerror(errno));
        }
        if (count == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
        if (bytes.size() > static_cast<std::size_t>(kMaxFileBytes)) {
            failRead(file_, "it is larger than " + std::to_string(kMaxFileBytes) + " bytes");
        }
    }
    // The parser's own message quotes the text around the fault, which may be a secret: give none of it.
    Json items = Json::parse(bytes, nullptr, false);
    if (items.is_discarded()) {
        failRead(file_, "it is not valid JSON");
    }
    return items;
}

void KeychainStore::write(const nlohmann::json& items) const {
    std::string bytes;
    try {
        bytes = items.dump(2);
    } catch (const Json::exception&) {
        failWrite(file_, "the items hold text that is not valid UTF-8");
    }
    bytes += '\n';

    Folders::ensurePrivateDirectory(directory_);
    std::string pattern = (directory_ / ("." + file_.filename().string() + ".tmp-XXXXXX")).string();
    // mkstemp creates the file 0600.
    Descriptor fd(::mkstemp(pattern.data()));
    if (fd.get() < 0) {
        failWrite(file_, std::string("creating a temporary file failed: ") + std::strerror(errno));
    }
    const fs::path temporary = pattern;
    const auto abandon = [&](const std::string& reason) {
        ::unlink(temporary.c_str());
        failWrite(file_, reason);
    };
    if (::fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        const int error = errno;
        abandon(std::strerror(error));
    }
    if (!fd.close()) {
        const int error = errno;
        abandon(std::strerror(error));
    }
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        const int error = errno;
        abandon(std::string("renaming the temporary file failed: ") + std::strerror(error));
    }
    // Make the rename itself durable.
    Descriptor directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) {
        ::fsync(directory.get());
    }
}

}  // namespace quarn::platform
