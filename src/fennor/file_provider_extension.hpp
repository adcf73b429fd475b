#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "fennor/connected_action.hpp"
#include "platform/fileprovider/extension_locks.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/xpc/xpc_connection.hpp"

namespace quarn::platform::xpc {
class XPCListener;
}

namespace quarn::fennor {

class ApplicationLink;

// Another extension process holds the domain (see platform::ExtensionDomainLock): this one must not bind.
class DomainServedElsewhere : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The extension of one File Provider domain, as far as the application relies on it:
// - start() claims the domain (platform::ExtensionDomainLock; held until this object goes) and throws
//   DomainServedElsewhere, touching nothing, when another extension holds it; then it learns the domain's
//   console from the shared keychain (the credential whose domain id is this domain's), binds the domain's
//   socket (extensionSocketPath: a 0700 folder of the runtime folder; a socket file left there by a dead
//   extension is replaced), publishes a fresh instance nonce under "fpe_instance_" + domain id in the shared
//   defaults and only then starts accepting: the application, which reads the nonce after its handshake
//   ping, always reads this instance's nonce, and a dial prompted by the nonce finds the socket;
// - every connection the application opens becomes an ApplicationLink (ping, notifications, progress, and
//   the root listing once the application has pinged), which runs the optional ConnectedAction after the
//   first root listing that succeeds;
// - signalEnumerator (the system's signal, which the program receives over its lifeline) lists the root
//   again on every connection the application has pinged;
// - destroying it stops accepting, removes the socket, ends the connections and then gives the domain up.
class FileProviderExtension : public std::enable_shared_from_this<FileProviderExtension> {
    struct Passkey {};

  public:
    static std::shared_ptr<FileProviderExtension> create(const platform::Environment& environment,
                                                         std::string domainId,
                                                         ConnectedAction connected = {});
    FileProviderExtension(Passkey, const platform::Environment& environment, std::string domainId,
                          ConnectedAction connected);
    ~FileProviderExtension();
    FileProviderExtension(const FileProviderExtension&) = delete;
    FileProviderExtension& operator=(const FileProviderExtension&) = delete;

    // Throws DomainServedElsewhere, or platform::xpc::XPCListenerError (platform::FolderError,
    // std::system_error) when the domain cannot be claimed or the socket cannot be bound; nothing is
    // published then. Call once.
    void start();

    // The system asks for the container (its item identifier) to be enumerated again.
    void signalEnumerator(const std::string& containerIdentifier);

    const std::string& domainId() const { return domainId_; }
    const std::filesystem::path& socketPath() const { return socketPath_; }
    // The nonce published by start(); empty before.
    std::string instanceNonce() const;
    // The console learned from the keychain, once known.
    std::optional<std::string> consoleId() const;
    // The application's connections that are open now.
    std::size_t connectionCount() const;

  private:
    bool accept(const std::shared_ptr<platform::xpc::XPCConnection>& connection);
    void drop(platform::xpc::XPCConnectionId connection, const char* how);
    // The console of the domain: learned once from the keychain, read again while unknown.
    std::optional<std::string> lookUpConsole();

    const platform::Environment environment_;
    const std::string domainId_;
    const std::filesystem::path socketPath_;
    const ConnectedAction connected_;

    mutable std::mutex mutex_;
    std::string nonce_;
    std::optional<std::string> consoleId_;
    std::map<platform::xpc::XPCConnectionId, std::shared_ptr<ApplicationLink>> links_;
    std::optional<platform::ExtensionDomainLock> claim_;  // set by start(), before the listener
    std::unique_ptr<platform::xpc::XPCListener> listener_;
};

}  // namespace quarn::fennor
