#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "console_sim_server.hpp"
#include "sim_answer.hpp"
#include "sim_request_head.hpp"
#include "sim_routes.hpp"
#include "sim_upload_file.hpp"

namespace quarn::tools {

// What the stand-in console answers: the listeners' rules, the scripted delays and faults, and the routes of
// its protocol over the served tree and the scripted state. Knows nothing of connections: the server reads
// requests and writes the answers. Called from any of the server's threads at once (the tree and the state
// lock themselves), each request's coroutines on an executor that runs one of them at a time (the
// connection's strand), since a waiting change feed is woken by a post to it; the referenced objects
// outlive it.
class SimRequestHandler {
  public:
    SimRequestHandler(const ConsoleSimConfig& config, SimConsoleState& state, SimFileTree& tree,
                      const std::atomic<bool>& stopped);

    // Checks the listener's rules on the header; an answer when the request is refused. `target` loses the
    // relay's prefix.
    std::optional<SimAnswer> authorize(const SimRequestHead& header, bool relay, std::string& target) const;
    // The scripted delay of the route (an answer that never comes, for a negative one), then its scripted
    // fault if one is queued; none when the route answers as usual.
    boost::asio::awaitable<std::optional<SimAnswer>> scripted(const std::string& route);
    // The route's answer. An upload route's body has its file.
    boost::asio::awaitable<SimAnswer> handle(const SimRequestHead& header, const SimRouteMatch& match,
                                             SimRequestBody& body);

  private:
    SimAnswer settings(const std::string& service);
    boost::asio::awaitable<SimAnswer> changes(const std::map<std::string, std::string>& query);
    SimAnswer children(const std::string& id, const std::map<std::string, std::string>& query);
    SimAnswer thumbnail(const std::string& id);
    std::string relativeOf(const std::filesystem::path& path) const;
    SimAnswer createFolder(const std::string& parentId, const std::string& body);
    SimAnswer modify(const std::string& id, const SimRequestHead& header, const std::string& text);
    SimAnswer remove(const std::string& id, const SimRequestHead& header);
    SimAnswer content(const std::string& id, const SimRequestHead& header);
    SimAnswer upload(const std::string& parentId, const SimRequestHead& header,
                     const std::map<std::string, std::string>& query, SimUploadFile& file);
    SimAnswer quota();
    SimAnswer storage();
    SimAnswer shareLinks(const std::string& route, const std::vector<std::string>& parts,
                         const std::string& text);

    const ConsoleSimConfig& config_;
    SimConsoleState& state_;
    SimFileTree& tree_;
    const std::atomic<bool>& stopped_;
};

}  // namespace quarn::tools
