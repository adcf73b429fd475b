#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// console through the application's bridge (SDKServiceProtocol getRootChildren) and logs the count; the
// first listing that succeeds is handed to the optional RootListed hook.
//
// The system's signal of an enumerator of the domain (enumeratorSignalled) lists the root again on a link
// the application has pinged; before the ping it does nothing, since the ping lists anyway. One listing at
// a time: a signal while one is under way asks for one more after it, however many signals come.
//
// Made by the extension for each connection its listener accepts; attach() sets the connection's
// interfaces and exported object before the extension resumes it. Bound to no thread: the messages arrive
// on the connection's strand, signals on any thread; the listing state is guarded by one mutex, never held
// while anything is called. Owned by a shared_ptr: the exported object and the replies refer to it weakly.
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

    void enumeratorSignalled();

  private:
    enum class Trigger { ping, signal };

    void requestListing(Trigger trigger);
    void listRoot();
    // The listing under way has ended (with the console's body when it succeeded): runs the hook after the
    // first success, then the listing asked for meanwhile.
    void listingEnded(const std::string& consoleId, const std::optional<std::string>& rootListing);
    void rootWasListed(const std::string& consoleId, const std::string& rootListing) const;

    const std::shared_ptr<platform::xpc::XPCConnection> connection_;
    const std::string domainId_;
    const ConsoleLookup consoleOf_;
    const RootListed rootListed_;

    std::mutex mutex_;
    bool pinged_ = false;
    bool listing_ = false;    // a listing is under way
    bool listAgain_ = false;  // a signal came while it was
    bool hookRan_ = false;
    std::shared_ptr<common::SDKServiceRemoteProxy> service_;  // made by the first listing with a console
};

}  // namespace quarn::fennor
