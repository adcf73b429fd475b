#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ipc/sdk_client_protocol.hpp"
#include "common/ipc/sdk_service_protocol.hpp"
#include "fileprovider/extension_service_source.hpp"
#include "platform/xpc/xpc_connection.hpp"
#include "runtime/pool.hpp"

namespace quarn::testing {

// How an extension answers the handshake ping: true, false, not yet (held until the test answers), or never
// (it drops the reply block, so the application's proxy reports an error).
enum class PingAnswer { alive, notAlive, held, dropped };

// The extension's end of one application connection, over a real socket pair: it serves the client
// protocol (ping as scripted, progress and console notifications recorded) and calls the application's
// bridge through the service protocol. Messages arrive on its connection's strand of the pool.
class ScriptedExtension final : public common::SDKClientProtocol,
                                public std::enable_shared_from_this<ScriptedExtension> {
  public:
    struct Notification {
        std::string consoleId;
        std::string messageType;
        std::string eventType;
        std::string payloadJson;

        bool operator==(const Notification&) const = default;
    };
    struct Progress {
        std::string operationId;
        std::uint64_t current = 0;
        std::uint64_t total = 0;

        bool operator==(const Progress&) const = default;
    };

    // Serves the extension's end `socketFd` of a socket pair, whose other end is `application`.
    static std::shared_ptr<ScriptedExtension> serve(
        runtime::Pool& pool, int socketFd, PingAnswer ping,
        std::shared_ptr<platform::xpc::XPCConnection> application);
    ~ScriptedExtension() override;

    void setPingAnswer(PingAnswer answer);
    // Answers the held pings; false when none was held.
    bool answerHeldPings(bool alive);
    std::size_t pings() const;
    std::vector<Progress> progress() const;
    std::vector<Notification> notifications() const;

    // The application's bridge, as this extension reaches it.
    common::SDKServiceProtocol& bridge() { return *bridge_; }
    // The extension exits: it closes its end, so the application's connection is interrupted.
    void exit();
    // Whether the application ended the connection (or the extension exited).
    bool isEnded() const { return connection_->isInterrupted() || connection_->isInvalidated(); }
    // The application's end while the application keeps it, as the system would invalidate it.
    std::shared_ptr<platform::xpc::XPCConnection> applicationSide() const { return application_.lock(); }
    platform::xpc::XPCConnectionId applicationSerialId() const { return applicationSerialId_; }

    // SDKClientProtocol
    void progressDidUpdate(std::string operationId, std::uint64_t current, std::uint64_t total) override;
    void quarnNotificationDidOccur(std::string consoleId, std::string messageType, std::string eventType,
                                   std::string payloadJson) override;
    void ping(PingReply reply) override;
    void cancelAllInFlightRequests(DoneReply reply) override;

  private:
    ScriptedExtension(PingAnswer ping, const std::shared_ptr<platform::xpc::XPCConnection>& application);

    std::shared_ptr<platform::xpc::XPCConnection> connection_;
    std::weak_ptr<platform::xpc::XPCConnection> application_;
    platform::xpc::XPCConnectionId applicationSerialId_ = 0;
    std::unique_ptr<common::SDKServiceProtocol> bridge_;

    mutable std::mutex mutex_;
    PingAnswer pingAnswer_;
    std::size_t pings_ = 0;
    std::vector<PingReply> heldPings_;
    std::vector<Progress> progress_;
    std::vector<Notification> notifications_;
};

// The File Provider system's side of the extensions, scripted per domain: whether it yields a manager, what
// each service lookup answers (the scripted answers in order, the last one again and again; a service when
// none is scripted), whether a connection request fails, and how each new extension instance answers the
// ping. Each granted connection is a fresh socket pair
// with a ScriptedExtension at its other end.
class FakeExtensionServices final : public ExtensionServiceSource,
                                    public std::enable_shared_from_this<FakeExtensionServices> {
  public:
    enum class Lookup { service, nothing, error };

    explicit FakeExtensionServices(runtime::Pool& pool);

    void withholdManager(const std::string& domainId);
    void scriptLookups(const std::string& domainId, std::vector<Lookup> answers);
    void failConnections(const std::string& domainId, std::string description);
    void setPingAnswer(const std::string& domainId, PingAnswer answer);

    // What was asked: the lookups of a domain (service name and item identifier each) and the extensions
    // that were started for it, oldest first.
    std::size_t lookups(const std::string& domainId) const;
    std::vector<std::pair<std::string, std::string>> lookupArguments(const std::string& domainId) const;
    std::vector<std::shared_ptr<ScriptedExtension>> extensions(const std::string& domainId) const;
    std::shared_ptr<ScriptedExtension> latest(const std::string& domainId) const;
    // Makes every extension exit; call before the pool goes.
    void exitAll();

    std::shared_ptr<ExtensionServiceManager> managerForDomain(
        const platform::FileProviderDomain& domain) override;

    // The lookup failure's description.
    static constexpr const char* kLookupError = "The extension's service is not available.";

  private:
    class Manager;
    class Service;
    struct DomainScript {
        bool withheld = false;
        std::deque<Lookup> lookups;
        std::optional<std::string> connectionError;
        PingAnswer ping = PingAnswer::alive;
        std::vector<std::pair<std::string, std::string>> asked;
        std::vector<std::shared_ptr<ScriptedExtension>> extensions;
    };

    Lookup nextLookup(const std::string& domainId, std::string serviceName, std::string item);
    std::shared_ptr<platform::xpc::XPCConnection> connect(const std::string& domainId);

    runtime::Pool& pool_;
    mutable std::mutex mutex_;
    std::map<std::string, DomainScript> domains_;
};

}  // namespace quarn::testing
