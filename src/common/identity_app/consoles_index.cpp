/*
 * Keeps the list of consoles as one JSON file in the app group's folder. The constructor works out
 * the file's path once, and an empty path marks the index as unusable, which write() and read()
 * each test first. write() builds the whole text in memory, makes sure the folder exists, opens
 * it, and replaces the file by name within that open folder. read() is lenient: a file that is not
 * an index gives an empty list, and an unusable entry is dropped without losing the others.
 */
#include "common/identity_app/consoles_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/private_file.hpp"

namespace quarn::common {
namespace {

using Json = nlohmann::json;

constexpr int kFormatVersion = 1;

std::string errnoText(int error) {
    return std::strerror(error);
}

// Collects chunks until read returns 0, as one call may return less than the whole file. A call
// interrupted by a signal is repeated; after another error the part already read is thrown away,
// so the caller gets the full text or nothing.
std::optional<std::string> readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// An optional that holds an empty string is still written; only an absent one loses its key. The
// table holds pointers, so the strings are not copied until they enter the object.
Json toJson(const ConsolesIndex::Entry& entry) {
    Json object{{"domainId", entry.domainId}, {"consoleId", entry.consoleId}};
    const std::pair<const char*, const std::optional<std::string>*> optionals[] = {
        {"consoleName", &entry.consoleName},
        {"userId", &entry.userId},
        {"siteId", &entry.siteId},
        {"siteName", &entry.siteName},
    };
    for (const auto& [key, value] : optionals) {
        if (*value) {
            object[key] = **value;
        }
    }
    return object;
}

// A missing key and a value of another type, null included, give the same result. An optional
// field with a bad value is therefore read as absent and does not cost the whole entry.
std::optional<std::string> textField(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// Both identifiers must be texts and not empty, or the entry is refused.
std::optional<ConsolesIndex::Entry> fromJson(const Json& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto domainId = textField(object, "domainId");
    auto consoleId = textField(object, "consoleId");
    if (!domainId || !consoleId || domainId->empty() || consoleId->empty()) {
        return std::nullopt;
    }
    return ConsolesIndex::makeEntry(std::move(*domainId), std::move(*consoleId),
                                    textField(object, "consoleName"), textField(object, "userId"),
                                    textField(object, "siteId"), textField(object, "siteName"));
}

void logFailure(std::string_view problem) {
    QuarnLog::error(LogTag::mainApp, LogText::join("Consoles index write failed: ", problem));
}

}  // namespace

ConsolesIndex::ConsolesIndex(const platform::Environment& environment)
    : folders_(environment.folders), group_(environment.settings.extensionAppGroup) {
    // An exception from groupDir leaves file_ empty, so construction still succeeds and the object
    // can be used: write() then returns false and read() returns no entries.
    try {
        file_ = folders_.groupDir(group_) / fileName;
    } catch (const std::exception& error) {
        QuarnLog::error(LogTag::mainApp,
                        LogText::join("Consoles index unavailable: ", std::string_view(error.what())));
    }
}

// The parameters follow the order of Entry's fields. Several neighbours share a type, so the
// compiler will not notice two that are swapped.
ConsolesIndex::Entry ConsolesIndex::makeEntry(std::string domainId, std::string consoleId,
                                              std::optional<std::string> consoleName,
                                              std::optional<std::string> userId,
                                              std::optional<std::string> siteId,
                                              std::optional<std::string> siteName) {
    return Entry{std::move(domainId), std::move(consoleId), std::move(consoleName),
                 std::move(userId),   std::move(siteId),    std::move(siteName)};
}

bool ConsolesIndex::write(const std::vector<Entry>& entries) const {
    if (file_.empty()) {
        logFailure("no group folder");
        return false;
    }
    std::string text;
    // Everything in this block happens before the index is touched, so an exception here leaves
    // the old file in place.
    try {
        // An explicit array, because a default Json is null: with no entries it would be written
        // as null, which read() rejects, instead of [].
        Json consoles = Json::array();
        for (const auto& entry : entries) {
            consoles.push_back(toJson(entry));
        }
        // Invalid UTF-8 in a name is replaced rather than refused.
        text = Json{{"version", kFormatVersion}, {"consoles", std::move(consoles)}}.dump(
            2, ' ', false, Json::error_handler_t::replace);
        text += '\n';
        folders_.ensureGroupDir(group_);
    } catch (const std::exception& error) {
        logFailure(error.what());
        return false;
    }

    // O_NOFOLLOW refuses a group folder that is itself a symbolic link. The replacement below
    // names the file relative to this descriptor.
    const platform::FileDescriptor folder(
        ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        logFailure(LogText::join("cannot open the group folder: ", errnoText(errno)));
        return false;
    }
    // rename replaces whatever has the index's name, a symbolic link included, and never writes through it.
    if (const auto failure =
            platform::replaceFileAtomically(folder.get(), std::string(fileName), text, 0600)) {
        // The error number comes with the failure instead of from errno, which later calls may
        // have changed.
        const std::string reason = errnoText(failure->errorNumber);
        switch (failure->step) {
            case platform::ReplaceFailure::Step::createTemporary:
                logFailure(LogText::join("cannot create the temporary file: ", reason));
                break;
            case platform::ReplaceFailure::Step::write:
                logFailure(LogText::join("cannot write the temporary file: ", reason));
                break;
            case platform::ReplaceFailure::Step::rename:
                logFailure(LogText::join("cannot replace the index: ", reason));
                break;
        }
        return false;
    }
    QuarnLog::debug(LogTag::mainApp,
                    LogText::join("Consoles index written: ", entries.size(), " console(s)"));
    return true;
}

std::vector<ConsolesIndex::Entry> ConsolesIndex::read() const {
    std::vector<Entry> entries;
    if (file_.empty()) {
        return entries;
    }
    const platform::FileDescriptor in(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) {
        // A missing file is the normal state before the first write, so it is not logged.
        if (errno != ENOENT) {
            QuarnLog::warn(LogTag::mainApp, LogText::join("Consoles index unreadable: ", errnoText(errno)));
        }
        return entries;
    }
    const auto text = readAll(in.get());
    // Starts as discarded, which is also what parse returns for bad JSON when exceptions are
    // turned off. A failed read and a failed parse thus end in the same warning below.
    Json document = Json::value_t::discarded;
    if (text) {
        document = Json::parse(*text, nullptr, false);
    }
    // The order counts: is_object comes first, and contains guards at(), which throws for a
    // missing key.
    if (!document.is_object() || !document.contains("consoles") || !document.at("consoles").is_array()) {
        QuarnLog::warn(LogTag::mainApp, "Consoles index unreadable: not an index file");
        return entries;
    }
    const Json& consoles = document.at("consoles");
    // Entries keep the order of the file. One that fromJson refuses is skipped without a log line.
    for (const auto& object : consoles) {
        if (auto entry = fromJson(object)) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

}  // namespace quarn::common
