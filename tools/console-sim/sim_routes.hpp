#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::tools {

// What a request target (below the console, the relay's prefix taken off) and its method name among the
// stand-in console's routes. The route names are the ones SimConsoleState scripts answers by.
struct SimRouteMatch {
    std::string name;        // the route; empty when the path takes other methods or is unknown
    bool pathKnown = false;  // the path is a route's (for this method or others)
    std::string allowed;     // the methods the path takes, as an Allow header lists them ("GET, PATCH")
    std::vector<std::string> parts;  // the path's segments, percent-decoded ("v1", "items", id, ...)
    std::map<std::string, std::string> query;  // names and values, percent-decoded; a repeated name: the last
};

SimRouteMatch matchSimRoute(std::string_view method, std::string_view target);

// How much of a body a route reads: an upload's bytes go to a file; every other route's body is a small JSON
// text (or nothing) held in memory.
enum class SimBodyKind { text, upload };
SimBodyKind simBodyKind(const std::string& route);

// The routes of the file API (those that the file API's scripted modes and not-ready answers touch).
bool isSimFileRoute(const std::string& route);

std::string simPercentDecode(std::string_view text);

// A query parameter that must be a decimal number without sign: none when it is absent; throws
// std::invalid_argument when it is present but not such a number or outside [min, max].
std::optional<std::uint64_t> simNumberParameter(const std::map<std::string, std::string>& query,
                                                const std::string& name, std::uint64_t min,
                                                std::uint64_t max);
// A query parameter that must be "true" or "false": `fallback` when it is absent; throws
// std::invalid_argument for anything else.
bool simFlagParameter(const std::map<std::string, std::string>& query, const std::string& name,
                      bool fallback);

}  // namespace quarn::tools
