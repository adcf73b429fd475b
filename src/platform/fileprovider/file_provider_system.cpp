/*
 * Joins the domain registry, fault injection, the call log and an optional extension supervisor
 * behind one set of calls. An asynchronous call goes through begin, then reads or changes the
 * registry, and only after a successful change are the managers and the supervisor brought into
 * line. Managers are built on demand and share the registry, the faults, the page size and their
 * domain's item table with this object. One mutex guards the maps of managers and item tables.
 */
#include "platform/fileprovider/file_provider_system.hpp"

#include <utility>

#include "platform/fileprovider/extension_locks.hpp"
#include "platform/fileprovider/extension_process_supervisor.hpp"
#include "platform/fileprovider/extension_socket_path.hpp"
#include "platform/fileprovider/item_table.hpp"
#include "platform/foundation/environment.hpp"

namespace quarn::platform {
namespace {

std::filesystem::path registryFileOf(const Folders& folders) {
    return folders.stateDir() / "fileprovider" / "domains.json";
}

}  // namespace

// Members are initialized in declaration order, so registryFile_ must stay declared before
// registry_, which is built from it. Pages hold 200 items until setEnumerationPageSize changes
// that.
FileProviderSystem::FileProviderSystem(const Environment& environment, ExtensionLaunchOptions extensions)
    : registryFile_(registryFileOf(environment.folders)),
      registry_(std::make_shared<DomainRegistry>(
          DomainRegistryFile(registryFile_),
          DomainFolders(environment.folders.domainsDir(), environment.folders.dataDir() / "preserved"))),
      faults_(std::make_shared<FileProviderFaults>()),
      pageSize_(std::make_shared<std::atomic<std::size_t>>(200)),
      pool_(environment.pool),
      folders_(environment.folders),
      extensionServiceName_(environment.settings.fileProviderServiceName) {
    // Without a launcher extensions_ stays null, which is why later uses test it first.
    if (!extensions.launcher) {
        return;
    }
    // The callback below shares ownership of the lock, so the lock lives as long as that callback
    // does. It is tried when the callback runs, not here.
    const auto hostLock = std::make_shared<ExtensionHostLock>(folders_);
    extensions_ = std::make_shared<ExtensionProcessSupervisor>(
        std::move(extensions.launcher), environment.timers, environment.pool.executor(), extensions.restart,
        [hostLock] { return hostLock->tryAcquire(); });
    // Domains already in the registry are announced here because addDomain announces only newly
    // added ones.
    for (const auto& domain : registry_->domains()) {
        extensions_->domainConnected(domain.identifier);
    }
}

FileProviderSystem::~FileProviderSystem() {
    // Shutdown is called explicitly rather than left to the release of this pointer, because
    // managers are handed the supervisor too.
    if (extensions_) {
        extensions_->shutdown();
    }
}

// Records the call, then lets the test's faults act on it; the call's own work follows on the caller's
// executor. The callers build the argument lists before their co_await statement: g++ 12 rejects a braced
// list of strings inside one.
asio::awaitable<void> FileProviderSystem::begin(FileProviderOperation operation, std::string domainId,
                                                std::vector<std::string> arguments) {
    calls_.record(FileProviderCall{std::string(operationName(operation)), std::move(arguments)});
    co_await faults_->admit(operation, std::move(domainId));
}

asio::awaitable<void> FileProviderSystem::addDomain(FileProviderDomain domain) {
    std::vector<std::string> arguments{domain.identifier, domain.displayName};
    co_await begin(FileProviderOperation::addDomain, domain.identifier, std::move(arguments));
    const auto outcome = registry_->add(domain);
    // Giving a registered identifier a new display name is not a new connection, so the supervisor
    // is told nothing.
    if (extensions_ && outcome == DomainAddOutcome::added) {
        extensions_->domainConnected(domain.identifier);
    }
}

asio::awaitable<std::vector<FileProviderDomain>> FileProviderSystem::getDomains() {
    co_await begin(FileProviderOperation::getDomains, "", {});
    // Read after the faults let the call through, so a domain added while the call was stalled is
    // in the answer.
    co_return registry_->domains();
}

asio::awaitable<std::optional<std::filesystem::path>> FileProviderSystem::removeDomain(
    FileProviderDomain domain, int mode) {
    std::vector<std::string> arguments{domain.identifier, std::to_string(mode)};
    co_await begin(FileProviderOperation::removeDomain, domain.identifier, std::move(arguments));
    // Comes first so that a failed removal leaves the manager and the extension as they were.
    auto preserved = registry_->remove(domain, mode);
    // A manager handed out before stays usable by whoever holds it, but answers noSuchDomain from now on;
    // a domain registered again gets a fresh one.
    {
        std::lock_guard lock(managersMutex_);
        managers_.erase(domain.identifier);
    }
    if (extensions_) {
        extensions_->domainDisconnected(domain.identifier);
    }
    co_return preserved;
}

std::shared_ptr<FileProviderManager> FileProviderSystem::managerForDomain(const FileProviderDomain& domain) {
    if (faults_->isManagerWithheld(domain.identifier) || !registry_->contains(domain.identifier)) {
        return nullptr;
    }
    // Must be fetched before the lock below: itemTable takes the same mutex, which is not
    // recursive.
    auto table = itemTable(domain.identifier);
    std::lock_guard lock(managersMutex_);
    // A missing entry is inserted as null and filled under the same lock, so two threads asking at
    // once get the same manager.
    auto& manager = managers_[domain.identifier];
    if (!manager) {
        manager = std::make_shared<FileProviderManager>(
            domain.identifier, registry_, faults_,
            DomainExtensionAccess{pool_, extensionServiceName_, extensionSocket(domain.identifier),
                                  extensions_},
            DomainItemAccess{std::move(table), pageSize_});
    }
    return manager;
}

// Tables are made on first request and not dropped by removeDomain, so a domain registered again
// under the same identifier gets the same table from this system.
std::shared_ptr<ItemTable> FileProviderSystem::itemTable(const std::string& domainId) {
    std::lock_guard lock(managersMutex_);
    auto& table = itemTables_[domainId];
    if (!table) {
        table = std::make_shared<ItemTable>(ItemTable::fileFor(folders_, domainId), domainId);
    }
    return table;
}

void FileProviderSystem::setEnumerationPageSize(std::size_t pageSize) {
    // Managers hold this same atomic, so existing ones need not be rebuilt to see a new size.
    pageSize_->store(pageSize);
}

std::optional<pid_t> FileProviderSystem::extensionProcess(const std::string& domainId) const {
    return extensions_ ? extensions_->processOf(domainId) : std::nullopt;
}

std::filesystem::path FileProviderSystem::extensionSocket(const std::string& domainId) const {
    // Managers get their socket path from here as well, so both agree on where the extension
    // listens.
    return extensionSocketPath(folders_, domainId);
}

}  // namespace quarn::platform
