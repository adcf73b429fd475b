#include "platform/fileprovider/file_provider_manager.hpp"

#include <utility>

#include "platform/fileprovider/domain_registry.hpp"
#include "platform/fileprovider/extension_process_supervisor.hpp"
#include "platform/fileprovider/extension_socket_path.hpp"
#include "platform/fileprovider/file_provider_faults.hpp"
#include "platform/fileprovider/file_provider_service.hpp"

namespace quarn::platform {

std::string_view containerItemIdentifier(FileProviderContainer container) {
    switch (container) {
        case FileProviderContainer::workingSet:
            return kWorkingSetContainerItemIdentifier;
        case FileProviderContainer::rootContainer:
            return kRootContainerItemIdentifier;
    }
    return kRootContainerItemIdentifier;
}

FileProviderManager::FileProviderManager(std::string domainIdentifier,
                                         std::shared_ptr<DomainRegistry> registry,
                                         std::shared_ptr<FileProviderFaults> faults,
                                         DomainExtensionAccess extension)
    : domainIdentifier_(std::move(domainIdentifier)),
      registry_(std::move(registry)),
      faults_(std::move(faults)),
      extension_(std::move(extension)) {}

// Records the call, then lets the test's faults act on it; the call's own work follows on the caller's
// executor. The callers build the argument lists before their co_await statement: g++ 12 rejects a braced
// list of strings inside one.
asio::awaitable<void> FileProviderManager::begin(FileProviderOperation operation,
                                                 std::vector<std::string> arguments) {
    calls_.record(FileProviderCall{std::string(operationName(operation)), std::move(arguments)});
    co_await faults_->admit(operation, domainIdentifier_);
    checkRegistered();
}

void FileProviderManager::checkRegistered() const {
    if (!registry_->contains(domainIdentifier_)) {
        throw makeFileProviderError(FileProviderErrorCode::noSuchDomain,
                                    "The domain \"" + domainIdentifier_ + "\" is not registered.");
    }
}

asio::awaitable<void> FileProviderManager::reconnect() {
    co_await begin(FileProviderOperation::reconnect, {});
    {
        std::lock_guard lock(mutex_);
        disconnected_ = false;
    }
    if (const auto supervisor = extension_.supervisor.lock()) {
        supervisor->domainConnected(domainIdentifier_);
    }
}

asio::awaitable<void> FileProviderManager::disconnect(std::string reason, DisconnectOptions options) {
    std::vector<std::string> arguments{reason, options.temporary ? "temporary" : "none"};
    co_await begin(FileProviderOperation::disconnect, std::move(arguments));
    {
        std::lock_guard lock(mutex_);
        disconnected_ = true;
        lastDisconnectReason_ = std::move(reason);
        lastDisconnectOptions_ = options;
    }
    if (const auto supervisor = extension_.supervisor.lock()) {
        supervisor->domainDisconnected(domainIdentifier_);
    }
}

asio::awaitable<void> FileProviderManager::signalEnumerator(FileProviderContainer container) {
    std::vector<std::string> arguments{std::string(containerItemIdentifier(container))};
    co_await begin(FileProviderOperation::signalEnumerator, std::move(arguments));
    if (const auto supervisor = extension_.supervisor.lock()) {
        supervisor->signalEnumerator(domainIdentifier_, containerItemIdentifier(container));
    }
}

asio::awaitable<void> FileProviderManager::signalErrorResolved(FileProviderError error) {
    std::vector<std::string> arguments{error.domain(), std::to_string(error.code())};
    co_await begin(FileProviderOperation::signalErrorResolved, std::move(arguments));
}

asio::awaitable<void> FileProviderManager::reimportItems(std::string itemIdentifier) {
    std::vector<std::string> arguments{std::move(itemIdentifier)};
    co_await begin(FileProviderOperation::reimportItems, std::move(arguments));
}

asio::awaitable<std::filesystem::path> FileProviderManager::userVisibleURL() {
    co_await begin(FileProviderOperation::userVisibleURL, {});
    co_return registry_->rootFolder(domainIdentifier_);
}

asio::awaitable<std::filesystem::path> FileProviderManager::userVisibleURL(std::string itemIdentifier) {
    std::vector<std::string> arguments{itemIdentifier};
    co_await begin(FileProviderOperation::userVisibleURL, std::move(arguments));
    if (itemIdentifier != kRootContainerItemIdentifier) {
        throw makeFileProviderError(FileProviderErrorCode::noSuchItem,
                                    "The item \"" + itemIdentifier + "\" does not exist.");
    }
    co_return registry_->rootFolder(domainIdentifier_);
}

asio::awaitable<void> FileProviderManager::waitForStabilization() {
    co_await begin(FileProviderOperation::waitForStabilization, {});
}

asio::awaitable<std::shared_ptr<FileProviderService>> FileProviderManager::getServiceWithName(
    std::string serviceName, std::string itemIdentifier) {
    std::vector<std::string> arguments{serviceName, itemIdentifier};
    co_await begin(FileProviderOperation::getServiceWithName, std::move(arguments));
    if (serviceName != extension_.serviceName || itemIdentifier != kRootContainerItemIdentifier ||
        !isSocketFile(extension_.socketPath)) {
        co_return nullptr;
    }
    co_return std::make_shared<FileProviderService>(std::move(serviceName), domainIdentifier_,
                                                    extension_.socketPath, extension_.pool, faults_);
}

bool FileProviderManager::isDisconnected() const {
    std::lock_guard lock(mutex_);
    return disconnected_;
}

std::optional<std::string> FileProviderManager::lastDisconnectReason() const {
    std::lock_guard lock(mutex_);
    return lastDisconnectReason_;
}

std::optional<DisconnectOptions> FileProviderManager::lastDisconnectOptions() const {
    std::lock_guard lock(mutex_);
    return lastDisconnectOptions_;
}

}  // namespace quarn::platform
