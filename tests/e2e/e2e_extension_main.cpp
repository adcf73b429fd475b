// orvex-quarn-e2e-extension: the extension program of the end-to-end tests. It runs the extension framework
// exactly as orvex-quarn-provider does and, once the application has connected and the root was listed,
// downloads Documents/readme.txt through the application's bridge into the shared transfer area. It logs
// one line through the extension's log: "E2E download: <n> bytes to <path>" (n read back from the file) or
// "E2E download failed: <reason>". Then it puts the bytes at Documents/readme.txt in the domain's folder and
// records the folder and the file in the domain's item table, materialized and synced, as an extension does
// once a file is opened: "E2E materialized: <path>" or "E2E materialize failed: <reason>", and asks the
// application for the share-link window of the file. The rest it does only when the test asks (see
// serveRequests below).
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/ipc/sdk_http_response.hpp"
#include "common/ipc/sdk_service_protocol.hpp"
#include "common/ipc/sdk_service_remote_proxy.hpp"
#include "common/items/item_state_manager.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/sync/shared_transfer_paths.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "fennor/connected_action.hpp"
#include "fennor/extension_main.hpp"
#include "platform/fileprovider/domain_registry_file.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/item_copy.hpp"
#include "platform/fileprovider/item_table.hpp"
#include "platform/foundation/private_file.hpp"
#include "runtime/continuation.hpp"
#include "runtime/pool.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"

namespace {

using quarn::common::LogTag;
using quarn::common::LogText;
using quarn::common::QuarnLog;
using Json = nlohmann::json;
using quarn::platform::xpc::XPCBytes;
using quarn::platform::xpc::XPCError;

constexpr const char* kFolderName = "Documents";
constexpr const char* kFileName = "readme.txt";
constexpr const char* kTargetName = "e2e-readme.txt";
constexpr const char* kOperationId = "e2e-download-readme";
constexpr std::int32_t kPageSize = 50;

// Reports the outcome once: the first report wins, later ones are dropped.
class Outcome {
  public:
    explicit Outcome(std::string consoleId) : consoleId_(std::move(consoleId)) {}

    void succeeded(std::uintmax_t bytes, const std::filesystem::path& target) {
        if (!reported_.exchange(true)) {
            QuarnLog::info(LogTag::fileProvider,
                           LogText::join("E2E download: ", bytes, " bytes to ", target.string()), consoleId_);
        }
    }
    void failed(const std::string& reason) {
        if (!reported_.exchange(true)) {
            QuarnLog::error(LogTag::fileProvider, "E2E download failed: " + reason, consoleId_);
        }
    }

  private:
    const std::string consoleId_;
    std::atomic<bool> reported_{false};
};

// The console's successful answer in one reply of the bridge; throws with the reason when there is none.
quarn::common::SDKHTTPResponse answerOf(const std::optional<XPCBytes>& json,
                                        const std::optional<XPCError>& error) {
    if (error) {
        throw std::runtime_error(error->description);
    }
    if (!json) {
        throw std::runtime_error("the reply carries no JSON");
    }
    auto response = quarn::common::SDKHTTPResponse::decodeJSON(*json);
    if (!response.success) {
        throw std::runtime_error(LogText::join("the console answered HTTP ", response.errorCode));
    }
    return response;
}

// The item named `name` among the "items" of a listing body; none when it is not there.
std::optional<Json> itemNamed(const Json& listing, const std::string& name) {
    const auto items = listing.find("items");
    if (items == listing.end() || !items->is_array()) {
        throw std::runtime_error("the listing has no items");
    }
    for (const auto& item : *items) {
        if (item.is_object() && item.value("name", std::string()) == name) {
            return item;
        }
    }
    return std::nullopt;
}

// The domain's root folder, as the File Provider system's registry names it.
std::filesystem::path domainFolder(const quarn::platform::Folders& folders, const std::string& domainId) {
    const auto registry = quarn::platform::readPrivateFile(
        folders.stateDir() / "fileprovider" / "domains.json", {.maxBytes = 4 * 1024 * 1024});
    if (!registry) {
        throw std::runtime_error("there is no domain registry");
    }
    for (const auto& entry : quarn::platform::decodeRegistry(*registry)) {
        if (entry.domain.identifier == domainId) {
            return folders.domainsDir() / entry.folderName;
        }
    }
    throw std::runtime_error("the domain is not registered");
}

// The chain of requests: list the folder page by page, then download the file. Each reply block holds the
// chain; the proxy's error handler holds only the outcome, so a failed call is reported even when its reply
// block (and with it the chain) is released first.
class ReadmeDownload : public std::enable_shared_from_this<ReadmeDownload> {
    struct Passkey {};

