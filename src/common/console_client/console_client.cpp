/*
 * Puts the service interface in front of a shared core that does the connecting, sending and event
 * dispatch. A typical call builds a request, hands it to the core's send and returns the response
 * untouched, with an unsuccessful answer coming back as a value and not as an exception. The
 * coroutines that wait on the core first copy its shared pointer into a local, which keeps the
 * core alive across the suspension. Quota and storage pool reads differ by parsing the body and
 * absorbing failures, and share-link calls by translating SDK errors.
 */
#include "common/console_client/console_client.hpp"

#include "common/console_client/console_answers.hpp"
#include "common/console_client/console_client_core.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_error.hpp"
#include "runtime/task_state.hpp"

namespace quarn::common {
namespace {

// Share-link calls wrap what kept them from an answer in a QuarnError.
[[noreturn]] void throwAsQuarnError(std::exception_ptr failure) {
    // Takes the captured exception itself, so the wrapper can be built from the original failure
    // and the call sites stay free of conversion code.
    throw QuarnError::wrapping(std::move(failure));
}

}  // namespace

// Built in two steps because attach takes a shared pointer to the client, which does not exist
// until the client has been constructed around the core.
std::shared_ptr<ConsoleClient> ConsoleClient::create(const platform::Environment& environment,
                                                     ConsoleClientOptions options) {
    auto core = std::make_shared<ConsoleClientCore>(environment, options);
    auto client = std::make_shared<ConsoleClient>(core);
    core->attach(client);
    return client;
}

// Lets callers depend on the QuarnService interface alone; the client gets the default options.
std::shared_ptr<QuarnService> makeConsoleClient(const platform::Environment& environment) {
    return ConsoleClient::create(environment);
}

ConsoleClient::ConsoleClient(std::shared_ptr<ConsoleClientCore> core) : core_(std::move(core)) {}

// Releasing the pointer would not be enough to stop the core, since running coroutines may hold
// copies of it. The explicit shutdown tells it that its client is going away.
ConsoleClient::~ConsoleClient() {
    core_->shutdown();
}

std::thread::id ConsoleClient::eventThreadId() const {
    return core_->dispatcher().threadId();
}

// Handlers are kept by the core's dispatcher under the client id, and removeEventHandler needs
// that same id to take one out again.
void ConsoleClient::addEventHandler(std::string clientId, EventHandler handler) {
    core_->dispatcher().addHandler(std::move(clientId), std::move(handler));
}

void ConsoleClient::removeEventHandler(const std::string& clientId) {
    core_->dispatcher().removeHandler(clientId);
}

// Parameters are taken by value because they must live in the coroutine's frame: a reference to
// the caller's string could be dangling by the time the body runs.
asio::awaitable<void> ConsoleClient::connect(std::string consoleId, std::string token) {
    const auto core = core_;
    co_await core->connect(std::move(consoleId), std::move(token));
}

asio::awaitable<void> ConsoleClient::disconnect(std::string consoleId) {
    const auto core = core_;
    co_await core->disconnect(std::move(consoleId));
}

// Answers straight from the core without a request to a console, as do the two queries that
// follow.
std::map<std::string, std::string> ConsoleClient::connectedConsoles() {
    return core_->connectedConsoles();
}

std::optional<std::string> ConsoleClient::currentLanDialURL(const std::string& consoleId) {
    return core_->currentLanDialURL(consoleId);
}

int ConsoleClient::getConnectionState(const std::string& consoleId) {
    return core_->connectionState(consoleId);
}

// The simplest form of the request methods: nothing is checked or parsed here, and an exception
// from send goes straight to the caller.
asio::awaitable<SDKHTTPResponse> ConsoleClient::getSyncRank(std::string consoleId) {
    const auto core = core_;
    co_return co_await core->send(std::move(consoleId), ConsoleRequests::syncRank());
}

asio::awaitable<SDKHTTPResponse> ConsoleClient::getRootChildren(std::string consoleId) {
    const auto core = core_;
    co_return co_await core->send(std::move(consoleId), ConsoleRequests::rootChildren());
}

asio::awaitable<SDKHTTPResponse> ConsoleClient::getServiceSettings(std::string consoleId,
                                                                   std::string serviceName) {
    const auto core = core_;
    auto request = ConsoleRequests::serviceSettings(serviceName);
    co_return co_await core->send(std::move(consoleId), std::move(request));
}

// The wait time only becomes part of the request. No timer is started here, and one call sends one
// request, so repeated polling is up to the caller.
asio::awaitable<SDKHTTPResponse> ConsoleClient::enumerateChanges(std::string consoleId,
                                                                 std::optional<std::string> anchor,
                                                                 std::int32_t limit,
                                                                 std::int32_t waitSeconds) {
    const auto core = core_;
    auto request = ConsoleRequests::changes(anchor, limit, waitSeconds);
    co_return co_await core->send(std::move(consoleId), std::move(request));
}

// Sends a single request, even when `recursive` is set. Continuing with a further cursor is left
// to the caller, as the response is not looked into.
asio::awaitable<SDKHTTPResponse> ConsoleClient::enumerateItems(std::string consoleId, std::string fileId,
                                                               std::int32_t limit,
                                                               std::optional<std::string> cursor,
                                                               bool recursive) {
    const auto core = core_;
    auto request = ConsoleRequests::children(fileId, limit, cursor, recursive);
    co_return co_await core->send(std::move(consoleId), std::move(request));
}

asio::awaitable<SDKHTTPResponse> ConsoleClient::getItemMetadata(std::string consoleId, std::string fileId) {
    const auto core = core_;
    auto request = ConsoleRequests::metadata(fileId);
    co_return co_await core->send(std::move(consoleId), std::move(request));
}

asio::awaitable<SDKHTTPResponse> ConsoleClient::getThumbnail(std::string consoleId, std::string fileId) {
    const auto core = core_;
    auto request = ConsoleRequests::thumbnail(fileId);
    co_return co_await core->send(std::move(consoleId), std::move(request));
}

asio::awaitable<SDKHTTPResponse> ConsoleClient::createFolder(std::string consoleId, std::string parentId,
                                                             std::string name) {
    const auto core = core_;
    auto request = ConsoleRequests::createFolder(parentId, name);
    co_return co_await core->send(std::move(consoleId), std::move(request));
}

// Optional values that the caller leaves unset reach the request builder unset, so the choice of
// what to send for each action is made there.
asio::awaitable<SDKHTTPResponse> ConsoleClient::modifyItem(std::string consoleId, std::string fileId,
                                                           QuarnFileOperation action,
                                                           std::optional<std::string> name,
                                                           std::optional<std::string> parentId,
                                                           std::optional<std::string> mtag) {
    const auto core = core_;
    auto request = ConsoleRequests::modify(fileId, action, name, parentId, mtag);
    co_return co_await core->send(std::move(consoleId), std::move(request));
}

// Both optional values go into the request as they are. A refusal by the console comes back as an
// unsuccessful response for the caller to check.
asio::awaitable<SDKHTTPResponse> ConsoleClient::deleteItem(std::string consoleId, std::string fileId,
                                                           std::optional<std::string> ctag,
                                                           std::optional<std::string> anchor) {
    const auto core = core_;
    auto request = ConsoleRequests::remove(fileId, ctag, anchor);
    co_return co_await core->send(std::move(consoleId), std::move(request));
}

// The file id and ctag describe the request itself; the operation id, target path and progress
// handler travel beside it in the extras for the core's use. The file size is part of the
// interface but is not needed here.
asio::awaitable<SDKHTTPResponse> ConsoleClient::downloadFile(
    std::string consoleId, std::string fileId, std::string localPath, std::uint64_t /*fileSize*/,
    std::optional<std::string> ctag, std::string operationId, ProgressHandler progress) {
    const auto core = core_;
    auto request = ConsoleRequests::download(fileId, ctag);
    RequestExtras extras;
    extras.operationId = std::move(operationId);
    extras.downloadPath = std::move(localPath);
    extras.progress = std::move(progress);
    co_return co_await core->send(std::move(consoleId), std::move(request), std::move(extras));
}

// The byte bounds are passed to the request builder unchanged and are not compared here. Unlike
// downloadFile, the extras name no local path and carry no progress handler.
asio::awaitable<SDKHTTPResponse> ConsoleClient::fetchContent(std::string consoleId, std::string fileId,
                                                             std::uint64_t startByte, std::uint64_t endByte,
                                                             std::optional<std::string> ctag,
                                                             std::string operationId) {
    const auto core = core_;
    auto request = ConsoleRequests::range(fileId, startByte, endByte, ctag);
    RequestExtras extras;
    extras.operationId = std::move(operationId);
    co_return co_await core->send(std::move(consoleId), std::move(request), std::move(extras));
}

// The target is named by parent and name, not by a file id. Conditions such as `ifNotExists` are
// part of the request, while the source path goes into the extras, so the core and not this method
// deals with the file.
asio::awaitable<SDKHTTPResponse> ConsoleClient::uploadFile(
    std::string consoleId, std::string parentId, std::string name, std::string filePath,
    std::uint64_t /*fileSize*/, std::optional<std::string> ctag, std::optional<std::string> modifyTime,
    bool ifNotExists, std::string operationId, ProgressHandler progress) {
    const auto core = core_;
    auto request = ConsoleRequests::upload(parentId, name, ctag, modifyTime, ifNotExists);
    RequestExtras extras;
    extras.operationId = std::move(operationId);
    extras.uploadPath = std::move(filePath);
    extras.progress = std::move(progress);
    co_return co_await core->send(std::move(consoleId), std::move(request), std::move(extras));
}

// Not a coroutine: the core's answer comes back at once, and the caller does not wait for the task
// itself to end.
bool ConsoleClient::cancelTask(const std::string& consoleId, const std::string& taskId) {
    return core_->cancelTask(consoleId, taskId);
}

void ConsoleClient::cancelAllInFlightRequests(const std::string& consoleId) {
    core_->cancelAll(consoleId);
}

// The returned token is the core's; nothing is stored in the client.
asio::awaitable<LANUserToken> ConsoleClient::enableLan(std::string consoleId, std::string baseURL) {
    const auto core = core_;
    co_return co_await core->enableLan(std::move(consoleId), std::move(baseURL));
}

asio::awaitable<void> ConsoleClient::disableLan(std::string consoleId) {
    // There is no wait in this body, so the core needs no local copy. As an asio coroutine it
    // starts only when awaited, and the LAN stays enabled until then.
    core_->disableLan(consoleId);
    co_return;
}

asio::awaitable<std::uint8_t> ConsoleClient::probe(std::string consoleId, std::string baseURL) {
    const auto core = core_;
    co_return co_await core->probe(std::move(consoleId), std::move(baseURL));
}

// The cast drops whatever is finer than a tick of runtime::Duration, so `within` can become
// slightly shorter but not longer.
bool ConsoleClient::hadDownloadBytes(const std::string& consoleId, std::chrono::duration<double> within) {
    return core_->hadDownloadBytes(consoleId, std::chrono::duration_cast<runtime::Duration>(within));
}

namespace {

// Why a storage read gave nothing usable, for its one log line; none for a cancelled call, which is no
// failure of the console.
std::optional<std::string> storageReadFailure(const std::exception_ptr& error,
                                              const std::optional<SDKHTTPResponse>& response, bool parsed) {
    // An exception pointer cannot be inspected directly, so it is rethrown to sort it by type.
    // Cancellation is tested first because handlers are tried in order and a general one ahead of
    // it could catch it.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const runtime::CancellationError&) {
            return std::nullopt;
        } catch (const std::exception& failure) {
            return std::string("no answer: ") + failure.what();
        } catch (...) {
            // Reached by exceptions outside the std::exception family, which have no message to
            // show.
            return std::string("no answer");
        }
    }
    // Checked before `parsed`, which is false for an unsuccessful response as well: an error code
    // of 503 should read "HTTP 503" and not "malformed body".
    if (response && !response->success) {
        return "HTTP " + std::to_string(response->errorCode);
    }
    return parsed ? std::nullopt : std::optional<std::string>("malformed body");
}

}  // namespace

