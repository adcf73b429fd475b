/*
 * Gives each console call a fixed outcome without touching a network. The request methods are
 * plain functions that move the console id into one of two shared coroutines, failRequest or
 * failShareLinkRequest, and hand back its awaitable; both get their error from unreachable().
 * Calls with another result type are coroutines of their own, which either throw the same error or
 * complete with a fixed value. An asio awaitable starts only when it is awaited, so a failure
 * reaches the caller at its co_await and not at the call.
 */
#include "common/offline_quarn_service.hpp"

#include <exception>

#include "common/quarn_error.hpp"

namespace quarn::common {
namespace {

// At most the first 20 characters of the id go into the message: a 36-character id is cut to 20, a
// shorter or empty one is taken whole, as substr() from position 0 cannot be out of range.
[[noreturn]] void unreachable(const std::string& consoleId) {
    throw SDKError(SDKErrorCode::notConnected,
                   "No console can be reached: console " + consoleId.substr(0, 20) + " is not connected.");
}

// Takes the id by value because the coroutine frame has to own it: the body runs only when
// awaited, after the calling method has returned and its own string is gone.
asio::awaitable<SDKHTTPResponse> failRequest(std::string consoleId) {
    unreachable(consoleId);
    // Never reached, but a co_return in the body is what makes this function a coroutine. Without
    // it the error would be thrown at the call, before the caller has anything to await.
    co_return SDKHTTPResponse{};
}

// Raises the same SDKError as failRequest, then replaces it by a QuarnError, the type that callers
// of share-link methods catch.
asio::awaitable<SDKHTTPResponse> failShareLinkRequest(std::string consoleId) {
    try {
        unreachable(consoleId);
    } catch (const SDKError&) {
        // current_exception() is non-null only while an exception is being handled, so the
        // wrapping happens inside the catch block. The pointer keeps the SDKError alive after the
        // block ends.
        throw QuarnError::wrapping(std::current_exception());
    }
    co_return SDKHTTPResponse{};
}

}  // namespace

// A second call with the same client id replaces the earlier handler, so a client has at most one.
void OfflineQuarnService::addEventHandler(std::string clientId, EventHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[std::move(clientId)] = std::move(handler);
}

// Erasing an id that is not in the map does nothing, so a repeated removal is harmless.
void OfflineQuarnService::removeEventHandler(const std::string& clientId) {
    std::lock_guard lock(mutex_);
    handlers_.erase(clientId);
}

// Cannot go through failRequest, whose awaitable carries an SDKHTTPResponse.
asio::awaitable<void> OfflineQuarnService::connect(std::string consoleId, std::string /*token*/) {
    unreachable(consoleId);
    co_return;
}

// Completes normally for any id, as there is never a connection to close.
asio::awaitable<void> OfflineQuarnService::disconnect(std::string /*consoleId*/) {
    co_return;
}

// Returns the awaitable of failRequest, which owns the moved id and refers to nothing in this
// call. The request methods below do the same and ignore their other arguments.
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
// Nothing is written to the local path, and the progress handler is dropped without a call.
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
// The source file is not opened, so a missing file gives the same error as an existing one.
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::uploadFile(std::string consoleId, std::string,
                                                                 std::string, std::string, std::uint64_t,
                                                                 std::optional<std::string>,
                                                                 std::optional<std::string>, bool,
                                                                 std::string, ProgressHandler) {
    return failRequest(std::move(consoleId));
}

// Throws by itself because its result is a LANUserToken; the error is still the plain SDKError.
asio::awaitable<LANUserToken> OfflineQuarnService::enableLan(std::string consoleId, std::string) {
    unreachable(consoleId);
    co_return LANUserToken{};
}
asio::awaitable<void> OfflineQuarnService::disableLan(std::string) {
    co_return;
}
// The refusal is a value and not an exception, so a caller that probes an address needs no catch
// for it.
asio::awaitable<std::uint8_t> OfflineQuarnService::probe(std::string, std::string) {
    co_return LanProbeOutcome::refused;
}
// Completes with a value-initialised result, so normal completion here does not mean that a
// console answered.
asio::awaitable<QuarnQuotaResult> OfflineQuarnService::getQuota(std::string) {
    co_return QuarnQuotaResult{};
}
// No value, rather than an empty vector, keeps "not known" apart from "no pools".
asio::awaitable<std::optional<std::vector<StoragePoolInfo>>> OfflineQuarnService::getStoragePools(
    std::string) {
    co_return std::nullopt;
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::getStorage(std::string consoleId) {
    return failRequest(std::move(consoleId));
}
// The share-link calls from here on go through failShareLinkRequest; underlying() of their error
// holds the SDKError.
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::getShareLinkInfo(std::string consoleId) {
    return failShareLinkRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::getFileShareLinks(std::string consoleId, std::string) {
    return failShareLinkRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::createShareLink(std::string consoleId, std::string,
                                                                      std::int32_t, QuarnShareLinkParams) {
    return failShareLinkRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::updateShareLink(std::string consoleId, std::string,
                                                                      QuarnShareLinkParams) {
    return failShareLinkRequest(std::move(consoleId));
}
asio::awaitable<SDKHTTPResponse> OfflineQuarnService::deleteShareLink(std::string consoleId, std::string) {
    return failShareLinkRequest(std::move(consoleId));
}

}  // namespace quarn::common
