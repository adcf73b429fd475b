/*
 * Implements the service interface with no console, network or stored state behind it, so a caller
 * can be run against a fixed reply. The response given at construction is kept in one member, and
 * the coroutines that return a Response each hand out a copy of it, ignoring their arguments. The
 * remaining members return constants, empty values or nothing. No call affects a later one, so no
 * order of calls is needed, not even connect before a request.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/service/quarn_service.hpp"

namespace quarn::bench {

// A console service that answers every request at once, without suspending: with `answer` for each request
// that gives a response, and with nothing for the others.
class AnsweringConsole : public common::QuarnService {
  public:
    using Response = common::SDKHTTPResponse;

    // Taken by value and moved, so a caller passing a temporary doesn't pay for a second copy of
    // the body.
    explicit AnsweringConsole(Response answer) : answer_(std::move(answer)) {}

    // The handler is dropped rather than stored, so it never gets an event from this class.
    void addEventHandler(std::string, EventHandler) override {}
    void removeEventHandler(const std::string&) override {}
    asio::awaitable<void> connect(std::string, std::string) override { co_return; }
    asio::awaitable<void> disconnect(std::string) override { co_return; }
    std::map<std::string, std::string> connectedConsoles() override { return {}; }
    std::optional<std::string> currentLanDialURL(const std::string&) override { return std::nullopt; }
    // The same number for every console id, before and after connect or disconnect, even though
    // connectedConsoles lists none.
    int getConnectionState(const std::string&) override { return 2; }
    // The body runs when the awaitable is awaited or spawned, not at the call, and reads the
    // member through this, so the console must outlive the awaitable. Being a const member, the
    // answer is copied and not moved out, which keeps it whole for the next call.
    asio::awaitable<Response> getSyncRank(std::string) override { co_return answer_; }
    asio::awaitable<Response> getRootChildren(std::string) override { co_return answer_; }
    asio::awaitable<Response> getServiceSettings(std::string, std::string) override { co_return answer_; }
    asio::awaitable<Response> enumerateChanges(std::string, std::optional<std::string>, std::int32_t,
                                               std::int32_t) override {
        co_return answer_;
    }
    // The paging arguments have no effect. If the answer's body names a next cursor, a caller that
    // pages until there is none gets the same page again without end, so give an answer without
    // one to such a caller.
    asio::awaitable<Response> enumerateItems(std::string, std::string, std::int32_t,
                                             std::optional<std::string>, bool) override {
        co_return answer_;
    }
    asio::awaitable<Response> getItemMetadata(std::string, std::string) override { co_return answer_; }
    asio::awaitable<Response> getThumbnail(std::string, std::string) override { co_return answer_; }
    asio::awaitable<Response> createFolder(std::string, std::string, std::string) override {
        co_return answer_;
    }
    asio::awaitable<Response> modifyItem(std::string, std::string, common::QuarnFileOperation,
                                         std::optional<std::string>, std::optional<std::string>,
                                         std::optional<std::string>) override {
        co_return answer_;
    }
    asio::awaitable<Response> deleteItem(std::string, std::string, std::optional<std::string>,
                                         std::optional<std::string>) override {
        co_return answer_;
    }
    // Writes no file and never calls the progress handler, even when the answer reports success.
    asio::awaitable<Response> downloadFile(std::string, std::string, std::string, std::uint64_t,
                                           std::optional<std::string>, std::string,
                                           ProgressHandler) override {
        co_return answer_;
    }
    // The body is the whole answer, not cut to the numbers passed in.
    asio::awaitable<Response> fetchContent(std::string, std::string, std::uint64_t, std::uint64_t,
                                           std::optional<std::string>, std::string) override {
        co_return answer_;
    }
    asio::awaitable<Response> uploadFile(std::string, std::string, std::string, std::string, std::uint64_t,
                                         std::optional<std::string>, std::optional<std::string>, bool,
                                         std::string, ProgressHandler) override {
        co_return answer_;
    }
    bool cancelTask(const std::string&, const std::string&) override { return false; }
    void cancelAllInFlightRequests(const std::string&) override {}
    // A value-initialized token, unrelated to the answer given at construction.
    asio::awaitable<common::LANUserToken> enableLan(std::string, std::string) override {
        co_return common::LANUserToken{};
    }
    asio::awaitable<void> disableLan(std::string) override { co_return; }
    asio::awaitable<std::uint8_t> probe(std::string, std::string) override { co_return 0; }
    bool hadDownloadBytes(const std::string&, std::chrono::duration<double>) override { return false; }
    asio::awaitable<common::QuarnQuotaResult> getQuota(std::string) override {
        co_return common::QuarnQuotaResult{};
    }
    asio::awaitable<std::optional<std::vector<common::StoragePoolInfo>>> getStoragePools(
        std::string) override {
        co_return std::nullopt;
    }
    asio::awaitable<Response> getStorage(std::string) override { co_return answer_; }
    asio::awaitable<Response> getShareLinkInfo(std::string) override { co_return answer_; }
    asio::awaitable<Response> getFileShareLinks(std::string, std::string) override { co_return answer_; }
    asio::awaitable<Response> createShareLink(std::string, std::string, std::int32_t,
                                              common::QuarnShareLinkParams) override {
        co_return answer_;
    }
    asio::awaitable<Response> updateShareLink(std::string, std::string,
                                              common::QuarnShareLinkParams) override {
        co_return answer_;
    }
    asio::awaitable<Response> deleteShareLink(std::string, std::string) override { co_return answer_; }

  private:
    // Set once and then only read, which is why concurrent calls take their copies without a lock.
    const Response answer_;
};

}  // namespace quarn::bench