// Gives the console's quota or, when this read fails, the last one that was read successfully.
// Request failures, cancellation included, do not reach the caller as exceptions.
asio::awaitable<QuarnQuotaResult> ConsoleClient::getQuota(std::string consoleId) {
    const auto core = core_;
    std::optional<SDKHTTPResponse> response;
    std::exception_ptr error;
    try {
        // The id is copied, not moved, because the log line and the lookup in the stored answers
        // still need it.
        response = co_await core->send(consoleId, ConsoleRequests::quota());
    } catch (...) {
        error = std::current_exception();
    }
    std::optional<QuarnQuotaResult> quota;
    if (response && response->success) {
        quota = ConsoleAnswers::quota(response->data);
    }
    if (const auto failure = storageReadFailure(error, response, quota.has_value())) {
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("Quota of ", LogText::consoleId(consoleId), " not read (", *failure,
                                     ") — keeping its last answer"));
    }
    // Taken after the request has finished, so the mutex is not held across a suspension and
    // readers of other consoles do not wait for this one's network call.
    std::lock_guard lock(quotaMutex_);
    if (quota) {
        // Only an answer that parsed gets here, so a malformed body cannot overwrite a good one.
        lastGoodQuota_[consoleId] = *quota;
        co_return *quota;
    }
    const auto known = lastGoodQuota_.find(consoleId);
    // A console with no successful read so far gives an empty result, which looks the same as a
    // console that has no quarns.
    co_return known != lastGoodQuota_.end() ? known->second : QuarnQuotaResult{};
}

