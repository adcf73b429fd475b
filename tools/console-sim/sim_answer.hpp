#pragma once

#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_framing.hpp"

namespace quarn::tools {

// An answer of the stand-in console: a JSON (or other) body, or bytes streamed from `file`.
struct SimAnswer {
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::filesystem::path> file;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;
    bool hang = false;                        // never answer
    bool truncated = false;                   // claim more than is sent, then close
    SimFraming framing = SimFraming::normal;  // of an answer held in memory (a scripted fault's)
};

SimAnswer simJsonAnswer(boost::beast::http::status status, const nlohmann::json& body);
// {"error": name}
SimAnswer simErrorAnswer(boost::beast::http::status status, const std::string& name);
// 422 {"error": "bad_parameter", "parameter": name}
SimAnswer simBadParameter(const std::string& name);
// The relay's own refusal: {"error": "relay_<reason>"} with the X-Quarn-Relay-Fault header.
SimAnswer simRelayFault(boost::beast::http::status status, const std::string& reason);
// 405 with the Allow header.
SimAnswer simMethodNotAllowed(const std::string& allowed);
// 413 {"error": "body_too_large"}
SimAnswer simBodyTooLarge();

}  // namespace quarn::tools
