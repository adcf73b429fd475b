/*
 * Converts the domain list to and from JSON and guards the one file that holds it. Loading reads
 * the bytes and decodes them as a whole: a single bad entry rejects the entire file. A rejected
 * file is moved aside and the registry starts empty; if it cannot be moved or read, blocked_ is
 * set and later saves throw. Load must therefore run before the first save.
 */
#include "platform/fileprovider/domain_registry_file.hpp"

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "platform/fileprovider/domain_folder_names.hpp"
#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/foundation/file_set_aside.hpp"
#include "platform/foundation/folders.hpp"
#include "platform/foundation/private_file.hpp"
#include "platform/foundation/utf8.hpp"
#include "runtime/diagnostics.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kFormatVersion = 1;
constexpr std::size_t kRegistryMaxFileBytes = 4 * 1024 * 1024;

void logError(const std::string& text) {
    runtime::diagnostic(runtime::DiagnosticLevel::error, "File Provider registry: " + text);
}

// The reference points into `entry`, so it lasts only as long as the parsed JSON; decodeEntry
// copies it at once. Entry numbers in messages count from 0.
const std::string& stringMember(const Json& entry, const char* key, std::size_t index) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) {
        throw RegistryFormatError("entry " + std::to_string(index) + " has no text \"" + key + "\"");
    }
    return it->get_ref<const std::string&>();
}

RegisteredDomain decodeEntry(const Json& entry, std::size_t index) {
    if (!entry.is_object()) {
        throw RegistryFormatError("entry " + std::to_string(index) + " is not an object");
    }
    RegisteredDomain decoded{
        {stringMember(entry, "identifier", index), stringMember(entry, "displayName", index)},
        stringMember(entry, "folderName", index)};
    if (!isStorableIdentifier(decoded.domain.identifier)) {
        throw RegistryFormatError("entry " + std::to_string(index) + " has an invalid identifier");
    }
    if (!isStorableDisplayName(decoded.domain.displayName)) {
        throw RegistryFormatError("entry " + std::to_string(index) + " has an invalid display name");
    }
    // The name later becomes a path component under the domains folder, so it is checked before
    // any entry reaches the registry.
    if (!isSafeFolderName(decoded.folderName)) {
        throw RegistryFormatError("entry " + std::to_string(index) + " has an unsafe folder name");
    }
    return decoded;
}

}  // namespace

