/*
 * Turns items into JSON text and back, with the strict checks on the way in. Encoding appends the
 * members straight to one string in a fixed order. Decoding parses the whole document, checks the
 * version and the list, then reads the entries in order and throws at the first it cannot accept,
 * so a caller gets a complete table or none. No state is kept between calls; a member added to one
 * direction has to be added to the other under the same key.
 */
#include "platform/fileprovider/file_provider_item.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/foundation/json_integer.hpp"

namespace quarn::platform {
namespace {

using Json = nlohmann::json;

// Written by encodeItemTable and demanded by decodeItemTable, so raising it makes tables already
// stored with the old number unreadable.
constexpr int kItemTableVersion = 1;

// The index counts from 0 in the "items" list: index 2 is the third entry.
std::string itemError(std::size_t index, const std::string& problem) {
    return "item " + std::to_string(index) + " " + problem;
}

// For members an item cannot do without: absent, null and wrongly typed are one error. The message
// names the key and the position but not the value found.
std::string textMember(const Json& entry, const char* key, std::size_t index) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) {
        throw ItemTableFormatError(itemError(index, std::string("has no text \"") + key + "\""));
    }
    return it->get<std::string>();
}

// An absent member reads as 0, but one that is present with another type, null included, is
// refused. A JSON integer passes too: 12 becomes 12.0.
double numberMember(const Json& entry, const char* key, std::size_t index) {
    const auto it = entry.find(key);
    if (it == entry.end()) {
        return 0;
    }
    if (!it->is_number()) {
        throw ItemTableFormatError(itemError(index, std::string("has a \"") + key + "\" that is no number"));
    }
    return it->get<double>();
}

template <class T>
T integerMember(const Json& entry, const char* key, std::size_t index) {
    const auto it = entry.find(key);
    if (it == entry.end()) {
        return T{};
    }
    // An empty answer becomes a format error, so a bad size or time is not mistaken for the 0 of
    // an absent member.
    const auto value = jsonInteger<T>(*it);
    if (!value) {
        throw ItemTableFormatError(
            itemError(index, std::string("has a \"") + key + "\" that is no integer in range"));
    }
    return *value;
}

bool flagMember(const Json& entry, const char* key, std::size_t index) {
    const auto it = entry.find(key);
    if (it == entry.end()) {
        return false;
    }
    if (!it->is_boolean()) {
        throw ItemTableFormatError(itemError(index, std::string("has a \"") + key + "\" that is no flag"));
    }
    return it->get<bool>();
}

// Identifier, parent and name are required; the other members fall back to their defaults when
// absent. The checks on the values themselves come last, once the types are known to be right.
FileProviderItem decodeItem(const Json& entry, std::size_t index) {
    if (!entry.is_object()) {
        throw ItemTableFormatError(itemError(index, "is not an object"));
    }
    FileProviderItem item;
    item.itemIdentifier = textMember(entry, "identifier", index);
    item.parentItemIdentifier = textMember(entry, "parent", index);
    item.filename = textMember(entry, "name", index);
    // Null counts as absent here, because encodeItemTable writes null for an item without a
    // content type.
    if (const auto type = entry.find("contentType"); type != entry.end() && !type->is_null()) {
        if (!type->is_string()) {
            throw ItemTableFormatError(itemError(index, "has a content type that is no text"));
        }
        item.contentType = type->get<std::string>();
    }
    item.isFolder = flagMember(entry, "folder", index);
    item.lastUsedDate = numberMember(entry, "lastUsed", index);
    item.materialized = flagMember(entry, "materialized", index);
    item.pending = flagMember(entry, "pending", index);
    item.syncedSize = integerMember<std::uint64_t>(entry, "syncedSize", index);
    item.syncedModificationNanoseconds = integerMember<std::int64_t>(entry, "syncedMtimeNs", index);
    // textMember lets "" through, so emptiness has to be tested separately.
    if (item.itemIdentifier.empty() || item.parentItemIdentifier.empty()) {
        throw ItemTableFormatError(itemError(index, "has an empty identifier"));
    }
    if (!isSafeItemName(item.filename)) {
        throw ItemTableFormatError(itemError(index, "has a name that is not one path component"));
    }
    return item;
}

}  // namespace

