/*
 * Turns a JSON file into a Settings value, falling back to the built-in defaults member by member.
 * loadSettings() starts from a default-constructed result, takes the text from readFile(), parses
 * it and lets applyField() overwrite one member for each key of kFields that the document has. The
 * type of the member chooses the convert() and expectedType() overloads, so another setting of a
 * supported type needs only its member and a row in the table. An unusable file or document ends
 * the load early, while a bad value costs only its own key.
 */
#include "platform/foundation/settings.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

namespace quarn::platform {
namespace {

using Json = nlohmann::json;
using StringList = std::vector<std::string>;
using Member = std::variant<std::string Settings::*, StringList Settings::*, int Settings::*>;

// The range of every number setting: a count or a number of seconds, never zero.
constexpr std::int64_t kLeastNumber = 1;
// Small enough for the cast to int in convert() to lose nothing. expectedType() spells out both
// bounds in its text, so it has to change along with them.
constexpr std::int64_t kMostNumber = 1'000'000;

// Pairs a key with the place its value goes. Each alternative of Member needs its own convert()
// and expectedType() overload, or the visit in applyField() does not compile.
struct Field {
    std::string_view key;
    Member member;
};

// Every key of settings.json and the member it sets.
const std::array kFields{
    Field{"appBundleIdentifier", &Settings::appBundleIdentifier},
    Field{"appDisplayName", &Settings::appDisplayName},
    Field{"extensionBundleIdentifier", &Settings::extensionBundleIdentifier},
    Field{"identityAppBundleIdentifier", &Settings::identityAppBundleIdentifier},
    Field{"extensionAppGroup", &Settings::extensionAppGroup},
    Field{"identityAppGroup", &Settings::identityAppGroup},
    Field{"keychainGroup", &Settings::keychainGroup},
    Field{"fileProviderServiceName", &Settings::fileProviderServiceName},
    Field{"directNameDnsSuffix", &Settings::directNameDnsSuffix},
    Field{"remoteRelayUrl", &Settings::remoteRelayUrl},
    Field{"shareLinkBaseUrl", &Settings::shareLinkBaseUrl},
    Field{"consoleCaFile", &Settings::consoleCaFile},
    Field{"timeServers", &Settings::timeServers},
    Field{"extensionProgram", &Settings::extensionProgram},
    Field{"lanPathMonitorLabel", &Settings::lanPathMonitorLabel},
    Field{"maxConnectionsPerConsole", &Settings::maxConnectionsPerConsole},
    Field{"pooledConnectionIdleSeconds", &Settings::pooledConnectionIdleSeconds},
};

std::string describe(const std::filesystem::path& file) {
    return "settings file '" + file.string() + "'";
}

// Converts a JSON value to the member's type, or nothing when the type is wrong.
std::optional<std::string> convert(const Json& value, std::type_identity<std::string>) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

// One element of another type rejects the whole list: ["a", 1] gives nothing, not ["a"]. An empty
// array is a valid, empty list.
std::optional<StringList> convert(const Json& value, std::type_identity<StringList>) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    StringList list;
    for (const auto& element : value) {
        if (!element.is_string()) {
            return std::nullopt;
        }
        list.push_back(element.get<std::string>());
    }
    return list;
}

std::optional<int> convert(const Json& value, std::type_identity<int>) {
    // True for signed and unsigned integers alike, but not for a number written as 8.0, which the
    // parser stores as floating point.
    if (!value.is_number_integer()) {
        return std::nullopt;
    }
    // Unsigned values are capped one past the limit before the cast to a signed type: 5000000000
    // becomes 1000001 and fails the range check below, while 8 passes unchanged. Negative numbers
    // are stored as signed and fail the lower bound.
    const auto number =
        value.is_number_unsigned()
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMostNumber + 1))
            : value.get<std::int64_t>();
    if (number < kLeastNumber || number > kMostNumber) {
        return std::nullopt;
    }
    return static_cast<int>(number);
}

