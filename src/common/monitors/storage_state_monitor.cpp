/*
 * Grades a console's storage answer, keeps the set of consoles whose storage is missing, and
 * prepares answer bodies for the log. Grading is stateless; its result reaches the set only
 * through observe(), and the mutex guards each access to that set. The log path is separate: it
 * first masks credential values over the raw bytes, then walks the result one code point at a
 * time, escaping and counting until the limit is reached.
 */
#include "common/monitors/storage_state_monitor.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "platform/foundation/utf8.hpp"

namespace quarn::common {

std::optional<std::string> StorageCheckResult::inconclusiveReason() const {
    if (const auto* inconclusive = std::get_if<Inconclusive>(&value_)) {
        return inconclusive->reason;
    }
    return std::nullopt;
}

StorageCheckResult StorageStateMonitor::classify(const std::optional<SDKHTTPResponse>& response) {
    if (!response) {
        return StorageCheckResult::inconclusive("no response");
    }
    if (!response->success) {
        return StorageCheckResult::inconclusive("HTTP " + std::to_string(response->errorCode));
    }
    // With exceptions turned off, a parse failure gives a discarded value, which is not an object
    // and so falls into the malformed case below.
    const auto body = nlohmann::json::parse(response->data, nullptr, false);
    if (!body.is_object() || !body.contains("pools") || !body["pools"].is_array()) {
        return StorageCheckResult::inconclusive("malformed body");
    }
    bool missing = body["pools"].empty();
    // The loop goes on after a missing pool is found, because a malformed pool further on makes
    // the whole answer inconclusive.
    for (const auto& pool : body["pools"]) {
        if (!pool.is_object() || !pool.contains("status") || !pool["status"].is_string()) {
            return StorageCheckResult::inconclusive("malformed body");
        }
        missing = missing || pool["status"].get<std::string>() == "missing";
    }
    return missing ? StorageCheckResult::missing() : StorageCheckResult::present();
}

bool StorageStateMonitor::isMissing(const std::string& consoleId) const {
    std::lock_guard lock(mutex_);
    return missing_.contains(consoleId);
}

bool StorageStateMonitor::isMissingElsewhere(const std::string& consoleId) const {
    std::lock_guard lock(mutex_);
    return std::any_of(missing_.begin(), missing_.end(), [&](const auto& id) { return id != consoleId; });
}

bool StorageStateMonitor::observe(const std::string& consoleId, const StorageCheckResult& result) {
    std::lock_guard lock(mutex_);
    if (result.isPresent()) {
        missing_.erase(consoleId);
        return false;
    }
    if (result.isMissing()) {
        // The insertion reports whether the id was new, so repeated missing results return true
        // only the first time, until a present result or forget() removes the console.
        return missing_.insert(consoleId).second;
    }
    return false;
}

bool StorageStateMonitor::forget(const std::string& consoleId) {
    std::lock_guard lock(mutex_);
    // Both parts matter: forgetting a console that was not in the set returns false even when the
    // set is empty.
    return missing_.erase(consoleId) > 0 && missing_.empty();
}

namespace {

// Matches by substring and ignores ASCII case, so "accessToken" and "API_KEY" count, and so does a
// harmless "monkey". The cast to unsigned char is needed because tolower is undefined for negative
// values.
bool isCredentialKey(std::string_view key) {
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::string_view kWords[] = {"token", "password", "passwd",  "secret", "credential",
                                                  "auth",  "cookie",   "session", "key"};
    return std::any_of(std::begin(kWords), std::end(kWords),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// The end of the JSON string that starts at `at` (an opening quote): the index after its closing quote, or
// the end of the text when it is not closed.
std::size_t endOfString(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Skips the escaped character, so an escaped quote doesn't end the string. A backslash
            // at the very end moves past the text, and the size is returned.
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// The end of the JSON value that starts at `at`: a string, an object or array (balanced, strings skipped),
// or a bare word up to the next ",", "}", "]" or white space.
std::size_t endOfValue(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return at;
    }
    if (text[at] == '"') {
        return endOfString(text, at);
    }
    if (text[at] == '{' || text[at] == '[') {
        int depth = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                // Steps back by one because the loop's increment then lands just after the string.
                // Brackets inside strings are thereby never counted.
                i = endOfString(text, i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return text.size();
    }
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           std::isspace(static_cast<unsigned char>(text[i])) == 0) {
        ++i;
    }
    return i;
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) {
        ++at;
    }
    return at;
}

// The text with the value of every credential-like member replaced by "***"; it reads the JSON structure
// by its ASCII marks only, so bytes that are not UTF-8 pass through.
std::string maskCredentialValues(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] != '"') {
            out += text[at++];
            continue;
        }
        const auto end = endOfString(text, at);
        const auto token = text.substr(at, end - at);
        out += token;
        at = end;
        const auto colon = skipSpace(text, at);
        // Only a string followed by a colon is a key; string values are copied and scanning goes
        // on behind them.
        if (colon >= text.size() || text[colon] != ':' || token.size() < 2) {
            continue;
        }
        const auto key = token.substr(1, token.back() == '"' ? token.size() - 2 : token.size() - 1);
        if (!isCredentialKey(key)) {
            continue;
        }
        const auto value = skipSpace(text, colon + 1);
        // Copies the colon and the spacing around it, then jumps over the whole value, nested
        // objects included. {"token" : {"a":1},"n":2} becomes {"token" : "***","n":2}.
        out += text.substr(at, value - at);
        out += "\"***\"";
        at = endOfValue(text, value);
    }
    return out;
}

// The printable form of one code point: itself, or an escape for a control character.
std::string printable(std::string_view bytes, char32_t codePoint) {
    switch (codePoint) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            break;
    }
    const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) ||
                         codePoint == 0x2028 || codePoint == 0x2029;
    if (!control) {
        return std::string(bytes);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        escaped += kHex[(codePoint >> shift) & 0xF];
    }
    return escaped;
}

// The number of code points of valid UTF-8 text.
std::size_t characterCount(std::string_view text) {
    // Continuation bytes have the form 10xxxxxx; counting the others counts each sequence once, by
    // its lead byte.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string redactStorageBodyForLog(std::string_view body, std::size_t limit) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    // Masking has to come before the cut, so that the limit applies to the masked text and not to
    // the values it hides.
    const auto masked = maskCredentialValues(body);
    std::string out;
    std::size_t characters = 0;
    std::size_t at = 0;
    while (at < masked.size()) {
        char32_t codePoint = 0;
        const auto length = platform::utf8SequenceAt(masked, at, codePoint);
        const auto unit = length == 0 ? std::string(kReplacement)
                                      : printable(std::string_view(masked).substr(at, length), codePoint);
        const auto unitCharacters = characterCount(unit);
        // A unit is added whole or not at all. With a limit of 5, "abc" followed by the byte 0x01
        // gives "abc…", because the six characters of the escape would make nine.
        if (characters + unitCharacters > limit) {
            return out + "…";
        }
        out += unit;
        characters += unitCharacters;
        // A length of 0 marks an invalid byte; moving on by one guarantees progress and gives each
        // such byte its own replacement character.
        at += length == 0 ? 1 : length;
    }
    return out;
}

}  // namespace quarn::common
