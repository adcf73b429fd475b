/*
 * Turns a request's method and target into one of the simulator's route names and reads typed
 * values out of the query. matchSimRoute cuts the target at the question mark, splits path and
 * query into decoded pieces and looks the segments up in one static table. simBodyKind and
 * isSimFileRoute test the resulting names against literals of their own, so a renamed route has to
 * change there as well. No function keeps state between calls beyond that constant table, and a
 * bad query value surfaces as std::invalid_argument.
 */
#include "sim_routes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>

namespace quarn::tools {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Splitting comes before decoding, so an encoded slash stays inside its segment: "/v1/items/a%2Fb"
// gives "v1", "items", "a/b". Empty pieces are dropped, which makes leading, doubled and trailing
// slashes meaningless.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty()) {
            parts.push_back(simPercentDecode(part));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

// Pairs are cut at '&' and at their first '=' before decoding, so "a=b=c" gives a the value "b=c".
// A piece without '=' is skipped as if absent, while "a=" stores an empty value. A '+' stays a
// plus sign.
std::map<std::string, std::string> parseQuery(std::string_view query) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < query.size()) {
        const auto amp = query.find('&', start);
        const auto pair =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos) {
            values[simPercentDecode(pair.substr(0, equals))] = simPercentDecode(pair.substr(equals + 1));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return values;
}

// One path of the protocol: its segments ("*" stands for one id or name) and its route by method.
struct PathRoutes {
    std::vector<std::string_view> pattern;
    std::vector<std::pair<std::string_view, std::string_view>> methods;  // method, route
};

// Built once, on the first call, and the views in it point at string literals, which outlive it.
// No two rows match the same path; a new row must keep that, because the lookup stops at the first
// match.
const std::vector<PathRoutes>& paths() {
    static const std::vector<PathRoutes> table{
        {{"health"}, {{"GET", "health"}}},
        {{"session"}, {{"POST", "session"}}},
        {{"events"}, {{"GET", "events"}}},
        {{"sync", "rank"}, {{"GET", "rank"}}},
        {{"root", "children"}, {{"GET", "root"}}},
        {{"services", "*", "settings"}, {{"GET", "settings"}}},
        {{"changes"}, {{"GET", "changes"}}},
        {{"items", "*"}, {{"GET", "item"}, {"PATCH", "modify"}, {"DELETE", "delete"}}},
        {{"items", "*", "children"}, {{"GET", "children"}, {"POST", "create"}}},
        {{"items", "*", "thumbnail"}, {{"GET", "thumbnail"}}},
        {{"items", "*", "content"}, {{"GET", "content"}, {"PUT", "upload"}}},
        {{"items", "*", "share-links"}, {{"GET", "share-list"}, {"POST", "share-create"}}},
        {{"quota"}, {{"GET", "quota"}}},
        {{"storage"}, {{"GET", "storage"}}},
        {{"storage", "pools"}, {{"GET", "pools"}}},
        {{"share-links"}, {{"GET", "share-info"}}},
        {{"share-links", "*"}, {{"PATCH", "share-update"}, {"DELETE", "share-delete"}}},
    };
    return table;
}

// The patterns leave out the leading "v1", hence the extra one: "/v1/items/7" has three parts for
// a pattern of two, and pattern[1] is compared with parts[2]. The size test comes first so that
// parts[0] is not read on an empty path.
bool matches(const std::vector<std::string_view>& pattern, const std::vector<std::string>& parts) {
    if (parts.size() != pattern.size() + 1 || parts[0] != "v1") {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != "*" && pattern[i] != parts[i + 1]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string simPercentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%2F" becomes 2 * 16 + 15 = 47, a slash, while
        // "%4" at the end and "%zz" are copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

SimRouteMatch matchSimRoute(std::string_view method, std::string_view target) {
    SimRouteMatch match;
    const auto question = target.find('?');
    match.parts = splitPath(target.substr(0, question));
    if (question != std::string_view::npos) {
        match.query = parseQuery(target.substr(question + 1));
    }
    for (const auto& path : paths()) {
        if (!matches(path.pattern, match.parts)) {
            continue;
        }
        match.pathKnown = true;
        // The loop runs on after a hit so that `allowed` lists all the path's methods. POST on
        // "/v1/items/7" leaves the name empty but sets pathKnown and "GET, PATCH, DELETE", which
        // tells a wrong method from an unknown path.
        for (const auto& [verb, route] : path.methods) {
            match.allowed += (match.allowed.empty() ? "" : ", ") + std::string(verb);
            if (verb == method) {
                match.name = route;
            }
        }
        break;
    }
    return match;
}

SimBodyKind simBodyKind(const std::string& route) {
    return route == "upload" ? SimBodyKind::upload : SimBodyKind::text;
}

// Health, session, events, settings, quota, storage and sharing routes fall outside the list, as
// does the empty name of an unmatched request.
bool isSimFileRoute(const std::string& route) {
    static constexpr std::array<std::string_view, 11> kRoutes{"rank",   "root",      "changes", "children",
                                                              "item",   "thumbnail", "create",  "modify",
                                                              "delete", "content",   "upload"};
    return std::find(kRoutes.begin(), kRoutes.end(), route) != kRoutes.end();
}

std::optional<std::uint64_t> simNumberParameter(const std::map<std::string, std::string>& query,
                                                const std::string& name, std::uint64_t min,
                                                std::uint64_t max) {
    const auto found = query.find(name);
    if (found == query.end()) {
        return std::nullopt;
    }
    const auto& text = found->second;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end test is what rejects
    // "12x"; a value beyond 64 bits sets the error instead of wrapping.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
        value > max) {
        // The message is the bare parameter name, so a catcher can tell which one was bad.
        throw std::invalid_argument(name);
    }
    return value;
}

// The comparison is exact: "True", "1" and an empty value all throw.
bool simFlagParameter(const std::map<std::string, std::string>& query, const std::string& name,
                      bool fallback) {
    const auto found = query.find(name);
    if (found == query.end()) {
        return fallback;
    }
    if (found->second == "true") {
        return true;
    }
    if (found->second == "false") {
        return false;
    }
    throw std::invalid_argument(name);
}

}  // namespace quarn::tools
