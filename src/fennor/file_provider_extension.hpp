#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fennor/connected_action.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/xpc/xpc_connection.hpp"

namespace quarn::platform::xpc {
class XPCListener;
}

namespace quarn::fennor {

class ApplicationLink;

// The extension of one File Provider domain, as far as the application relies on it:
// - start() learns the domain's console from the shared keychain (the credential whose domain id is this
//   domain's), binds the domain's socket (extensionSocketPath: a 0700 folder of the runtime folder; a
//   stale socket of ours is replaced), publishes a fresh instance nonce under "fpe_instance_" + domain id in
//   the shared defaults and only then starts accepting: the application, which reads the nonce after its
//   handshake ping, always reads this instance's nonce, and a dial prompted by the nonce finds the socket;
// - every connection the application opens becomes an ApplicationLink (ping, notifications, progress, and
//   the root listing once the application has pinged), which runs the optional ConnectedAction after the
//   root listing;
// - destroying it stops accepting, removes the socket and ends the connections.
//
// Owned by a shared_ptr (create()): the listener's and the connections' handlers refer to it weakly. Its
// members are safe from any thread; connections are handled on the environment's pool.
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

    // Throws platform::xpc::XPCListenerError (or platform::FolderError) when the socket cannot be bound;
    // nothing is published then. Call once.
    void start();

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
    std::unique_ptr<platform::xpc::XPCListener> listener_;
};

}  // namespace quarn::fennor
