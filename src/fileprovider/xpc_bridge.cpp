/*
 * Answers the requests that the File Provider extension sends over XPC by calling QuarnService and
 * turning the outcome into a reply. A plain request wraps its service call in a lambda, which a
 * coroutine of XPCBridge::Tasks runs on the request executor before it encodes the response or the
 * error. Downloads, uploads and fetches with an operation id are also tracked in three maps under
 * transferLock, so they can be cancelled by id or when their connection drops. Each tracked task
 * clears its own entries at its end, told apart by task id. Requests for the user interface are
 * posted to the main loop and answered at once.
 */
#include "fileprovider/xpc_bridge.hpp"

#include <exception>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

#include "common/ipc/xpc_errors.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "common/service/quarn_types.hpp"
#include "fileprovider/localized_description.hpp"
#include "fileprovider/xpc_bridge_host.hpp"
#include "fileprovider/xpc_bridge_staged_upload.hpp"
#include "platform/foundation/environment.hpp"
#include "runtime/main_loop.hpp"

namespace quarn {
namespace {

using common::LogTag;
using common::LogText;
using common::QuarnLog;
using common::SDKHTTPResponse;
using common::XPCErrorCode;
using Bytes = common::SDKServiceProtocol::Bytes;
using Error = common::SDKServiceProtocol::Error;

constexpr auto kShowLoadingAfter = std::chrono::seconds(10);
constexpr auto kLoadingIdleTimeout = std::chrono::seconds(15);
// The highest action number that modifyItem accepts before it casts to QuarnFileOperation: 2
// passes, 3 is refused. A new operation needs this limit raised as well as a case in caseName.
constexpr std::uint32_t kLastFileOperation = 2;

// Error domains of the errors that requests 1 and 2 pass on as the console client threw them.
constexpr std::string_view kSDKErrorDomain = "QuarnSDKErrorDomain";
constexpr std::string_view kGenericErrorDomain = "QuarnErrorDomain";
// A thrown error as it crosses the connection: the console client's own errors keep their code.
Error bridgedError(const std::exception_ptr& error) {
    // Rethrowing is the way to find out the type behind an exception_ptr. The handlers are tried
    // from the top, so SDKError has to come first to keep its code. The pointer must not be null;
    // the caller passes current_exception() from inside a handler.
    try {
        std::rethrow_exception(error);
    } catch (const common::SDKError& thrown) {
        return Error{std::string(kSDKErrorDomain), static_cast<std::int64_t>(thrown.code()), thrown.what()};
    } catch (const std::exception& thrown) {
        return Error{std::string(kGenericErrorDomain), 1, thrown.what()};
    } catch (...) {
        return Error{std::string(kGenericErrorDomain), 1, std::string(kUnknownErrorDescription)};
    }
}

Error generalFailure(std::string message) {
    return common::makeXPCError(XPCErrorCode::generalFailure, std::move(message));
}

// Used for the log. The return after the switch answers for a value that none of the cases names.
std::string_view caseName(common::QuarnFileOperation operation) {
    switch (operation) {
        case common::QuarnFileOperation::rename:
            return "rename";
        case common::QuarnFileOperation::move:
            return "move";
        case common::QuarnFileOperation::renameAndMove:
            return "renameAndMove";
    }
    return "unknown";
}

// What one console call gave: its response, or what it threw.
struct CallOutcome {
    // One of the two is set once the call is over. The reply functions rely on it: they read the
    // response without a check whenever error is null.
    std::optional<SDKHTTPResponse> response;
    std::exception_ptr error;
};

// Replies in the full form. The reply block is called once, outside any handler of what it might throw.
void replyFull(const CallOutcome& outcome, common::SDKServiceProtocol::JsonReply& reply) {
    std::optional<Bytes> json;
    std::optional<Error> error;
    if (outcome.error) {
        error = generalFailure(localizedDescription(outcome.error));
    } else {
        // Encoding can fail as well. It is caught here so that the other side still gets an
        // answer, with the encoding error in place of the JSON.
        try {
            json = outcome.response->encodedJSON();
        } catch (const std::exception& encoding) {
            error = generalFailure(encoding.what());
        }
    }
    reply(std::move(json), std::move(error));
}

// Replies in the content form: the JSON of the content copy and, beside it, the raw data.
void replyContent(const CallOutcome& outcome, common::SDKServiceProtocol::ContentReply& reply) {
    std::optional<Bytes> json;
    std::optional<Bytes> content;
    std::optional<Error> error;
    if (outcome.error) {
        error = generalFailure(localizedDescription(outcome.error));
    } else {
        // Both parts come from one call, so a throw leaves json and content empty together and the
        // reply carries the error alone.
        try {
            auto form = outcome.response->encodedContentForm();
            json = std::move(form.json);
            content = std::move(form.content);
        } catch (const std::exception& encoding) {
            error = generalFailure(encoding.what());
        }
    }
    reply(std::move(json), std::move(content), std::move(error));
}

// Built on first use and shared afterwards. The initialisation of a local static is thread-safe in
// C++, so transfers on several pool threads may ask for it at once.
const Error& serviceDeallocated() {
    static const Error error = generalFailure("Service deallocated");
    return error;
}

}  // namespace

// The bodies of the request tasks. Coroutines take everything they use as parameters; a `bridge` parameter
// that the body does not use keeps the bridge alive until the task has replied.
struct XPCBridge::Tasks {
    // Turns every exception into a value, whether operation() throws before it returns an
    // awaitable or the awaited request throws later. The operation is a parameter and so stays in
    // the coroutine frame until the request is done, which keeps the ids and the service pointer
    // captured in it valid for that long.
    static asio::awaitable<CallOutcome> call(ResponseOperation operation) {
        CallOutcome outcome;
        try {
            auto request = operation();
            outcome.response = co_await std::move(request);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        co_return outcome;
    }

    static asio::awaitable<void> replyingFull([[maybe_unused]] std::shared_ptr<XPCBridge> bridge,
                                              ResponseOperation operation, JsonReply reply) {
        // The outcome is complete before the reply is made, so no handler is active while the
        // reply block runs.
        const CallOutcome outcome = co_await call(std::move(operation));
        replyFull(outcome, reply);
    }

    static asio::awaitable<void> replyingContent([[maybe_unused]] std::shared_ptr<XPCBridge> bridge,
                                                 ResponseOperation operation, ContentReply reply) {
        const CallOutcome outcome = co_await call(std::move(operation));
        replyContent(outcome, reply);
    }

    // Requests 1 and 2: none on success, else the thrown error itself.
    static asio::awaitable<void> replyingError([[maybe_unused]] std::shared_ptr<XPCBridge> bridge,
                                               runtime::UniqueFunction<asio::awaitable<void>()> operation,
                                               ErrorReply reply) {
        // In contrast to the JSON requests the error keeps its domain and code instead of becoming
        // a general failure. The reply stands after the try block: an exception from the reply
        // block itself cannot lead to a second reply.
        std::optional<Error> error;
        try {
            auto request = operation();
            co_await std::move(request);
        } catch (...) {
            error = bridgedError(std::current_exception());
        }
        reply(std::move(error));
    }

    // Request 7: the listing, the monitor told about the page before the reply.
    static asio::awaitable<void> enumerateItems(std::shared_ptr<XPCBridge> bridge, std::string consoleId,
                                                std::string fileId, std::int32_t limit,
                                                std::optional<std::string> cursor, bool recursive,
                                                JsonReply reply) {
        // Does the same as call(), written out here because the request takes its arguments
        // straight from this coroutine's parameters, which the monitor calls below need as well.
        CallOutcome outcome;
        try {
            auto request = bridge->service->enumerateItems(consoleId, fileId, limit, cursor, recursive);
            outcome.response = co_await std::move(request);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        auto& monitor = bridge->folderEnumeration;
        if (outcome.error) {
            // The monitor hears of a failure before the reply goes out, just as it does of a page.
            monitor.pageFailed(consoleId, fileId);
            replyFull(outcome, reply);
            co_return;
        }
        // A response with success set to false gives no page and is reported to the monitor as
        // failed. It is still a response, though, so its JSON goes to the extension below and not
        // an error.
        const auto page =
            outcome.response->success
                ? common::FolderEnumerationMonitor::Page::fromResponseData(outcome.response->data)
                : std::nullopt;
        if (page) {
            monitor.pageReceived(consoleId, fileId, *page);
        } else {
            monitor.pageFailed(consoleId, fileId);
        }
        std::optional<Bytes> json;
        std::optional<Error> error;
        try {
            json = outcome.response->encodedJSON();
        } catch (const std::exception& encoding) {
            // Needed even after pageReceived: the page could not be encoded, so the extension gets
            // an error and not the listing the monitor was told about.
            monitor.pageFailed(consoleId, fileId);
            error = generalFailure(encoding.what());
        }
        reply(std::move(json), std::move(error));
    }

    // The progress callback of a download or upload: holds the bridge weakly.
    static common::QuarnService::ProgressHandler progressFor(const std::weak_ptr<XPCBridge>& weakBridge,
                                                             const std::string& operationId) {
        // The callback goes to the service, which the bridge itself holds. With a strong pointer,
        // whoever keeps the callback would keep the bridge alive too. Once the bridge is gone,
        // progress is dropped.
        return [weakBridge, operationId](std::uint64_t current, std::uint64_t total) {
            if (const auto bridge = weakBridge.lock()) {
                bridge->forwardProgress(operationId, current, total);
            }
        };
    }

    // Request 13 as a tracked transfer's operation.
    static asio::awaitable<void> download(std::weak_ptr<XPCBridge> weakBridge, std::string consoleId,
                                          std::string fileId, std::string localPath, std::uint64_t fileSize,
                                          std::optional<std::string> ctag, std::string operationId,
                                          JsonReply reply) {
        // The bridge is locked when the task first runs, not when the request arrives, so a queued
        // transfer does not keep it alive. If the bridge is gone by then the caller still gets a
        // reply, and from here on the local pointer holds the bridge until the transfer has
        // replied.
        const auto bridge = weakBridge.lock();
        if (!bridge) {
            reply(std::nullopt, serviceDeallocated());
            co_return;
        }
        // Made from the weak pointer although a strong one is at hand, so the callback does not
        // extend the life of the bridge.
        auto progress = progressFor(weakBridge, operationId);
        CallOutcome outcome;
        try {
            auto request = bridge->service->downloadFile(consoleId, fileId, localPath, fileSize, ctag,
                                                         operationId, std::move(progress));
            outcome.response = co_await std::move(request);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        replyFull(outcome, reply);
    }

    // Request 14 with an operation id as a tracked transfer's operation.
    static asio::awaitable<void> fetch(std::weak_ptr<XPCBridge> weakBridge, std::string consoleId,
                                       std::string fileId, std::uint64_t startByte, std::uint64_t endByte,
                                       std::optional<std::string> ctag, std::string operationId,
                                       ContentReply reply) {
        // Works like download(), but replies in the content form, whose three arguments need one
        // more empty value on failure, and reports no progress.
        const auto bridge = weakBridge.lock();
        if (!bridge) {
            reply(std::nullopt, std::nullopt, serviceDeallocated());
            co_return;
        }
        CallOutcome outcome;
        try {
            auto request =
                bridge->service->fetchContent(consoleId, fileId, startByte, endByte, ctag, operationId);
            outcome.response = co_await std::move(request);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        replyContent(outcome, reply);
    }

    // Request 15 as a tracked transfer's operation: an accepted upload's staged file goes before the reply.
    static asio::awaitable<void> upload(std::weak_ptr<XPCBridge> weakBridge, std::string consoleId,
                                        std::string parentId, std::string name, std::string filePath,
                                        std::uint64_t fileSize, std::optional<std::string> ctag,
                                        std::optional<std::string> modifyTime, bool ifNotExists,
                                        std::string operationId, JsonReply reply) {
        // As in download(), a bridge that is already gone leads to an error reply; the staged file
        // is left where it is.
        const auto bridge = weakBridge.lock();
        if (!bridge) {
            reply(std::nullopt, serviceDeallocated());
            co_return;
        }
        auto progress = progressFor(weakBridge, operationId);
        CallOutcome outcome;
        try {
            auto request =
                bridge->service->uploadFile(consoleId, parentId, name, filePath, fileSize, ctag, modifyTime,
                                            ifNotExists, operationId, std::move(progress));
            outcome.response = co_await std::move(request);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        // Both tests are needed: a call that threw has no response, and one that was answered may
        // have been refused. In either case the staged file stays.
        if (outcome.response && outcome.response->success) {
            // filePath is still intact because the service call above was given the string without
            // moving it.
            removeStagedUpload(bridge->transferPaths, filePath);
        }
        replyFull(outcome, reply);
    }

    // The task of a tracked transfer: the operation, then the clean-up of its own entries.
    static asio::awaitable<void> tracked(std::weak_ptr<XPCBridge> weakBridge, std::string operationId,
                                         asio::awaitable<void> operation) {
        // Awaits the whole transfer, including its reply, so the entries exist for as long as the
        // transfer can be cancelled.
        try {
            co_await std::move(operation);
        } catch (...) {
            // The operation replies on every path of its own; nothing is left to answer here.
        }
        // The coroutine is created before spawn() hands out an id, so it cannot be given its own
        // id as a parameter and reads it from the executor it runs on. It is the id that
        // trackTransfer stores, which lets transferEnded recognise the entries of this task.
        const auto state = runtime::taskStateOf(co_await asio::this_coro::executor);
        const std::uint64_t taskId = state ? state->id() : 0;
        // If the bridge is gone, so are its maps, and there is nothing to clean up.
        if (const auto bridge = weakBridge.lock()) {
            bridge->transferEnded(operationId, taskId);
        }
    }
};

// Takes the executor, the main loop and the transfer paths from the environment and passes them to
// the other overload, which accepts them one by one.
std::shared_ptr<XPCBridge> XPCBridge::create(std::shared_ptr<common::QuarnService> service,
                                             const platform::Environment& environment) {
    return create(std::move(service), environment.pool.executor(), environment.mainLoop,
                  common::SharedTransferPaths(environment));
}

std::shared_ptr<XPCBridge> XPCBridge::create(std::shared_ptr<common::QuarnService> service,
                                             runtime::PoolExecutor requestExecutor,
                                             runtime::MainLoop& mainLoop,
                                             common::SharedTransferPaths transferPaths) {
    // The bridge has to be owned by a shared_ptr from the start, because its requests use
    // shared_from_this() and weak_from_this(). The constructor asks for a Passkey, which steers
    // creation through create().
    return std::make_shared<XPCBridge>(Passkey{}, std::move(service), requestExecutor, mainLoop,
                                       std::move(transferPaths));
}

// Inside the initialisers the names mean the parameters, not the members of the same name.
// mainLoop.timers() therefore does not depend on the order in which the members are initialised.
XPCBridge::XPCBridge(Passkey, std::shared_ptr<common::QuarnService> service,
                     runtime::PoolExecutor requestExecutor, runtime::MainLoop& mainLoop,
                     common::SharedTransferPaths transferPaths)
    : service(std::move(service)),
      folderEnumeration(kShowLoadingAfter, kLoadingIdleTimeout, mainLoop.timers()),
      requestExecutor(requestExecutor),
      mainLoop(mainLoop),
      transferPaths(std::move(transferPaths)) {}

XPCBridge::~XPCBridge() = default;

// The manager is held weakly, so the bridge does not keep its host alive, and each use has to lock
// it and cope with null. Requests may run on other threads meanwhile, which is why it is accessed
// through store() and load().
void XPCBridge::setConnectionManager(std::weak_ptr<XPCBridgeHost> manager) {
    connectionManager.store(std::move(manager));
}

// Checks a path that came in with a request before a transfer may use it. It only logs and returns
// false; the caller has to send the error reply. The log names the request and the argument but
// not the path.
bool XPCBridge::isInTransferArea(const std::string& path, const char* request, const char* argument,
                                 const std::string& consoleId) const {
    if (transferPaths.isInside(std::filesystem::path(path))) {
        return true;
    }
    QuarnLog::warn(
        LogTag::fileProvider,
        LogText::join("XPC [", request, "]: ", argument, " outside the shared transfer area — refused"),
        consoleId);
    return false;
}

// 1
void XPCBridge::connect(std::string consoleId, std::string token, ErrorReply reply) {
    QuarnLog::info(LogTag::fileProvider, LogText::join("XPC [connect]: consoleId=", consoleId), consoleId);
    // The lambda runs later on the pool, so it owns copies of what it uses, the service pointer
    // included, and does not capture this. The token goes to the service alone and stays out of
    // the log line above.
    auto operation = [service = service, consoleId, token = std::move(token)]() {
        return service->connect(consoleId, token);
    };
    runtime::spawn(requestExecutor,
                   Tasks::replyingError(shared_from_this(), std::move(operation), std::move(reply)));
}

// 2
void XPCBridge::disconnect(std::string consoleId, ErrorReply reply) {
    QuarnLog::info(LogTag::fileProvider, LogText::join("XPC [disconnect]: consoleId=", consoleId), consoleId);
    auto operation = [service = service, consoleId]() { return service->disconnect(consoleId); };
    // The task is given a strong pointer to the bridge, so a disconnect that has been accepted is
    // carried out and answered even if the last other owner lets go.
    runtime::spawn(requestExecutor,
                   Tasks::replyingError(shared_from_this(), std::move(operation), std::move(reply)));
}

// 3
void XPCBridge::getConnectionState(std::string consoleId, StateReply reply) {
    // Answered directly on the calling thread without a task, since the service returns the state
    // without suspending. The state crosses the connection as a plain number.
    reply(static_cast<std::int32_t>(service->getConnectionState(consoleId)));
}

// 4
void XPCBridge::getSyncRank(std::string consoleId, JsonReply reply) {
    QuarnLog::debug(LogTag::fileProvider, "XPC [getSyncRank]", consoleId);
    // The pattern of the plain requests: a lambda with its own copies that calls one service
    // method, and runAndReply for the task and the reply.
    runAndReply([service = service, consoleId]() { return service->getSyncRank(consoleId); },
                std::move(reply));
}

// 5
void XPCBridge::getRootChildren(std::string consoleId, JsonReply reply) {
    QuarnLog::debug(LogTag::fileProvider, "XPC [getRootChildren]", consoleId);
    runAndReply([service = service, consoleId]() { return service->getRootChildren(consoleId); },
                std::move(reply));
}

// 6
void XPCBridge::enumerateChanges(std::string consoleId, std::string anchor, std::int32_t limit,
                                 JsonReply reply) {
    QuarnLog::debug(
        LogTag::fileProvider,
        LogText::join("XPC [enumerateChanges]: anchor=", LogText::changeAnchor(anchor), " limit=", limit),
        consoleId);
    // Always a quick query: the extension does not wait for changes to come.
    runAndReply([service = service, consoleId, anchor = std::move(anchor),
                 limit]() { return service->enumerateChanges(consoleId, anchor, limit, 0); },
                std::move(reply));
}

// 7
void XPCBridge::enumerateItems(std::string consoleId, std::string fileId, std::int32_t limit,
                               std::optional<std::string> cursor, bool recursive, JsonReply reply) {
    QuarnLog::debug(LogTag::fileProvider,
                    LogText::join("XPC [enumerateItems]: fileId=", fileId, " limit=", limit,
                                  " cursor=", cursor, " recursive=", recursive),
                    consoleId);
    // Does not go through runAndReply, because the task has to tell folderEnumeration about the
    // page between the response and the reply.
    runtime::spawn(requestExecutor,
                   Tasks::enumerateItems(shared_from_this(), std::move(consoleId), std::move(fileId), limit,
                                         std::move(cursor), recursive, std::move(reply)));
}

// 8
void XPCBridge::getItemMetadata(std::string consoleId, std::string fileId, JsonReply reply) {
    QuarnLog::debug(LogTag::fileProvider, LogText::join("XPC [getItemMetadata]: fileId=", fileId), consoleId);
    runAndReply([service = service, consoleId,
                 fileId = std::move(fileId)]() { return service->getItemMetadata(consoleId, fileId); },
                std::move(reply));
}

// 9
void XPCBridge::createFolder(std::string consoleId, std::string parentId, std::string name, JsonReply reply) {
    QuarnLog::info(LogTag::fileProvider,
                   LogText::join("XPC [createFolder]: parentId=", parentId, " name=", name), consoleId);
    runAndReply([service = service, consoleId, parentId = std::move(parentId),
                 name = std::move(name)]() { return service->createFolder(consoleId, parentId, name); },
                std::move(reply));
}

// 10
void XPCBridge::modifyItem(std::string consoleId, std::string fileId, std::uint32_t action,
                           std::optional<std::string> name, std::optional<std::string> parentId,
                           std::optional<std::string> mtag, JsonReply reply) {
    // Tested before the cast, so only the numbers 0 to 2 become an operation. The value is
    // unsigned and needs no lower bound. A refused request is answered at once and never reaches
    // the service.
    if (action > kLastFileOperation) {
        QuarnLog::error(LogTag::fileProvider,
                        LogText::join("XPC [modifyItem]: invalid action=", action, " for fileId=", fileId),
                        consoleId);
        reply(std::nullopt, common::makeXPCError(XPCErrorCode::invalidFileOperation,
                                                 LogText::join("Invalid file operation: ", action)));
        return;
    }
    const auto operation = static_cast<common::QuarnFileOperation>(action);
    QuarnLog::info(LogTag::fileProvider,
                   LogText::join("XPC [modifyItem]: fileId=", fileId, " action=", caseName(operation),
                                 " name=", name, " parentId=", parentId, " mtag=", mtag),
                   consoleId);
    // Name, parent and mtag are passed on as optionals, whichever operation was asked for; the
    // bridge does not check that they fit it.
    runAndReply(
        [service = service, consoleId, fileId = std::move(fileId), operation, name = std::move(name),
         parentId = std::move(parentId), mtag = std::move(mtag)]() {
            return service->modifyItem(consoleId, fileId, operation, name, parentId, mtag);
        },
        std::move(reply));
}

// 11
void XPCBridge::deleteItem(std::string consoleId, std::string fileId, std::optional<std::string> ctag,
                           std::optional<std::string> anchor, JsonReply reply) {
    // This form of the anchor is for the log only, with "nil" for a missing one. The service gets
    // the anchor itself, which is moved into the lambda below after this line has read it.
    const std::string shownAnchor = anchor ? LogText::deleteAnchor(*anchor) : std::string("nil");
    QuarnLog::info(
        LogTag::fileProvider,
        LogText::join("XPC [deleteItem]: fileId=", fileId, " ctag=", ctag, " anchor=", shownAnchor),
        consoleId);
    runAndReply(
        [service = service, consoleId, fileId = std::move(fileId), ctag = std::move(ctag),
         anchor = std::move(anchor)]() { return service->deleteItem(consoleId, fileId, ctag, anchor); },
        std::move(reply));
}

// 12
void XPCBridge::getThumbnail(std::string consoleId, std::string fileId, ContentReply reply) {
    QuarnLog::debug(LogTag::fileProvider, LogText::join("XPC [getThumbnail]: fileId=", fileId), consoleId);
    // Replies in the content form, so the image bytes travel as raw data beside the JSON.
    runAndReplyWithContent(
        [service = service, consoleId, fileId = std::move(fileId)]() {
            return service->getThumbnail(consoleId, fileId);
        },
        std::move(reply));
}

// 13
void XPCBridge::downloadFile(std::string consoleId, std::string fileId, std::string localPath,
                             std::uint64_t fileSize, std::optional<std::string> ctag, std::string operationId,
                             JsonReply reply) {
    QuarnLog::info(LogTag::fileProvider,
                   LogText::join("XPC [downloadFile]: fileId=", fileId, " size=", fileSize,
                                 " operationId=", LogText::operationId(operationId)),
                   consoleId);
    // Refused before anything is tracked or started, so the maps hold no entry for the request and
    // the reply here is the only one.
    if (!isInTransferArea(localPath, "downloadFile", "localPath", consoleId)) {
        reply(std::nullopt, generalFailure("The download target lies outside the shared transfer area."));
        return;
    }
    // Has to be asked for here, while the request is being handled: the call takes no argument
    // that would name the request, and the transfer itself runs later on the pool. The result may
    // be empty, and trackTransfer provides for that.
    const auto connection = platform::xpc::currentConnection();
    // Creating the coroutine runs none of it; asio awaitables start when they are awaited. The ids
    // are copied here and moved in the next statement, so the two statements cannot change places.
    auto operation = Tasks::download(weak_from_this(), consoleId, std::move(fileId), std::move(localPath),
                                     fileSize, std::move(ctag), operationId, std::move(reply));
    trackTransfer(std::move(operationId), std::move(consoleId), connection, std::move(operation));
}

// 14
void XPCBridge::fetchContent(std::string consoleId, std::string fileId, std::uint64_t startByte,
                             std::uint64_t endByte, std::optional<std::string> ctag, std::string operationId,
                             ContentReply reply) {
    QuarnLog::debug(LogTag::fileProvider,
                    LogText::join("XPC [fetchContent]: fileId=", fileId, " range=", startByte, "-", endByte,
                                  " operationId=", LogText::operationId(operationId)),
                    consoleId);
    // A fetch without an id is not tracked: the maps are keyed by the id, and several such fetches
    // would overwrite each other's entries. It runs as a plain request, which cannot be cancelled
    // by id or by a dropped connection.
    if (operationId.empty()) {
        runAndReplyWithContent(
            [service = service, consoleId, fileId = std::move(fileId), startByte, endByte,
             ctag = std::move(ctag)]() {
                return service->fetchContent(consoleId, fileId, startByte, endByte, ctag, "");
            },
            std::move(reply));
        return;
    }
    // From here on the fetch is handled like a download: tied to the connection it came in on and
    // registered under its id.
    const auto connection = platform::xpc::currentConnection();
    auto operation = Tasks::fetch(weak_from_this(), consoleId, std::move(fileId), startByte, endByte,
                                  std::move(ctag), operationId, std::move(reply));
    trackTransfer(std::move(operationId), std::move(consoleId), connection, std::move(operation));
}

// 15
void XPCBridge::uploadFile(std::string consoleId, std::string parentId, std::string name,
                           std::string filePath, std::uint64_t fileSize, std::optional<std::string> ctag,
                           std::optional<std::string> modifyTime, bool ifNotExists, std::string operationId,
                           JsonReply reply) {
    QuarnLog::info(
        LogTag::fileProvider,
        LogText::join("XPC [uploadFile]: parentId=", parentId, " name=", name, " size=", fileSize,
                      " precondition=", ctag.has_value(), " modifyTime=", modifyTime,
                      " ifNotExists=", ifNotExists, " operationId=", LogText::operationId(operationId)),
        consoleId);
    // The check counts for more than reading here, because upload() removes this file once the
    // service has accepted it.
    if (!isInTransferArea(filePath, "uploadFile", "filePath", consoleId)) {
        reply(std::nullopt, generalFailure("The staged upload lies outside the shared transfer area."));
        return;
    }
    const auto connection = platform::xpc::currentConnection();
    // The reply moves into the coroutine, so from this point the transfer is the one that has to
    // answer.
    auto operation = Tasks::upload(weak_from_this(), consoleId, std::move(parentId), std::move(name),
                                   std::move(filePath), fileSize, std::move(ctag), std::move(modifyTime),
                                   ifNotExists, operationId, std::move(reply));
    trackTransfer(std::move(operationId), std::move(consoleId), connection, std::move(operation));
}

// 16
void XPCBridge::cancelTask(std::string consoleId, std::string taskId, BoolReply reply) {
    QuarnLog::info(LogTag::fileProvider,
                   LogText::join("XPC [cancelTask]: taskId=", LogText::operationId(taskId)), consoleId);
    // Both cancels have to run, so their results are stored before they are combined. Written as
    // one expression with ||, the service would not be told whenever the local task was found.
    const bool local = cancelTransfer(taskId);
    const bool remote = service->cancelTask(consoleId, taskId);
    reply(local || remote);
}

// 17
void XPCBridge::showShareLinkWindow(std::string consoleId, std::string fileId, ErrorReply reply) {
    QuarnLog::info(LogTag::fileProvider, LogText::join("XPC [showShareLinkWindow]: fileId=", fileId),
                   consoleId);
    // Runs on the main loop and holds the bridge weakly, so a posted request does nothing if the
    // bridge has gone in the meantime. The ids are copied because this method returns before the
    // lambda runs.
    mainLoop.post([weakBridge = weak_from_this(), consoleId, fileId] {
        const auto bridge = weakBridge.lock();
        // Two steps can fail, a bridge that is gone and a host that is gone, and both end in an
        // empty hook. The local pointer keeps the host alive while the hook runs.
        const auto manager =
            bridge ? bridge->connectionManager.load().lock() : std::shared_ptr<XPCBridgeHost>();
        const auto hook = manager ? manager->showShareLinkWindowHook() : XPCBridgeHost::ShareLinkHook();
        if (hook) {
            hook(consoleId, fileId);
        }
    });
    // Sent without waiting for the main loop: an empty error means that the request was taken, not
    // that a window is open.
    reply(std::nullopt);
}

// 18
void XPCBridge::notifyLowLocalStorage(bool fromFileViewer, ErrorReply reply) {
    QuarnLog::info(LogTag::fileProvider,
                   LogText::join("XPC [notifyLowLocalStorage] from FPE (fileViewer: ", fromFileViewer, ")"));
    // Follows showShareLinkWindow: the hook is looked up when the posted work runs, so one that
    // was set after the request came in is still found.
    mainLoop.post([weakBridge = weak_from_this(), fromFileViewer] {
        const auto bridge = weakBridge.lock();
        const auto manager =
            bridge ? bridge->connectionManager.load().lock() : std::shared_ptr<XPCBridgeHost>();
        const auto hook = manager ? manager->notifyLowLocalStorageHook() : XPCBridgeHost::LowStorageHook();
        if (hook) {
            hook(fromFileViewer);
        }
    });
    reply(std::nullopt);
}

// 19
void XPCBridge::notifyLockedQuarnOpen(std::string fileName, ErrorReply reply) {
    QuarnLog::info(LogTag::fileProvider, LogText::join("XPC [notifyLockedQuarnOpen] from FPE: ", fileName));
    // The same route once more, with the file name copied into the posted work; without a hook the
    // notice is dropped.
    mainLoop.post([weakBridge = weak_from_this(), fileName] {
        const auto bridge = weakBridge.lock();
        const auto manager =
            bridge ? bridge->connectionManager.load().lock() : std::shared_ptr<XPCBridgeHost>();
        const auto hook = manager ? manager->notifyLockedQuarnOpenHook() : XPCBridgeHost::LockedQuarnHook();
        if (hook) {
            hook(fileName);
        }
    });
    reply(std::nullopt);
}

// For requests that answer with JSON. The strong pointer keeps the bridge alive until the reply
// has been sent. The task handle is not kept, so these requests cannot be cancelled through
// cancelTask's local part.
void XPCBridge::runAndReply(ResponseOperation operation, JsonReply reply) {
    runtime::spawn(requestExecutor,
                   Tasks::replyingFull(shared_from_this(), std::move(operation), std::move(reply)));
}

// The counterpart for responses that carry raw data beside their JSON; lifetime and cancelling are
// as in runAndReply.
void XPCBridge::runAndReplyWithContent(ResponseOperation operation, ContentReply reply) {
    runtime::spawn(requestExecutor,
                   Tasks::replyingContent(shared_from_this(), std::move(operation), std::move(reply)));
}

// Starts a transfer and enters it in the three maps under its operation id: the task for
// cancelling, the console for telling the service, and the connection for finding orphans.
void XPCBridge::trackTransfer(std::string operationId, std::string consoleId,
                              std::optional<XPCConnectionId> connection, asio::awaitable<void> operation) {
    // The task is made and registered in one section, and its clean-up takes the same lock: however fast
    // the transfer ends, its entries are never removed before they were written. spawn() only queues the
    // task, so nothing of the transfer runs while the lock is held.
    std::lock_guard lock(transferLock);
    const runtime::TaskHandle task =
        runtime::spawn(requestExecutor, Tasks::tracked(weak_from_this(), operationId, std::move(operation)));
    // A transfer that comes in under an id already in use takes over the entries. The earlier task
    // is not cancelled by this; it runs on, and its clean-up finds a foreign task id and leaves
    // the entries alone.
    transferTasks[operationId] = task;
    // The task id is stored beside the console because this entry can outlive the task entry, and
    // transferEnded must still be able to tell whose it is.
    transferConsoles[operationId] = TransferConsole{std::move(consoleId), task.id()};
    // A transfer without a connection must not inherit the connection of an earlier transfer under the same
    // id: a drop of that connection would cancel it.
    if (connection) {
        transferConnections[operationId] = *connection;
    } else {
        transferConnections.erase(operationId);
    }
}

// Returns true if a task was registered under the id. A second call for the same id finds nothing
// and returns false, even if the first task is still winding down.
bool XPCBridge::cancelTransfer(const std::string& operationId) {
    runtime::TaskHandle task;
    {
        std::lock_guard lock(transferLock);
        if (const auto found = transferTasks.find(operationId); found != transferTasks.end()) {
            // The handle is taken out under the lock and cancelled after the lock is released, so
            // work set off by the cancel does not meet a held transferLock, which transferEnded
            // needs.
            task = std::move(found->second);
            transferTasks.erase(found);
        }
        transferConnections.erase(operationId);
        // The console entry stays until the task's own clean-up.
    }
    if (!task) {
        return false;
    }
    task.cancel();
    return true;
}

// Cancels what was started over a connection that has dropped and leaves the rest alone. If one
// connection owns transfers a and b and another owns c, the loss of the first cancels a and b, and
// c goes on.
void XPCBridge::cancelOrphanedTransfers(XPCConnectionId connection) {
    struct Orphan {
        std::string operationId;
        runtime::TaskHandle task;
        std::optional<std::string> consoleId;
    };
    std::vector<Orphan> orphans;
    {
        std::lock_guard lock(transferLock);
        // The ids are collected first because the loop below erases from transferConnections,
        // which must not happen while a range-based for loop is walking over it.
        std::vector<std::string> operationIds;
        for (const auto& [operationId, owner] : transferConnections) {
            if (owner == connection) {
                operationIds.push_back(operationId);
            }
        }
        for (const auto& operationId : operationIds) {
            if (const auto task = transferTasks.find(operationId); task != transferTasks.end()) {
                // The console is looked up before its entry is erased below, since the service can
                // only be told to cancel with both the console and the operation id.
                const auto console = transferConsoles.find(operationId);
                orphans.push_back(Orphan{operationId, std::move(task->second),
                                         console != transferConsoles.end()
                                             ? std::optional(console->second.consoleId)
                                             : std::nullopt});
                transferTasks.erase(task);
            }
            // Erased even when no task was found, so nothing under this id still points at the
            // lost connection. Unlike in cancelTransfer the console entry goes too, and the task's
            // own clean-up will simply find nothing.
            transferConnections.erase(operationId);
            transferConsoles.erase(operationId);
        }
    }
    // A connection that drops without running transfers is the normal case and leaves no line in
    // the log.
    if (orphans.empty()) {
        return;
    }
    QuarnLog::warn(LogTag::fileProvider, LogText::join("Connection dropped — cancelling ", orphans.size(),
                                                       " orphaned transfer(s)"));
    // Runs without the lock, on the handles collected above. The service is told first and the
    // local task is cancelled afterwards, whatever the service answers.
    for (const auto& orphan : orphans) {
        if (orphan.consoleId) {
            service->cancelTask(*orphan.consoleId, orphan.operationId);
        }
        orphan.task.cancel();
    }
}

// Called from the progress callback of a transfer. The host is locked anew for each report, so
// progress is dropped once it has gone and reaches a new one as soon as setConnectionManager has
// stored it.
void XPCBridge::forwardProgress(const std::string& operationId, std::uint64_t current, std::uint64_t total) {
    if (const auto manager = connectionManager.load().lock()) {
        manager->broadcastProgress(operationId, current, total);
    }
}

// Called by tracked() when its operation is over, also after a cancel. For example, task 7 was
// started under an id that task 8 has since taken over: when 7 ends it finds 8 in the maps and
// removes nothing.
void XPCBridge::transferEnded(const std::string& operationId, std::uint64_t taskId) {
    std::lock_guard lock(transferLock);
    // Only this task's own entries go: an id taken over by a later transfer stays that transfer's, so that it
    // can still be cancelled.
    if (const auto task = transferTasks.find(operationId);
        task != transferTasks.end() && task->second.id() == taskId) {
        transferTasks.erase(task);
        // This map stores no task id of its own, so its entry goes together with the matching task
        // entry. If that one is already gone, cancelTransfer or cancelOrphanedTransfers has
        // removed the connection as well.
        transferConnections.erase(operationId);
    }
    // Tested apart from the task entry because after cancelTransfer only the console entry is
    // left, and it is removed here.
    if (const auto console = transferConsoles.find(operationId);
        console != transferConsoles.end() && console->second.taskId == taskId) {
        transferConsoles.erase(console);
    }
}

// A copy of what the maps hold for the id, taken under one lock so that the parts belong together.
// They need not all be present: after cancelTransfer and before the task has ended, hasTask is
// false and there is no connection, but consoleId is still set.
std::optional<XPCBridge::TrackedTransfer> XPCBridge::trackedTransfer(const std::string& operationId) const {
    std::lock_guard lock(transferLock);
    TrackedTransfer entry;
    entry.hasTask = transferTasks.contains(operationId);
    if (const auto connection = transferConnections.find(operationId);
        connection != transferConnections.end()) {
        entry.connection = connection->second;
    }
    if (const auto console = transferConsoles.find(operationId); console != transferConsoles.end()) {
        entry.consoleId = console->second.consoleId;
    }
    // Nothing is returned only if none of the three maps knows the id.
    if (!entry.hasTask && !entry.connection && !entry.consoleId) {
        return std::nullopt;
    }
    return entry;
}

std::size_t XPCBridge::trackedTransferCount() const {
    std::lock_guard lock(transferLock);
    // The maps can hold different ids, so the count is the size of their union. With a in all
    // three and b only among the consoles the result is 2, where adding up the sizes would give 4.
    std::set<std::string> ids;
    for (const auto& entry : transferTasks) {
        ids.insert(entry.first);
    }
    for (const auto& entry : transferConnections) {
        ids.insert(entry.first);
    }
    for (const auto& entry : transferConsoles) {
        ids.insert(entry.first);
    }
    return ids.size();
}

}  // namespace quarn