// Absorbs failures as getQuota does but stores nothing: no value tells the caller to keep the
// pools it already has.
asio::awaitable<std::optional<std::vector<StoragePoolInfo>>> ConsoleClient::getStoragePools(
    std::string consoleId) {
    const auto core = core_;
    std::optional<SDKHTTPResponse> response;
    std::exception_ptr error;
    try {
        response = co_await core->send(consoleId, ConsoleRequests::storagePools());
    } catch (...) {
        error = std::current_exception();
    }
    std::optional<std::vector<StoragePoolInfo>> pools;
    if (response && response->success) {
        // An answer with an empty array gives an empty list, which is a successful read and
        // differs from no value.
        pools = ConsoleAnswers::storagePools(response->data);
    }
    if (const auto failure = storageReadFailure(error, response, pools.has_value())) {
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("Storage pools of ", LogText::consoleId(consoleId), " not read (",
                                     *failure, ") — keeping the earlier pools"));
    }
    co_return pools;
}

// Unlike the two reads above, the body is returned unparsed and failures go to the caller.
asio::awaitable<SDKHTTPResponse> ConsoleClient::getStorage(std::string consoleId) {
    const auto core = core_;
    co_return co_await core->send(std::move(consoleId), ConsoleRequests::storage());
}

// Pattern of the share-link calls: an SDKError is captured and rethrown as a QuarnError, while
// exceptions of other types pass through unchanged. An unsuccessful response is not an exception
// and is returned as it is.
asio::awaitable<SDKHTTPResponse> ConsoleClient::getShareLinkInfo(std::string consoleId) {
    const auto core = core_;
    std::exception_ptr failure;
    try {
        co_return co_await core->send(std::move(consoleId), ConsoleRequests::shareLinkInfo());
    } catch (const SDKError&) {
        failure = std::current_exception();
    }
    // Reached only after the handler has run, since success leaves through co_return. The pointer
    // is therefore set at this point.
    throwAsQuarnError(failure);
}

