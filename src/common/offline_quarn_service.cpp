#include "common/offline_quarn_service.hpp"

namespace quarn::common {
namespace {

[[noreturn]] void unreachable(const std::string& consoleId) {
    throw SDKError(SDKErrorCode::notConnected,
                   "No console can be reached: console " + consoleId.substr(0, 20) + " is not connected.");
}

asio::awaitable<SDKHTTPResponse> failRequest(std::string consoleId) {
    unreachable(consoleId);
    co_return SDKHTTPResponse{};
}

}  // namespace

void OfflineQuarnService::addEventHandler(std::string clientId, EventHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[std::move(clientId)] = std::move(handler);
}

void OfflineQuarnService::removeEventHandler(const std::string& clientId) {
    std::lock_guard lock(mutex_);
    handlers_.erase(clientId);
}

asio::awaitable<void> OfflineQuarnService::connect(std::string consoleId, std::string /*token*/) {
    unreachable(consoleId);
    co_return;
}

asio::awaitable<void> OfflineQuarnService::disconnect(std::string /*consoleId*/) {
    co_return;
}

asio::awaitable<SDKHTTPResponse> OfflineQuarnService::getSyncRank(std::string consoleId) {
    return failRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::getRootChildren(std::string consoleId) {
    return failRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::getServiceSettings(std::string consoleId, std::string) {
    return failRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::enumerateChanges(std::string consoleId,
                                                                       std::optional<std::string>,
                                                                       std::int32_t, std::int32_t) {
    return failRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::enumerateItems(std::string consoleId, std::string,
                                                                     std::int32_t, std::optional<std::string>,
                                                                     bool) {
    return failRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::getItemMetadata(std::string consoleId, std::string) {
    return failRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::getThumbnail(std::string consoleId, std::string) {
    return failRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::createFolder(std::string consoleId, std::string,
                                                                   std::string) {
    return failRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::modifyItem(std::string consoleId, std::string,
                                                                 QuarnFileOperation,
                                                                 std::optional<std::string>,
                                                                 std::optional<std::string>,
                                                                 std::optional<std::string>) {
    return failRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::deleteItem(std::string consoleId, std::string,
                                                                 std::optional<std::string>,
                                                                 std::optional<std::string>) {
    return failRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::downloadFile(std::string consoleId, std::string,
                                                                   std::string, std::uint64_t,
                                                                   std::optional<std::string>, std::string,
                                                                   ProgressHandler) {
    return failRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::fetchContent(std::string consoleId, std::string,
                                                                   std::uint64_t, std::uint64_t,
                                                                   std::optional<std::string>, std::string) {
    return failRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::uploadFile(std::string consoleId, std::string,
                                                                 std::string, std::string, std::uint64_t,
                                                                 std::optional<std::string>,
                                                                 std::optional<std::string>, bool,
                                                                 std::string, ProgressHandler) {
    return failRequest(std::move(consoleId));
}

}  // namespace quarn::common
