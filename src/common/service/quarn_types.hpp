#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::common {

// A console's LAN credential: the LAN user and its token. Never logged.
struct LANUserToken {
    std::string user;
    std::string token;

    bool operator==(const LANUserToken&) const = default;
};

// How the application reaches consoles, as posted to the identity app. The first case is "no connection";
// the application's own in-process client is the third.
enum class QuarnConnectionType : std::uint8_t { none, helperService, inProcess };

// The three ways of changing an item (QuarnService::modifyItem).
enum class QuarnFileOperation : std::int32_t { rename = 0, move = 1, renameAndMove = 2 };

// Errors thrown by the console client. The first case means the console's sync API is not ready yet;
// `timeout` that the console did not answer within the request's time limit; `unauthorized` that the console
// refused the access token; `invalidResponse` an answer that is malformed, too large or of the wrong length.
// New cases are added at the end: the numbers travel to the extension.
enum class SDKErrorCode {
    notReady,
    notConnected,
    invalidArgument,
    transport,
    cancelled,
    internal,
    timeout,
    unauthorized,
    invalidResponse,
};

class SDKError : public std::runtime_error {
  public:
    SDKError(SDKErrorCode code, const std::string& description)
        : std::runtime_error(description), code_(code) {}
    SDKErrorCode code() const { return code_; }

  private:
    SDKErrorCode code_;
};

// Banner and event kinds posted to the identity app, in this order.
enum class OVXEventId : std::uint8_t {
    storagePoolNotFound,
    storageLocalLow,
    storageQuotaNearFull,
    storageQuotaFull,
    storageQuotaQuarnFull,
    storageQuotaLimitReduced,
    connectionClockSkew,
    syncFolderLoading,
};

constexpr std::array<std::string_view, 8> kOVXEventIdTexts{
    "storage.pool.notfound",   "storage.local.low",          "storage.quota.nearfull", "storage.quota.full",
    "storage.quota.quarnfull", "storage.quota.limitreduced", "connection.clock.skew",  "sync.folder.loading",
};

constexpr std::string_view text(OVXEventId id) {
    return kOVXEventIdTexts[static_cast<std::size_t>(id)];
}
std::optional<OVXEventId> ovxEventIdFromText(std::string_view text);

// Event types and actions of identity-app banners, named by position: type 0 is the folder-loading and
// storage-missing banner, 1 a warning banner; action 0 is the low-storage banner's, 2 the quota banners'.
enum class OVXEventType : std::uint8_t { information = 0, warning = 1 };
enum class OVXEventAction : std::uint8_t { freeUpSpace = 0, openRootFolder = 1, manageStorage = 2 };

}  // namespace quarn::common
