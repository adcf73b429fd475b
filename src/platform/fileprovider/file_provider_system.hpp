#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/domain_registry.hpp"
#include "platform/fileprovider/extension_launch_options.hpp"
#include "platform/fileprovider/file_provider_call_log.hpp"
#include "platform/fileprovider/file_provider_domain.hpp"
#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/fileprovider/file_provider_faults.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/foundation/folders.hpp"
#include "runtime/asio.hpp"

namespace quarn::runtime {
class Pool;
}

namespace quarn::platform {

class ExtensionProcessSupervisor;
class ItemTable;
struct Environment;

// The File Provider system of this machine, in the application's process: one per application. It keeps
// the registry of domains in <state dir>/fileprovider/domains.json (0600, replaced atomically, in
// registration order), gives each domain a root folder under <data dir>/domains/ and hands out one manager
// per registered domain. A root folder carries its domain's identifier: when the registry is damaged (kept
// aside and reported, at error level, through runtime::diagnostic) a domain registered again gets its own
// folder back, never another domain's.
//
// Every asynchronous call completes exactly once, through the awaiting coroutine's executor and never
// inline, and fails with FileProviderError; faults() lets a test make any of them fail or stall. Each call
// is recorded when it starts. Safe from any thread: the registry and the table of managers are each
// guarded by one mutex, never held while a call completes.
//
// Extensions: with a launcher in its options, the system keeps one extension process running per connected
// domain (see ExtensionProcessSupervisor): from registration (or, for the domains already registered, from
// construction) until the domain is disconnected or removed, started again after a disconnection is
// lifted, restarted with a growing delay when it ends on its own, and ended when the system goes. Each
// extension listens at extensionSocketPath(folders, domain id) and publishes its service under the
// settings' fileProviderServiceName; a manager's getServiceWithName hands it out once the socket is bound,
// and its signalEnumerator reaches the running process over its lifeline. There is one File Provider system
// per user however many copies of the application run: only the system that holds the ExtensionHostLock of
// its folders starts extensions. Another one on the same folders (a second copy of the application) starts
// none and uses the extensions of the first while it lives; it takes the lock over when the first goes.
// Without a launcher the system starts nothing and a test may bind the socket itself.
class FileProviderSystem {
  public:
    explicit FileProviderSystem(const Environment& environment, ExtensionLaunchOptions extensions = {});
    // Ends every extension process it started and waits for them (briefly: see PosixExtensionLauncher).
    ~FileProviderSystem();

    FileProviderSystem(const FileProviderSystem&) = delete;
    FileProviderSystem& operator=(const FileProviderSystem&) = delete;

    // Registers a new domain (appended, with a new root folder), or gives a registered identifier its new
    // display name (its root folder is renamed to match). The same domain again fails with the Cocoa error
    // 516 (fileWriteFileExists). Recorded as addDomain(identifier, display name).
    asio::awaitable<void> addDomain(FileProviderDomain domain);

    // The registered domains in registration order. Recorded as getDomains().
    asio::awaitable<std::vector<FileProviderDomain>> getDomains();

    // Removes the registered domain with the domain's identifier. Mode 0 (kDomainRemovalModeRemoveAll)
    // deletes its root folder; mode 1 (kDomainRemovalModePreserveDirtyUserData) moves it into
    // <data dir>/preserved/ and answers where it went (nothing when it had no folder). An unknown domain
    // fails with noSuchDomain. Recorded as removeDomain(identifier, mode).
    asio::awaitable<std::optional<std::filesystem::path>> removeDomain(FileProviderDomain domain, int mode);

    // The manager of a registered domain (the same object for every call while the domain stays
    // registered), or null for a domain the registry does not hold or whose manager a test withholds.
    std::shared_ptr<FileProviderManager> managerForDomain(const FileProviderDomain& domain);

    // The process id of the domain's extension while one runs; none without a launcher.
    std::optional<pid_t> extensionProcess(const std::string& domainId) const;
    // Where the domain's extension listens.
    std::filesystem::path extensionSocket(const std::string& domainId) const;

    // The item table of a domain (registered or not): the one every manager of the domain uses.
    std::shared_ptr<ItemTable> itemTable(const std::string& domainId);
    // How many items one page of the enumerators made from now on holds.
    void setEnumerationPageSize(std::size_t pageSize);

    FileProviderFaults& faults() { return *faults_; }
    std::vector<FileProviderCall> calls() const { return calls_.calls(); }
    std::vector<FileProviderCall> callsNamed(const std::string& name) const {
        return calls_.callsNamed(name);
    }
    void clearCalls() { calls_.clear(); }

    const std::filesystem::path& registryFile() const { return registryFile_; }

  private:
    asio::awaitable<void> begin(FileProviderOperation operation, std::string domainId,
                                std::vector<std::string> arguments);

    const std::filesystem::path registryFile_;
    const std::shared_ptr<DomainRegistry> registry_;
    const std::shared_ptr<FileProviderFaults> faults_;
    const std::shared_ptr<std::atomic<std::size_t>> pageSize_;
    FileProviderCallLog calls_;

    runtime::Pool& pool_;
    const Folders folders_;
    const std::string extensionServiceName_;
    std::shared_ptr<ExtensionProcessSupervisor> extensions_;  // null: no processes are started

    std::mutex managersMutex_;
    std::map<std::string, std::shared_ptr<FileProviderManager>> managers_;
    std::map<std::string, std::shared_ptr<ItemTable>> itemTables_;
};

}  // namespace quarn::platform
