/*
 * Builds answers in layers: one function serialises JSON into a body, a second wraps an error name
 * for it, and the rest add headers, fields or fixed statuses.
 */
#include "sim_answer.hpp"

namespace quarn::tools {

namespace http = boost::beast::http;

SimAnswer simJsonAnswer(http::status status, const nlohmann::json& body) {
    SimAnswer answer;
    answer.status = status;
    // dump() throws if a string in body is not valid UTF-8.
    answer.body = body.dump();
    return answer;
}

SimAnswer simErrorAnswer(http::status status, const std::string& name) {
    return simJsonAnswer(status, {{"error", name}});
}

SimAnswer simBadParameter(const std::string& name) {
    return simJsonAnswer(http::status::unprocessable_entity,
                         {{"error", "bad_parameter"}, {"parameter", name}});
}

SimAnswer simRelayFault(http::status status, const std::string& reason) {
    // The prefix goes only into the body: reason "timeout" gives the error "relay_timeout" but the
    // header value "timeout".
    auto answer = simErrorAnswer(status, "relay_" + reason);
    answer.headers.emplace_back("X-Quarn-Relay-Fault", reason);
    return answer;
}

SimAnswer simMethodNotAllowed(const std::string& allowed) {
    auto answer = simErrorAnswer(http::status::method_not_allowed, "method_not_allowed");
    answer.headers.emplace_back("Allow", allowed);
    return answer;
}

SimAnswer simBodyTooLarge() {
    return simErrorAnswer(http::status::payload_too_large, "body_too_large");
}

}  // namespace quarn::tools