  public:
    static void start(const quarn::fennor::ConnectedContext& context) {
        auto outcome = std::make_shared<Outcome>(context.consoleId);
        const auto target = quarn::common::SharedTransferPaths(context.environment).directory();
        if (target.empty()) {
            outcome->failed("the shared transfer area is unavailable");
            return;
        }
        std::shared_ptr<quarn::common::SDKServiceRemoteProxy> service =
            quarn::common::SDKServiceRemoteProxy::forConnection(
                context.connection, [outcome](const XPCError& error) {
                    outcome->failed("the bridge failed: " + error.description);
                });
        if (!service) {
            outcome->failed("the connection does not call the service");
            return;
        }
        const auto folder = itemNamed(Json::parse(context.rootListing), kFolderName);
        if (!folder) {
            outcome->failed(std::string(kFolderName) + " is not in the root listing");
            return;
        }
        const auto chain = std::make_shared<ReadmeDownload>(Passkey{}, std::move(service), context.consoleId,
                                                            target / kTargetName, outcome,
                                                            context.environment.folders, context.domainId);
        chain->listPage(folder->at("id").get<std::string>(), std::nullopt);
    }

    ReadmeDownload(Passkey, std::shared_ptr<quarn::common::SDKServiceRemoteProxy> service,
                   std::string consoleId, std::filesystem::path target, std::shared_ptr<Outcome> outcome,
                   quarn::platform::Folders folders, std::string domainId)
        : service_(std::move(service)),
          consoleId_(std::move(consoleId)),
          target_(std::move(target)),
          outcome_(std::move(outcome)),
          folders_(std::move(folders)),
          domainId_(std::move(domainId)) {}

  private:
    void listPage(std::string folderId, std::optional<std::string> cursor) {
        QuarnLog::info(LogTag::fileProvider, "E2E: listing " + std::string(kFolderName), consoleId_);
        service_->enumerateItems(
            consoleId_, folderId, kPageSize, std::move(cursor), false,
            [self = shared_from_this(), folderId](std::optional<XPCBytes> json,
                                                  std::optional<XPCError> error) {
                try {
                    self->pageListed(folderId, Json::parse(answerOf(json, error).data));
                } catch (const std::exception& failure) {
                    self->outcome_->failed(std::string("listing ") + kFolderName + ": " + failure.what());
                }
            });
    }

    void pageListed(const std::string& folderId, const Json& page) {
        if (const auto file = itemNamed(page, kFileName)) {
            folderId_ = folderId;
            fileId_ = file->at("id").get<std::string>();
            download(*file);
            return;
        }
        const auto cursor = page.find("cursor");
        if (cursor != page.end() && cursor->is_string()) {
            listPage(folderId, cursor->get<std::string>());
            return;
        }
        outcome_->failed(std::string(kFileName) + " is not in " + kFolderName);
    }

    void download(const Json& file) {
        const auto fileId = file.at("id").get<std::string>();
        fileId_ = fileId;
        const auto size = file.value("size", std::uint64_t{0});
        std::optional<std::string> ctag;
        if (const auto found = file.find("ctag"); found != file.end() && found->is_string()) {
            ctag = found->get<std::string>();
        }
        QuarnLog::info(LogTag::fileProvider, "E2E: downloading " + std::string(kFileName), consoleId_);
        service_->downloadFile(
            consoleId_, fileId, target_.string(), size, std::move(ctag), kOperationId,
            [self = shared_from_this()](std::optional<XPCBytes> json, std::optional<XPCError> error) {
                try {
                    answerOf(json, error);
                    self->downloaded();
                    self->askForShareLinkWindow();
                } catch (const std::exception& failure) {
                    self->outcome_->failed(failure.what());
                }
            });
    }