bool isStorableIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > kMaxIdentifierBytes || !isValidUtf8(identifier)) {
        return false;
    }
    for (const char c : identifier) {
        // char may be signed: the first byte of "é", 0xC3, would then be -61 and fail the test
        // against 0x20. As unsigned it is 195 and passes.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

// The limit counts bytes, not characters, and an empty name is accepted, unlike an empty
// identifier.
bool isStorableDisplayName(std::string_view displayName) {
    return displayName.size() <= kMaxDisplayNameBytes && isValidUtf8(displayName);
}

// dump throws on text that is not valid UTF-8, which is why identifiers and display names are
// checked before they get here.
std::string encodeRegistry(const std::vector<RegisteredDomain>& domains) {
    Json entries = Json::array();
    for (const auto& entry : domains) {
        entries.push_back(Json{{"identifier", entry.domain.identifier},
                               {"displayName", entry.domain.displayName},
                               {"folderName", entry.folderName}});
    }
    return Json{{"version", kFormatVersion}, {"domains", std::move(entries)}}.dump(2) + "\n";
}

std::vector<RegisteredDomain> decodeRegistry(std::string_view bytes) {
    // The last argument turns parse exceptions off; bad input comes back as a discarded value
    // instead.
    const Json parsed = Json::parse(bytes, nullptr, false);
    if (parsed.is_discarded()) {
        throw RegistryFormatError("it is not valid JSON");
    }
    if (!parsed.is_object()) {
        throw RegistryFormatError("it is not a JSON object");
    }
    const auto version = parsed.find("version");
    // The type is tested first because the library treats 1.0 and 1 as equal; a version of 1.0 is
    // refused.
    if (version == parsed.end() || !version->is_number_integer() || *version != kFormatVersion) {
        throw RegistryFormatError("it is not version " + std::to_string(kFormatVersion));
    }
    const auto list = parsed.find("domains");
    if (list == parsed.end() || !list->is_array()) {
        throw RegistryFormatError("it has no \"domains\" list");
    }
    std::vector<RegisteredDomain> domains;
    std::set<std::string> identifiers;
    std::set<std::string> folderNames;
    for (std::size_t i = 0; i < list->size(); ++i) {
        RegisteredDomain entry = decodeEntry((*list)[i], i);
        // Lookups stop at the first match, so a second entry with the same identifier could never
        // be reached.
        if (!identifiers.insert(entry.domain.identifier).second) {
            throw RegistryFormatError("entry " + std::to_string(i) + " repeats an identifier");
        }
        // Two domains sharing a folder would lose it together when either one is removed.
        if (!folderNames.insert(entry.folderName).second) {
            throw RegistryFormatError("entry " + std::to_string(i) + " repeats a folder name");
        }
        domains.push_back(std::move(entry));
    }
    return domains;
}

DomainRegistryFile::DomainRegistryFile(fs::path file) : file_(std::move(file)) {}

std::vector<RegisteredDomain> DomainRegistryFile::load() {
    std::optional<std::string> bytes;
    try {
        bytes = readPrivateFile(file_, {.maxBytes = kRegistryMaxFileBytes, .refuseWritableByOthers = true});
    } catch (const PrivateFileError& error) {
        if (error.reason() == PrivateFileError::Reason::systemError) {
            // The file may well be sound (the system was out of descriptors, say): leave it alone.
            logError("'" + file_.string() + "' cannot be read (" + error.what() +
                     "); starting with no domains and leaving the file as it is");
            // Keeps save from replacing contents that were never read.
            blocked_ = true;
        } else {
            keepAside(error.what());
        }
        return {};
    }
    // No file yet, as on a first start: blocked_ stays false, so the first save creates it.
    if (!bytes) {
        return {};
    }
    try {
        return decodeRegistry(*bytes);
    } catch (const RegistryFormatError& error) {
        keepAside(error.what());
        return {};
    }
}

// After a successful move the path is free and saving works again; only a failed move blocks it.
void DomainRegistryFile::keepAside(const std::string& problem) {
    try {
        const auto copy = keepDamagedFileAside(file_);
        logError("'" + file_.string() + "' is damaged (" + problem + "); kept aside as " + copy.describe() +
                 ", starting with no domains");
    } catch (const SetAsideError& error) {
        logError("'" + file_.string() + "' is damaged (" + problem + ") and cannot be kept aside (" +
                 error.what() + "); starting with no domains and leaving the file as it is");
        blocked_ = true;
    }
}

void DomainRegistryFile::save(const std::vector<RegisteredDomain>& domains) {
    if (blocked_) {
        throw makeCocoaError(CocoaErrorCode::fileWriteUnknown,
                             "The damaged registry file '" + file_.string() + "' is still in the way.");
    }
    // Folder errors are turned into the type that the registry's add and remove catch to undo
    // their folder changes.
    try {
        Folders::ensurePrivateDirectory(file_.parent_path());
    } catch (const FolderError& error) {
        throw makeCocoaError(CocoaErrorCode::fileWriteUnknown, error.what());
    }
    // A value here means failure and carries the errno; the whole list is written each time.
    if (const auto failure = replaceFileAtomically(file_, encodeRegistry(domains), 0600)) {
        throw makeCocoaError(CocoaErrorCode::fileWriteUnknown,
                             "Cannot write '" + file_.string() + "': " + std::strerror(failure->errorNumber));
    }
}

}  // namespace quarn::platform
