/*
 * Keeps one keychain group's items as a JSON file. The constructor fixes the path from the group
 * name, and read() and write() then work on that path with no cached contents. Both turn
 * lower-level file failures into the store's own exceptions through failRead() and failWrite(),
 * which name the file and the reason.
 */
#include "platform/foundation/keychain_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/foundation/folders.hpp"
#include "platform/foundation/private_file.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Far more than any number of credentials; a larger file is refused rather than read into memory.
constexpr std::size_t kMaxKeychainFileBytes = 4 * 1024 * 1024;

void validateGroup(std::string_view group) {
    // The explicit length 2 keeps the NUL in the search set. A leading dot is refused too: ".work"
    // fails, while "team.work" passes and becomes team.work.json.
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

}  // namespace

KeychainStore::KeychainStore(const Folders& folders, std::string_view group)
    : directory_(folders.keychainDir()) {
    validateGroup(group);
    file_ = directory_ / (std::string(group) + ".json");
}

std::optional<nlohmann::json> KeychainStore::read() const {
    std::optional<std::string> bytes;
    try {
        bytes = readPrivateFile(file_, {.maxBytes = kMaxKeychainFileBytes});
    } catch (const PrivateFileError& error) {
        failRead(file_, error.what());
    }
    if (!bytes) {
        return std::nullopt;
    }
    // The parser's own message quotes the text around the fault, which may be a secret: give none of it.
    Json items = Json::parse(*bytes, nullptr, false);
    // With exceptions off, a parse failure comes back as a discarded value. A zero-byte file ends
    // here too, so it throws instead of reading as no items.
    if (items.is_discarded()) {
        failRead(file_, "it is not valid JSON");
    }
    return items;
}

void KeychainStore::write(const nlohmann::json& items) const {
    std::string bytes;
    try {
        // Serialise before touching the disk: dump() throws on invalid UTF-8, and the old file
        // then stays as it was.
        bytes = items.dump(2);
    } catch (const Json::exception&) {
        failWrite(file_, "the items hold text that is not valid UTF-8");
    }
    bytes += '\n';

    Folders::ensurePrivateDirectory(directory_);
    if (const auto failure = replaceFileAtomically(file_, bytes, 0600)) {
        const std::string reason = std::strerror(failure->errorNumber);
        // Every case throws through failWrite(), so none falls into the next.
        switch (failure->step) {
            case ReplaceFailure::Step::createTemporary:
                failWrite(file_, "creating a temporary file failed: " + reason);
            case ReplaceFailure::Step::write:
                failWrite(file_, reason);
            case ReplaceFailure::Step::rename:
                failWrite(file_, "renaming the temporary file failed: " + reason);
        }
    }
    // Make the rename itself durable.
    const FileDescriptor directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is already in place here, so a failed open or sync is not reported.
    if (directory) {
        ::fsync(directory.get());
    }
}

}  // namespace quarn::platform