    void downloaded() {
        std::error_code error;
        const auto bytes = std::filesystem::file_size(target_, error);
        if (error) {
            outcome_->failed("the downloaded file cannot be read: " + error.message());
            return;
        }
        outcome_->succeeded(bytes, target_);
        try {
            materialize();
        } catch (const std::exception& failure) {
            QuarnLog::error(LogTag::fileProvider, std::string("E2E materialize failed: ") + failure.what(),
                            consoleId_);
        }
    }

    void materialize() {
        const auto folder = domainFolder(folders_, domainId_) / kFolderName;
        quarn::platform::Folders::ensurePrivateDirectory(folder);
        const auto copy = folder / kFileName;
        std::filesystem::copy_file(target_, copy, std::filesystem::copy_options::overwrite_existing);
        struct ::stat status {};
        if (::stat(copy.c_str(), &status) != 0) {
            throw std::runtime_error("the copy cannot be read");
        }
        quarn::platform::FileProviderItem documents;
        documents.itemIdentifier = folderId_;
        documents.parentItemIdentifier = std::string(quarn::platform::kRootContainerItemIdentifier);
        documents.filename = kFolderName;
        documents.contentType = std::string(quarn::platform::kFolderContentType);
        documents.isFolder = true;
        documents.materialized = true;
        quarn::platform::FileProviderItem readme;
        readme.itemIdentifier = fileId_;
        readme.parentItemIdentifier = folderId_;
        readme.filename = kFileName;
        readme.contentType = "public.plain-text";
        readme.materialized = true;
        readme.syncedSize = static_cast<std::uint64_t>(status.st_size);
        readme.syncedModificationNanoseconds = quarn::platform::modificationNanoseconds(status);
        quarn::platform::ItemTable(quarn::platform::ItemTable::fileFor(folders_, domainId_))
            .record({documents, readme});
        QuarnLog::info(LogTag::fileProvider, "E2E materialized: " + copy.string(), consoleId_);
    }

    // As the extension's share action does: asks the application for the share-link window of the file just
    // downloaded, and logs "E2E share link window: asked" or "E2E share link window failed: <reason>".
    void askForShareLinkWindow() {
        service_->showShareLinkWindow(
            consoleId_, fileId_, [consoleId = consoleId_](std::optional<XPCError> error) {
                if (error) {
                    QuarnLog::error(LogTag::fileProvider,
                                    "E2E share link window failed: " + error->description, consoleId);
                } else {
                    QuarnLog::info(LogTag::fileProvider, "E2E share link window: asked", consoleId);
                }
            });
    }

