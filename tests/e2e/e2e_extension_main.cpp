// orvex-quarn-e2e-extension: the extension program of the end-to-end test. It runs the extension framework
// exactly as orvex-quarn-provider does and, once the application has connected and the root was listed,
// downloads Documents/readme.txt through the application's bridge into the shared transfer area. It logs
// one line through the extension's log: "E2E download: <n> bytes to <path>" (n read back from the file) or
// "E2E download failed: <reason>". Then it puts the bytes at Documents/readme.txt in the domain's folder and
// records the folder and the file in the domain's item table, materialized and synced, as an extension does
// once a file is opened: "E2E materialized: <path>" or "E2E materialize failed: <reason>". And once the
// test creates the file "e2e-record-failure" in the run's runtime folder (checked every 100 ms for 60 s), it
// records one failed upload in the sync log for its domain, as the real extension records a failure, and
// logs "E2E failure recorded".
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "common/ipc/sdk_http_response.hpp"
#include "common/ipc/sdk_service_remote_proxy.hpp"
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

    // The domain's root folder, as the File Provider system's registry names it.
    std::filesystem::path rootFolder() const {
        const auto registry = quarn::platform::readPrivateFile(
            folders_.stateDir() / "fileprovider" / "domains.json", {.maxBytes = 4 * 1024 * 1024});
        if (!registry) {
            throw std::runtime_error("there is no domain registry");
        }
        for (const auto& entry : quarn::platform::decodeRegistry(*registry)) {
            if (entry.domain.identifier == domainId_) {
                return folders_.domainsDir() / entry.folderName;
            }
        }
        throw std::runtime_error("the domain is not registered");
    }

    void materialize() {
        const auto folder = rootFolder() / kFolderName;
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

    const std::shared_ptr<quarn::common::SDKServiceRemoteProxy> service_;
    const std::string consoleId_;
    const std::filesystem::path target_;
    const std::shared_ptr<Outcome> outcome_;
    const quarn::platform::Folders folders_;
    const std::string domainId_;
    std::string folderId_;
    std::string fileId_;
};

// Waits for the test's trigger file, then records one failed upload of the domain's console.
quarn::asio::awaitable<void> recordFailureOnRequest(std::shared_ptr<quarn::common::SyncLogManager> log,
                                                    std::filesystem::path trigger, std::string domainId,
                                                    std::string consoleId) {
    for (int checks = 0; checks < 600; ++checks) {
        std::error_code error;
        if (std::filesystem::exists(trigger, error)) {
            const auto id = log->beginEntry(quarn::common::NewSyncLogEntry{
                domainId, consoleId, quarn::common::SyncOperation::upload, "e2e-item", "Documents/e2e.txt"});
            const bool failed = id && log->failEntry(*id, quarn::common::SyncFailureKind::upload,
                                                     "serverError", "E2E failure");
            QuarnLog::info(LogTag::fileProvider,
                           failed ? "E2E failure recorded" : "E2E failure could not be recorded", consoleId);
            co_return;
        }
        const bool slept = co_await quarn::runtime::sleepQuietly(std::chrono::milliseconds(100));
        if (!slept) {
            co_return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    return quarn::fennor::extensionMain(argc, argv, [](const quarn::fennor::ConnectedContext& context) {
        try {
            ReadmeDownload::start(context);
            quarn::runtime::spawn(
                context.environment.pool.executor(),
                recordFailureOnRequest(std::make_shared<quarn::common::SyncLogManager>(context.environment),
                                       context.environment.folders.runtimeDir() / "e2e-record-failure",
                                       context.domainId, context.consoleId));
        } catch (const std::exception& failure) {
            QuarnLog::error(LogTag::fileProvider, std::string("E2E download failed: ") + failure.what(),
                            context.consoleId);
        }
    });
}
