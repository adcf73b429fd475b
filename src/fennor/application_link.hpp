#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/ipc/sdk_client_protocol.hpp"
#include "platform/xpc/xpc_connection.hpp"

namespace quarn::common {
class SDKServiceRemoteProxy;
}

namespace quarn::fennor {

// One connection from the application to this extension: the extension's side of the link. It answers
// the application's SDKClientProtocol messages (the ping with true, progress and console notifications
// logged) and, once the application has pinged (the handshake is done), lists the root of the domain's
// console through the application's bridge (SDKServiceProtocol getRootChildren), logs the count and then
// hands the listing to the optional RootListed hook.
//
// Made by the extension for each connection its listener accepts; attach() sets the connection's
// interfaces and exported object before the extension resumes it. Bound to no thread: the messages arrive
// on the connection's strand. Owned by a shared_ptr: the exported object refers to it weakly.
class ApplicationLink final : public common::SDKClientProtocol,
                              public std::enable_shared_from_this<ApplicationLink> {
  public:
    // The console whose root is listed, read when the listing starts; none when the domain has no
    // console credential.
    using ConsoleLookup = std::function<std::optional<std::string>()>;
    // Called once the root was listed, on the connection's strand, with the console and the console's body
    // of the listing; what it throws is logged.
    using RootListed = std::function<void(platform::xpc::XPCConnection& connection,
                                          const std::string& consoleId, const std::string& rootListing)>;

    ApplicationLink(std::shared_ptr<platform::xpc::XPCConnection> connection, std::string domainId,
                    ConsoleLookup consoleOf, RootListed rootListed = {});
    ~ApplicationLink() override;
    ApplicationLink(const ApplicationLink&) = delete;
    ApplicationLink& operator=(const ApplicationLink&) = delete;

    // Exports this object under the client interface and calls the application under the service
    // interface. The connection's handlers and its resume are left to the owner.
    void attach();

    const std::shared_ptr<platform::xpc::XPCConnection>& connection() const { return connection_; }

    // SDKClientProtocol
    void progressDidUpdate(std::string operationId, std::uint64_t current, std::uint64_t total) override;
    void quarnNotificationDidOccur(std::string consoleId, std::string messageType, std::string eventType,
                                   std::string payloadJson) override;
    void ping(PingReply reply) override;
    void cancelAllInFlightRequests(DoneReply reply) override;

  private:
    void listRoot();
    void rootWasListed(const std::string& consoleId, const std::string& rootListing) const;

    const std::shared_ptr<platform::xpc::XPCConnection> connection_;
    const std::string domainId_;
    const ConsoleLookup consoleOf_;
    const RootListed rootListed_;
    std::atomic<bool> listingStarted_{false};
    std::unique_ptr<common::SDKServiceRemoteProxy> service_;  // written once, by the first ping
};

}  // namespace quarn::fennor