asio::awaitable<SDKHTTPResponse> ConsoleClient::getFileShareLinks(std::string consoleId, std::string fileId) {
    const auto core = core_;
    std::exception_ptr failure;
    try {
        // Built inside the try block, so an SDKError from building the request would be wrapped
        // just like one from sending it.
        auto request = ConsoleRequests::fileShareLinks(fileId);
        co_return co_await core->send(std::move(consoleId), std::move(request));
    } catch (const SDKError&) {
        failure = std::current_exception();
    }
    throwAsQuarnError(failure);
}

// The kind of link is a separate argument here, while updateShareLink has none: through this
// client it is given only when a link is created.
asio::awaitable<SDKHTTPResponse> ConsoleClient::createShareLink(std::string consoleId, std::string fileId,
                                                                std::int32_t shareKind,
                                                                QuarnShareLinkParams params) {
    const auto core = core_;
    std::exception_ptr failure;
    try {
        auto request = ConsoleRequests::createShareLink(fileId, shareKind, params);
        co_return co_await core->send(std::move(consoleId), std::move(request));
    } catch (const SDKError&) {
        failure = std::current_exception();
    }
    throwAsQuarnError(failure);
}

// Addresses the link by its own id, so the caller needs to know the link and not the file it
// belongs to.
asio::awaitable<SDKHTTPResponse> ConsoleClient::updateShareLink(std::string consoleId, std::string linkId,
                                                                QuarnShareLinkParams params) {
    const auto core = core_;
    std::exception_ptr failure;
    try {
        auto request = ConsoleRequests::updateShareLink(linkId, params);
        co_return co_await core->send(std::move(consoleId), std::move(request));
    } catch (const SDKError&) {
        failure = std::current_exception();
    }
    throwAsQuarnError(failure);
}

// One link is removed per call. As with the other share-link calls, the caller has to check the
// response for a refusal, because only a missing answer raises an error.
asio::awaitable<SDKHTTPResponse> ConsoleClient::deleteShareLink(std::string consoleId, std::string linkId) {
    const auto core = core_;
    std::exception_ptr failure;
    try {
        auto request = ConsoleRequests::deleteShareLink(linkId);
        co_return co_await core->send(std::move(consoleId), std::move(request));
    } catch (const SDKError&) {
        failure = std::current_exception();
    }
    throwAsQuarnError(failure);
}

}  // namespace quarn::common
