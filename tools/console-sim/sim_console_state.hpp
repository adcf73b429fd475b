#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_framing.hpp"

namespace quarn::tools {

// An answer scripted for one route: the status and body to give instead of the real answer, for `remaining`
// more requests (none: until cleared).
struct SimFault {
    int status = 500;
    std::string body = "{}";
    std::optional<int> remaining;
    bool truncated = false;  // the answer claims more bytes than it sends, then the connection closes
    SimFraming framing = SimFraming::normal;
};

// One public link held by the stand-in console.
struct SimShareLink {
    std::string id;
    std::string token;
    std::string fileId;
    std::optional<std::string> expiresAt;
    std::int64_t accessLimit = 0;
    bool hasPassword = false;

    nlohmann::json toJson() const;
};

// What the stand-in console is told to be, beyond its files: the admin switch and the other scripted
// answers, its quota, pools, storage and share links. Every scriptable part can be set with one JSON command
// (apply()), the form that the control socket, the command line and the configuration file all use:
//   {"command": "admin", "enabled": false}                 the on-demand-sync switch
//   {"command": "settings", "mode": "normal"|"absent"|"disabled"}   404 / 403 service_disabled
//   {"command": "fileApi", "mode": "normal"|"absent"|"disabled"}    root listing 404 / every file request 403
//   {"command": "notReady", "count": 3}                    the next file requests answer sync_api_not_ready
//   {"command": "fault", "route": "root", "status": 500, "body": "{}", "count": 2}   (no count: until
//   cleared; optional "truncated": true, and "framing": "normal"|"close"|"http10"|"untilClose"|"drop",
//   see SimFraming)
//   {"command": "clearFaults"}
//   {"command": "delay", "route": "content", "milliseconds": 200}   (-1: never answer)
//   {"command": "stallContent", "afterBytes": 65536}      downloads stop after that many bytes (-1: never)
//   {"command": "refuseEvents", "enabled": true}          event channel upgrades answered 503
//   {"command": "relay", "down": true}                     the relay answers every request with a relay fault
//   {"command": "shareLinks", "enabled": false}
//   {"command": "storage", "missing": true}
//   {"command": "quota", "quarn": "Photos", "limit": 1000}
//   {"command": "refuseUploads", "enabled": true}          every upload answered 507 quota_exceeded, without
//                                                          a quarnId (a refusal that no quarn explains)
//   {"command": "pools", "pools": [{"number": 1, "total": 100, "used": 95}]}
//   {"command": "lanCredential", "user": "u", "token": "t"}   the LAN credential accepted from then on
// Route names: session, health, events, rank, root, settings, changes, children, item, thumbnail, create,
// modify, delete, content, upload, quota, pools, storage, share-info, share-list, share-create,
// share-update, share-delete. Thread-safe.
class SimConsoleState {
  public:
    enum class Mode { normal, absent, disabled };

    // Throws std::invalid_argument for an unknown command or a wrong member.
    void apply(const nlohmann::json& command);

    bool adminEnabled() const;
    // The accepted access token when one was set by command.
    std::optional<std::string> token() const;
    // The accepted LAN credential (user, token) when one was set by command.
    std::optional<std::pair<std::string, std::string>> lanCredential() const;
    Mode settingsMode() const;
    Mode fileApiMode() const;
    // Counts one file request against the not-ready count: true when it must be refused.
    bool takeNotReady();
    // The scripted answer of the route, counted as used.
    std::optional<SimFault> takeFault(const std::string& route);
    // Milliseconds to wait before answering the route; negative: never answer.
    std::optional<int> delay(const std::string& route) const;
    std::optional<std::int64_t> stallContentAfter() const;
    bool refuseEvents() const;
    bool relayDown() const;
    bool shareLinksEnabled() const;
    bool storageMissing() const;
    bool refuseUploads() const;
    std::uint64_t quotaLimit(const std::string& quarnName) const;  // 0: none
    nlohmann::json pools() const;

    // Share links.
    std::vector<SimShareLink> linksOf(const std::string& fileId) const;
    std::optional<SimShareLink> link(const std::string& linkId) const;
    // Adds a link to the file unless it already has one (then none): the check and the adding are one
    // locked step, so of two creates at once only one succeeds.
    std::optional<SimShareLink> addLink(const std::string& fileId, const nlohmann::json& params);
    std::optional<SimShareLink> updateLink(const std::string& linkId, const nlohmann::json& params);
    bool removeLink(const std::string& linkId);

  private:
    mutable std::mutex mutex_;
    bool adminEnabled_ = true;
    std::optional<std::string> token_;
    std::optional<std::pair<std::string, std::string>> lanCredential_;
    Mode settingsMode_ = Mode::normal;
    Mode fileApiMode_ = Mode::normal;
    int notReady_ = 0;
    std::map<std::string, SimFault> faults_;
    std::map<std::string, int> delays_;
    std::optional<std::int64_t> stallContentAfter_;
    bool refuseEvents_ = false;
    bool relayDown_ = false;
    bool shareLinksEnabled_ = true;
    bool storageMissing_ = false;
    bool refuseUploads_ = false;
    std::map<std::string, std::uint64_t> quotaLimits_;
    nlohmann::json pools_ = nlohmann::json::array({{{"number", 1}, {"total", 1000}, {"used", 250}}});
    std::map<std::string, SimShareLink> links_;
    std::uint64_t nextLink_ = 1;
};

}  // namespace quarn::tools