const char* expectedType(std::type_identity<std::string>) {
    return "a string";
}
const char* expectedType(std::type_identity<StringList>) {
    return "an array of strings";
}
const char* expectedType(std::type_identity<int>) {
    return "a whole number from 1 to 1000000";
}

// Applies one key; a value of the wrong type leaves the default in place and adds a warning.
void applyField(const Field& field, const Json& value, const std::filesystem::path& file,
                SettingsLoad& load) {
    std::visit(
        [&](auto member) {
            using Value = std::remove_cvref_t<decltype(load.settings.*member)>;
            // The empty tag argument selects the overload, because functions cannot be overloaded
            // on their return type alone.
            if (auto converted = convert(value, std::type_identity<Value>{})) {
                load.settings.*member = std::move(*converted);
                return;
            }
            // Names the JSON type found, not the value: 0 for a number setting is reported as
            // "found number" beside the permitted range.
            load.warnings.push_back(describe(file) + ": key '" + std::string(field.key) + "' must be " +
                                    expectedType(std::type_identity<Value>{}) + " (found " +
                                    value.type_name() + ") — using its built-in default");
        },
        field.member);
}

// The text of the file; when there is none, a warning saying why is added to `warnings`.
std::optional<std::string> readFile(const std::filesystem::path& file, std::vector<std::string>& warnings) {
    const auto unusable = [&](const std::string& why) {
        warnings.push_back(describe(file) + " " + why + " — using built-in defaults");
        return std::nullopt;
    };
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    // Tested before `error`, because status() can set the error code for a missing file too, and
    // that case has its own message.
    if (status.type() == std::filesystem::file_type::not_found) {
        return unusable("not found");
    }
    if (error) {
        return unusable("could not be checked (" + error.message() + ")");
    }
    // Opening a folder as a stream may succeed and fail only on reading, so it is caught here,
    // where the warning can say what is wrong.
    if (std::filesystem::is_directory(status)) {
        return unusable("is a folder, not a file");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return unusable("could not be opened");
    }
    std::ostringstream text;
    // An empty file inserts nothing and gives an empty string; loadSettings() then reports it as
    // invalid JSON.
    text << in.rdbuf();
    if (in.bad()) {
        return unusable("could not be read");
    }
    return std::move(text).str();
}

}  // namespace

SettingsLoad loadSettings(const std::filesystem::path& file) {
    SettingsLoad load;
    const auto text = readFile(file, load.warnings);
    if (!text) {
        return load;
    }

    Json document;
    try {
        document = Json::parse(*text);
    } catch (const Json::exception& error) {
        load.warnings.push_back(describe(file) + " is not valid JSON (" + error.what() +
                                ") — using built-in defaults");
        return load;
    }
    // Text such as [] or 42 is valid JSON and parses without an exception, but has no keys to look
    // up.
    if (!document.is_object()) {
        load.warnings.push_back(describe(file) + " must hold a JSON object, found " + document.type_name() +
                                " — using built-in defaults");
        return load;
    }

    // Goes through the table, not the document, so warnings follow the table's order and unknown
    // keys are not looked at.
    for (const Field& field : kFields) {
        // A key set to null counts as found and gets the warning about its type; only an absent
        // key keeps its default silently.
        if (auto found = document.find(std::string(field.key)); found != document.end()) {
            applyField(field, *found, file, load);
        }
    }
    // The consoles' direct names are built as a host label followed by this suffix: without its leading dot
    // the label would run into the domain.
    if (load.settings.directNameDnsSuffix.empty() || load.settings.directNameDnsSuffix.front() != '.') {
        load.warnings.push_back(describe(file) +
                                ": key 'directNameDnsSuffix' must begin with a dot — using its "
                                "built-in default");
        // The member may already hold the file's value, so the default is taken from a fresh
        // Settings. The other settings keep what the file gave them.
        load.settings.directNameDnsSuffix = Settings{}.directNameDnsSuffix;
    }
    return load;
}

}  // namespace quarn::platform