    const std::shared_ptr<quarn::common::SDKServiceRemoteProxy> service_;
    const std::string consoleId_;
    const std::filesystem::path target_;
    const std::shared_ptr<Outcome> outcome_;
    const quarn::platform::Folders folders_;
    const std::string domainId_;
    std::string folderId_;
    std::string fileId_;
};

// The requests the test makes, each once, by creating a file named after it in the run's runtime folder
// (checked every 100 ms for 120 s). Each logs one line through the extension's log when it is done, or
// "E2E <request> failed: <reason>":
//   e2e-record-failure  records one failed upload in the sync log for the domain, as the real extension
//                       records a failure: "E2E failure recorded"
//   e2e-low-storage     reports low local storage from a file viewer: "E2E low storage: reported"
//   e2e-locked-quarn    reports that the user tried to open kLockedFileName: "E2E locked quarn: reported"
//   e2e-upload          uploads kUploadBytes bytes as Documents/kUploadName, staged in the shared transfer
//                       area: "E2E upload: accepted" or "E2E upload refused: <reason>"
//   e2e-folder-listing  lists Documents one item a page: after the first page ("E2E folder listing: first
//                       page of Documents") it asks for that page again every second until the test creates
//                       "e2e-folder-listing-end", then reads the remaining pages ("E2E folder listing: last
//                       page of Documents after <n> pages")
//   e2e-pin             downloads Photos/about.txt and Documents/Projects/plan.md through the bridge, puts
//                       them in the domain's folder recorded materialized, and pins about.txt and the folder
//                       Projects, as the extension keeps pins: "E2E pinned file: <path>" and "E2E pinned
//                       folder: <path>"
constexpr int kRequestChecks = 1200;
constexpr auto kRequestCheckInterval = std::chrono::milliseconds(100);
constexpr const char* kLockedFileName = "Budget 2026.numbers";
constexpr const char* kUploadName = "e2e-upload.bin";
constexpr std::uint64_t kUploadBytes = 64 * 1024;
constexpr int kBusyListings = 300;

// What the requests share. Made once the application has connected; read-only afterwards.
struct RequestLink {
    std::shared_ptr<quarn::common::SDKServiceRemoteProxy> service;
    quarn::runtime::PoolExecutor executor;
    std::string domainId;
    std::string consoleId;
    quarn::platform::Folders folders;
    std::filesystem::path runtimeDir;
    std::filesystem::path transfers;
    Json rootListing;
    std::shared_ptr<quarn::common::SyncLogManager> syncLog;
    std::shared_ptr<quarn::common::ItemStateManager> itemStates;
};
using Link = std::shared_ptr<const RequestLink>;
using JsonAnswer = std::pair<std::optional<XPCBytes>, std::optional<XPCError>>;

bool requested(const Link& link, const std::string& trigger) {
    std::error_code error;
    return std::filesystem::exists(link->runtimeDir / trigger, error);
}

std::optional<std::string> cursorOf(const Json& page) {
    const auto cursor = page.find("cursor");
    if (cursor != page.end() && cursor->is_string() && !cursor->get<std::string>().empty()) {
        return cursor->get<std::string>();
    }
    return std::nullopt;
}

Json rootItemNamed(const Link& link, const std::string& name) {
    auto item = itemNamed(link->rootListing, name);
    if (!item) {
        throw std::runtime_error(name + " is not in the root listing");
    }
    return *item;
}

// A call of the bridge whose reply carries only an error; throws with its description.
template <class Call>
quarn::asio::awaitable<void> withoutError(Call call) {
    auto start = [call](quarn::runtime::Continuation<std::optional<XPCError>> done) {
        call([done](std::optional<XPCError> error) { done.resume(std::move(error)); });
    };
    const auto error = co_await quarn::runtime::withContinuation<std::optional<XPCError>>(start);
    if (error) {
        throw std::runtime_error(error->description);
    }
}

// A call of the bridge whose reply carries the console's answer.
template <class Call>
quarn::asio::awaitable<JsonAnswer> jsonAnswer(Call call) {
    auto start = [call](quarn::runtime::Continuation<JsonAnswer> done) {
        call([done](std::optional<XPCBytes> json, std::optional<XPCError> error) {
            done.resume(JsonAnswer{std::move(json), std::move(error)});
        });
    };
    co_return co_await quarn::runtime::withContinuation<JsonAnswer>(start);
}

quarn::asio::awaitable<Json> listPage(Link link, std::string folderId, std::int32_t limit,
                                      std::optional<std::string> cursor) {
    auto call = [link, folderId, limit, cursor](quarn::common::SDKServiceProtocol::JsonReply reply) {
        link->service->enumerateItems(link->consoleId, folderId, limit, cursor, false, std::move(reply));
    };
    const auto answer = co_await jsonAnswer(call);
    co_return Json::parse(answerOf(answer.first, answer.second).data);
}

quarn::asio::awaitable<Json> itemIn(Link link, std::string folderId, std::string name) {
    std::optional<std::string> cursor;
    for (;;) {
        const auto page = co_await listPage(link, folderId, kPageSize, cursor);
        if (auto item = itemNamed(page, name)) {
            co_return *item;
        }
        cursor = cursorOf(page);
        if (!cursor) {
            throw std::runtime_error(name + " is not listed");
        }
    }
}

quarn::platform::FileProviderItem materializedItem(const Json& item, const std::string& parentId,
                                                   bool folder) {
    quarn::platform::FileProviderItem recorded;
    recorded.itemIdentifier = item.at("id").get<std::string>();
    recorded.parentItemIdentifier = parentId;
    recorded.filename = item.at("name").get<std::string>();
    recorded.contentType = folder ? std::string(quarn::platform::kFolderContentType) : "public.plain-text";
    recorded.isFolder = folder;
    recorded.materialized = true;
    return recorded;
}

// Downloads the file at `names` (from the root down) through the bridge and puts it in the domain's folder,
// recorded materialized and synced with every folder above it. Answers the items listed, root first, and
// the path of the copy.
quarn::asio::awaitable<std::pair<std::vector<Json>, std::filesystem::path>> materializePath(
    Link link, std::vector<std::string> names) {
    std::vector<Json> chain{rootItemNamed(link, names.front())};
    for (std::size_t level = 1; level < names.size(); ++level) {
        chain.push_back(co_await itemIn(link, chain.back().at("id").get<std::string>(), names[level]));
    }
    const auto target = link->transfers / ("e2e-" + names.back());
    auto call = [link, file = chain.back(), target](quarn::common::SDKServiceProtocol::JsonReply reply) {
        std::optional<std::string> ctag;
        if (const auto found = file.find("ctag"); found != file.end() && found->is_string()) {
            ctag = found->get<std::string>();
        }
        link->service->downloadFile(link->consoleId, file.at("id").get<std::string>(), target.string(),
                                    file.value("size", std::uint64_t{0}), std::move(ctag),
                                    "e2e-download-" + file.at("name").get<std::string>(), std::move(reply));
    };
    const auto answer = co_await jsonAnswer(call);
    answerOf(answer.first, answer.second);

    auto copy = domainFolder(link->folders, link->domainId);
    std::vector<quarn::platform::FileProviderItem> items;
    std::string parentId(quarn::platform::kRootContainerItemIdentifier);
    for (std::size_t level = 0; level + 1 < chain.size(); ++level) {
        copy /= names[level];
        items.push_back(materializedItem(chain[level], parentId, true));
        parentId = items.back().itemIdentifier;
    }
    quarn::platform::Folders::ensurePrivateDirectory(copy);
    copy /= names.back();
    std::filesystem::copy_file(target, copy, std::filesystem::copy_options::overwrite_existing);
    struct ::stat status {};
    if (::stat(copy.c_str(), &status) != 0) {
        throw std::runtime_error("the copy cannot be read");
    }
    auto file = materializedItem(chain.back(), parentId, false);
    file.syncedSize = static_cast<std::uint64_t>(status.st_size);
    file.syncedModificationNanoseconds = quarn::platform::modificationNanoseconds(status);
    items.push_back(std::move(file));
    quarn::platform::ItemTable(quarn::platform::ItemTable::fileFor(link->folders, link->domainId))
        .record(items);
    co_return std::make_pair(std::move(chain), std::move(copy));
}

quarn::asio::awaitable<void> recordFailure(Link link) {
    const auto id = link->syncLog->beginEntry(
        quarn::common::NewSyncLogEntry{link->domainId, link->consoleId, quarn::common::SyncOperation::upload,
                                       "e2e-item", "Documents/e2e.txt"});
    const bool failed = id && link->syncLog->failEntry(*id, quarn::common::SyncFailureKind::upload,
                                                       "serverError", "E2E failure");
    QuarnLog::info(LogTag::fileProvider,
                   failed ? "E2E failure recorded" : "E2E failure could not be recorded", link->consoleId);
    co_return;
}

quarn::asio::awaitable<void> reportLowStorage(Link link) {
    auto call = [link](quarn::common::SDKServiceProtocol::ErrorReply reply) {
        link->service->notifyLowLocalStorage(true, std::move(reply));
    };
    co_await withoutError(call);
    QuarnLog::info(LogTag::fileProvider, "E2E low storage: reported", link->consoleId);
}

quarn::asio::awaitable<void> reportLockedQuarn(Link link) {
    auto call = [link](quarn::common::SDKServiceProtocol::ErrorReply reply) {
        link->service->notifyLockedQuarnOpen(kLockedFileName, std::move(reply));
    };
    co_await withoutError(call);
    QuarnLog::info(LogTag::fileProvider, "E2E locked quarn: reported", link->consoleId);
}

quarn::asio::awaitable<void> upload(Link link) {
    const auto documentsId = rootItemNamed(link, kFolderName).at("id").get<std::string>();
    const auto staged = link->transfers / kUploadName;
    {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        out << std::string(kUploadBytes, 'u');
        if (!out.flush()) {
            throw std::runtime_error("the upload cannot be staged");
        }
    }
    std::filesystem::permissions(staged,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto call = [link, documentsId, staged](quarn::common::SDKServiceProtocol::JsonReply reply) {
        link->service->uploadFile(link->consoleId, documentsId, kUploadName, staged.string(), kUploadBytes,
                                  std::nullopt, std::nullopt, true, "e2e-upload", std::move(reply));
    };
    const auto answer = co_await jsonAnswer(call);
    try {
        answerOf(answer.first, answer.second);
        QuarnLog::info(LogTag::fileProvider, "E2E upload: accepted", link->consoleId);
    } catch (const std::exception& refusal) {
        QuarnLog::info(LogTag::fileProvider, std::string("E2E upload refused: ") + refusal.what(),
                       link->consoleId);
    }
}

quarn::asio::awaitable<void> listSlowly(Link link) {
    const auto documentsId = rootItemNamed(link, kFolderName).at("id").get<std::string>();
    auto page = co_await listPage(link, documentsId, 1, std::nullopt);
    if (!cursorOf(page)) {
        throw std::runtime_error(std::string(kFolderName) + " fits one page");
    }
    QuarnLog::info(LogTag::fileProvider, "E2E folder listing: first page of " + std::string(kFolderName),
                   link->consoleId);
    for (int checks = 1; !requested(link, "e2e-folder-listing-end"); ++checks) {
        if (checks > kRequestChecks) {
            throw std::runtime_error("the listing was never ended");
        }
        const bool slept = co_await quarn::runtime::sleepQuietly(kRequestCheckInterval);
        if (!slept) {
            co_return;
        }
        if (checks % 10 == 0) {
            page = co_await listPage(link, documentsId, 1, std::nullopt);
        }
    }
    int pages = 1;
    while (const auto cursor = cursorOf(page)) {
        page = co_await listPage(link, documentsId, 1, *cursor);
        ++pages;
    }
    QuarnLog::info(
        LogTag::fileProvider,
        LogText::join("E2E folder listing: last page of ", kFolderName, " after ", pages, " pages"),
        link->consoleId);
}

quarn::asio::awaitable<void> pinCopies(Link link) {
    const std::vector<std::string> aboutPath{"Photos", "about.txt"};
    const std::vector<std::string> planPath{kFolderName, "Projects", "plan.md"};
    const auto pinnedFile = co_await materializePath(link, aboutPath);
    const auto inPinnedFolder = co_await materializePath(link, planPath);
    const auto& projects = inPinnedFolder.first.at(1);
    if (!link->itemStates->setPinned(pinnedFile.first.back().at("id").get<std::string>(), true) ||
        !link->itemStates->setPinned(projects.at("id").get<std::string>(), true)) {
        throw std::runtime_error("the pins cannot be stored");
    }
    QuarnLog::info(LogTag::fileProvider, "E2E pinned file: " + pinnedFile.second.string(), link->consoleId);
    QuarnLog::info(LogTag::fileProvider, "E2E pinned folder: " + inPinnedFolder.second.parent_path().string(),
                   link->consoleId);
}

quarn::asio::awaitable<void> listBusily(Link link) {
    const auto documentsId = rootItemNamed(link, kFolderName).at("id").get<std::string>();
    std::vector<quarn::runtime::Task<Json>> listings;
    listings.reserve(kBusyListings);
    for (int i = 0; i < kBusyListings; ++i) {
        listings.push_back(
            quarn::runtime::spawn(link->executor, listPage(link, documentsId, kPageSize, std::nullopt)));
    }
    int answered = 0;
    for (const auto& listing : listings) {
        co_await listing.finished();
        answered += listing.error() ? 0 : 1;
    }
    QuarnLog::info(LogTag::fileProvider,
                   LogText::join("E2E busy listing: ", answered, " of ", kBusyListings, " answered"),
                   link->consoleId);
}

using RequestBody = quarn::asio::awaitable<void> (*)(Link);

quarn::asio::awaitable<void> runRequest(Link link, std::string name, RequestBody body) {
    try {
        co_await body(link);
    } catch (const std::exception& failure) {
        QuarnLog::error(LogTag::fileProvider, "E2E " + name + " failed: " + failure.what(), link->consoleId);
    }
}

// Starts each request once its trigger file appears.
quarn::asio::awaitable<void> serveRequests(Link link) {
    struct Request {
        const char* trigger;
        const char* name;
        RequestBody body;
        bool started = false;
    };
    std::vector<Request> requests{{"e2e-record-failure", "failure record", recordFailure},
                                  {"e2e-low-storage", "low storage", reportLowStorage},
                                  {"e2e-locked-quarn", "locked quarn", reportLockedQuarn},
                                  {"e2e-upload", "upload", upload},
                                  {"e2e-folder-listing", "folder listing", listSlowly},
                                  {"e2e-pin", "pin", pinCopies},
                                  {"e2e-busy-listing", "busy listing", listBusily}};
    for (int checks = 0; checks < kRequestChecks; ++checks) {
        bool waiting = false;
        for (auto& request : requests) {
            if (!request.started && requested(link, request.trigger)) {
                request.started = true;
                quarn::runtime::spawn(link->executor, runRequest(link, request.name, request.body));
            }
            waiting = waiting || !request.started;
        }
        if (!waiting) {
            co_return;
        }
        const bool slept = co_await quarn::runtime::sleepQuietly(kRequestCheckInterval);
        if (!slept) {
            co_return;
        }
    }
}

void startServingRequests(const quarn::fennor::ConnectedContext& context) {
    auto link = std::make_shared<RequestLink>(RequestLink{
        quarn::common::SDKServiceRemoteProxy::forConnection(
            context.connection,
            [consoleId = context.consoleId](const XPCError& error) {
                QuarnLog::error(LogTag::fileProvider, "E2E bridge failed: " + error.description, consoleId);
            }),
        context.environment.pool.executor(), context.domainId, context.consoleId, context.environment.folders,
        context.environment.folders.runtimeDir(),
        quarn::common::SharedTransferPaths(context.environment).directory(), Json::parse(context.rootListing),
        std::make_shared<quarn::common::SyncLogManager>(context.environment),
        std::make_shared<quarn::common::ItemStateManager>(context.environment)});
    if (!link->service) {
        throw std::runtime_error("the connection does not call the service");
    }
    const auto executor = link->executor;
    quarn::runtime::spawn(executor, serveRequests(std::move(link)));
}

}  // namespace

int main(int argc, char** argv) {
    return quarn::fennor::extensionMain(argc, argv, [](const quarn::fennor::ConnectedContext& context) {
        try {
            ReadmeDownload::start(context);
        } catch (const std::exception& failure) {
            QuarnLog::error(LogTag::fileProvider, std::string("E2E download failed: ") + failure.what(),
                            context.consoleId);
        }
        try {
            startServingRequests(context);
        } catch (const std::exception& failure) {
            QuarnLog::error(LogTag::fileProvider, std::string("E2E requests failed: ") + failure.what(),
                            context.consoleId);
        }
    });
}