// A '/' would split the name into two components, ".." would climb out of the folder, and a NUL
// would cut the path short in a system call. Only whole names are compared with the dots: "..a" is
// accepted.
bool isSafeItemName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

namespace {

// Appends `text` as a JSON string, as nlohmann::json::dump() writes it: printable ASCII other than '"' and
// '\\' as it is, anything else (escapes, UTF-8, and the error for bytes that are not UTF-8) through the
// library itself.
void appendJsonText(std::string& out, const std::string& text) {
    // The cast makes the range test independent of whether char is signed. Empty text counts as
    // plain and is written as two quotes.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
        out += Json(text).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void appendJsonFlag(std::string& out, bool flag) {
    out += flag ? "true" : "false";
}

}  // namespace

// The bytes are those of dump() of the document {"items": [{...}], "version": 1} (members in name order,
// no spaces), written item by item without building the document: a table of thousands of items is
// written on every batch of evictions.
std::string encodeItemTable(const std::vector<FileProviderItem>& items) {
    std::string out;
    // Room for about 256 bytes an item, so 10 items reserve 2624 bytes; a longer table still fits,
    // at the cost of reallocation.
    out.reserve(64 + items.size() * 256);
    out += "{\"items\":[";
    bool first = true;
    for (const auto& item : items) {
        out += first ? "{" : ",{";
        first = false;
        // The keys from here on must stay in alphabetical order, or the bytes no longer match
        // those of dump(); a new member goes in at its sorted place.
        out += "\"contentType\":";
        if (item.contentType) {
            appendJsonText(out, *item.contentType);
        } else {
            out += "null";
        }
        out += ",\"folder\":";
        appendJsonFlag(out, item.isFolder);
        out += ",\"identifier\":";
        appendJsonText(out, item.itemIdentifier);
        out += ",\"lastUsed\":";
        // The library writes enough digits to read the same double back, where std::to_string
        // would stop at six decimals.
        out += Json(item.lastUsedDate).dump();
        out += ",\"materialized\":";
        appendJsonFlag(out, item.materialized);
        out += ",\"name\":";
        appendJsonText(out, item.filename);
        out += ",\"parent\":";
        appendJsonText(out, item.parentItemIdentifier);
        out += ",\"pending\":";
        appendJsonFlag(out, item.pending);
        out += ",\"syncedMtimeNs\":";
        out += std::to_string(item.syncedModificationNanoseconds);
        out += ",\"syncedSize\":";
        out += std::to_string(item.syncedSize);
        out += '}';
    }
    // The newline comes on top of the document's own bytes; the parser skips it as white space.
    out += "],\"version\":" + std::to_string(kItemTableVersion) + "}\n";
    return out;
}

std::vector<FileProviderItem> decodeItemTable(std::string_view bytes) {
    // With exceptions turned off, malformed text gives a discarded value, so callers see
    // ItemTableFormatError instead of the library's parse error.
    const Json parsed = Json::parse(bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        throw ItemTableFormatError("it is not a JSON object");
    }
    const auto version = parsed.find("version");
    // The type test comes first so that 1.0, which compares equal to 1, is refused.
    if (version == parsed.end() || !version->is_number_integer() || *version != kItemTableVersion) {
        throw ItemTableFormatError("it is not version " + std::to_string(kItemTableVersion));
    }
    const auto list = parsed.find("items");
    if (list == parsed.end() || !list->is_array()) {
        throw ItemTableFormatError("it has no \"items\" list");
    }
    std::vector<FileProviderItem> items;
    items.reserve(list->size());
    std::set<std::string> identifiers;
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto item = decodeItem((*list)[i], i);
        // The set keeps its own copy of the identifier, which leaves the item free to be moved
        // into the list afterwards.
        if (!identifiers.insert(item.itemIdentifier).second) {
            throw ItemTableFormatError(itemError(i, "repeats an identifier"));
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace quarn::platform
