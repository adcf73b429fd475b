/*
 * Plays the extension side of a connection, so that a connection manager can be tested without a
 * real extension process. A dial asks for a domain's manager, looks up a service and requests a
 * connection; that last step creates a socket pair, gives one end to the application and starts a
 * scripted extension on the other. Tests script failures and ping answers per domain beforehand
 * and read the recorded lookups, pings, progress and notifications afterwards. Calls may come from
 * pool threads and the test at once, so recorded data is guarded by a mutex, and replies and exits
 * are issued outside it.
 */
#include "fileprovider/scripted_extension.hpp"

#include <sys/socket.h>

#include <stdexcept>
#include <utility>

#include "common/ipc/sdk_client_export.hpp"
#include "common/ipc/sdk_service_remote_proxy.hpp"
#include "common/ipc/xpc_interface_factory.hpp"

namespace quarn::testing {

using common::XPCInterfaceFactory;
using platform::xpc::XPCConnection;

// ----- ScriptedExtension

ScriptedExtension::ScriptedExtension(PingAnswer ping, const std::shared_ptr<XPCConnection>& application)
    : application_(application), applicationSerialId_(application->serialId()), pingAnswer_(ping) {}

// The connection is still null if adopting the socket threw during serve, as the object already
// exists by then.
ScriptedExtension::~ScriptedExtension() {
    if (connection_) {
        connection_->invalidate();
    }
}

// Builds an extension on its end of the socket pair and starts it. It also receives the
// application's connection, so that a test can end either side.
std::shared_ptr<ScriptedExtension> ScriptedExtension::serve(runtime::Pool& pool, int socketFd,
                                                            PingAnswer ping,
                                                            std::shared_ptr<XPCConnection> application) {
    std::shared_ptr<ScriptedExtension> extension(new ScriptedExtension(ping, application));
    extension->connection_ = XPCConnection::adopt(pool, socketFd);
    auto& connection = *extension->connection_;
    connection.setExportedInterface(XPCInterfaceFactory::clientInterface());
    connection.setExportedObject(std::make_shared<common::SDKClientExport>(extension));
    connection.setRemoteObjectInterface(XPCInterfaceFactory::serviceInterface());
    extension->bridge_ =
        common::SDKServiceRemoteProxy::forConnection(connection, [](const platform::xpc::XPCError&) {});
    // Resuming comes last: messages may arrive from here on and need the interfaces, the exported
    // object and the proxy to be in place.
    connection.resume();
    return extension;
}

void ScriptedExtension::setPingAnswer(PingAnswer answer) {
    std::lock_guard lock(mutex_);
    pingAnswer_ = answer;
}

// Answers the pings held so far, each once, and tells whether there were any. A second call
// returns false unless another ping has been held in between.
bool ScriptedExtension::answerHeldPings(bool alive) {
    std::vector<PingReply> held;
    {
        std::lock_guard lock(mutex_);
        // The replies are moved out under the lock and called after it is released, so a reply
        // that leads back into this object cannot deadlock.
        held.swap(heldPings_);
    }
    for (auto& reply : held) {
        reply(alive);
    }
    return !held.empty();
}

std::size_t ScriptedExtension::pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
}

std::vector<ScriptedExtension::Progress> ScriptedExtension::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

std::vector<ScriptedExtension::Notification> ScriptedExtension::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

// Ends the connection from the extension's side, which the application sees as an interruption. A
// test that wants an invalidation ends the application's side instead.
void ScriptedExtension::exit() {
    connection_->invalidate();
}

void ScriptedExtension::progressDidUpdate(std::string operationId, std::uint64_t current,
                                          std::uint64_t total) {
    std::lock_guard lock(mutex_);
    progress_.push_back(Progress{std::move(operationId), current, total});
}

void ScriptedExtension::quarnNotificationDidOccur(std::string consoleId, std::string messageType,
                                                  std::string eventType, std::string payloadJson) {
    std::lock_guard lock(mutex_);
    notifications_.push_back(Notification{std::move(consoleId), std::move(messageType), std::move(eventType),
                                          std::move(payloadJson)});
}

// Counts the ping before looking at the answer, so held and dropped pings appear in pings() too.
void ScriptedExtension::ping(PingReply reply) {
    PingAnswer answer;
    {
        std::lock_guard lock(mutex_);
        ++pings_;
        answer = pingAnswer_;
        if (answer == PingAnswer::held) {
            // Storing the reply under the same lock that read the answer leaves no gap in which
            // answerHeldPings could miss it.
            heldPings_.push_back(std::move(reply));
            return;
        }
    }
    switch (answer) {
        case PingAnswer::alive:
            reply(true);
            break;
        case PingAnswer::notAlive:
            reply(false);
            break;
        case PingAnswer::dropped:
        case PingAnswer::held:
            break;  // the reply block goes unanswered: the application's proxy reports an error
    }
}

// Nothing is tracked here that could be cancelled, so the request is confirmed at once.
void ScriptedExtension::cancelAllInFlightRequests(DoneReply reply) {
    reply();
}

// ----- FakeExtensionServices

class FakeExtensionServices::Service final : public ExtensionService {
  public:
    Service(std::shared_ptr<FakeExtensionServices> services, std::string domainId)
        : services_(std::move(services)), domainId_(std::move(domainId)) {}

    // The connection is made anew on every call, so each dial that gets this far reaches a fresh
    // extension instance.
    asio::awaitable<std::shared_ptr<XPCConnection>> getFileProviderConnection() override {
        co_return services_->connect(domainId_);
    }

  private:
    std::shared_ptr<FakeExtensionServices> services_;
    std::string domainId_;
};

class FakeExtensionServices::Manager final : public ExtensionServiceManager {
  public:
    Manager(std::shared_ptr<FakeExtensionServices> services, std::string domainId)
        : services_(std::move(services)), domainId_(std::move(domainId)) {}

    asio::awaitable<std::shared_ptr<ExtensionService>> getService(std::string serviceName,
                                                                  std::string itemIdentifier) override {
        // The lookup is recorded before its answer is acted on, so failed and empty lookups count
        // as dials too.
        const auto answer =
            services_->nextLookup(domainId_, std::move(serviceName), std::move(itemIdentifier));
        if (answer == Lookup::error) {
            // Thrown inside a coroutine, the error reaches the caller when it awaits the result.
            throw std::runtime_error(kLookupError);
        }
        if (answer == Lookup::nothing) {
            co_return nullptr;
        }
        co_return std::make_shared<Service>(services_, domainId_);
    }

  private:
    std::shared_ptr<FakeExtensionServices> services_;
    std::string domainId_;
};

FakeExtensionServices::FakeExtensionServices(runtime::Pool& pool) : pool_(pool) {}

void FakeExtensionServices::withholdManager(const std::string& domainId) {
    std::lock_guard lock(mutex_);
    domains_[domainId].withheld = true;
}

// Replaces any earlier script for the domain. The answers are used up in order, except that the
// last one repeats.
void FakeExtensionServices::scriptLookups(const std::string& domainId, std::vector<Lookup> answers) {
    std::lock_guard lock(mutex_);
    domains_[domainId].lookups.assign(answers.begin(), answers.end());
}

// The error stays set, so every later connection attempt of this domain throws it, although its
// lookups still succeed.
void FakeExtensionServices::failConnections(const std::string& domainId, std::string description) {
    std::lock_guard lock(mutex_);
    domains_[domainId].connectionError = std::move(description);
}

// Applies to extensions started later. To change one that is already running, call setPingAnswer
// on that extension.
void FakeExtensionServices::setPingAnswer(const std::string& domainId, PingAnswer answer) {
    std::lock_guard lock(mutex_);
    domains_[domainId].ping = answer;
}

// Counts the lookups that reached nextLookup. A dial that was refused a manager is not among them.
std::size_t FakeExtensionServices::lookups(const std::string& domainId) const {
    return lookupArguments(domainId).size();
}

std::vector<std::pair<std::string, std::string>> FakeExtensionServices::lookupArguments(
    const std::string& domainId) const {
    std::lock_guard lock(mutex_);
    // A plain find leaves the map unchanged for an unknown domain, which reads as having no
    // lookups.
    const auto domain = domains_.find(domainId);
    return domain == domains_.end() ? std::vector<std::pair<std::string, std::string>>()
                                    : domain->second.asked;
}

std::vector<std::shared_ptr<ScriptedExtension>> FakeExtensionServices::extensions(
    const std::string& domainId) const {
    std::lock_guard lock(mutex_);
    const auto domain = domains_.find(domainId);
    return domain == domains_.end() ? std::vector<std::shared_ptr<ScriptedExtension>>()
                                    : domain->second.extensions;
}

// Returns the instance started last, or null if the domain has never been connected.
std::shared_ptr<ScriptedExtension> FakeExtensionServices::latest(const std::string& domainId) const {
    const auto all = extensions(domainId);
    return all.empty() ? nullptr : all.back();
}

void FakeExtensionServices::exitAll() {
    std::vector<std::shared_ptr<ScriptedExtension>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, domain] : domains_) {
            all.insert(all.end(), domain.extensions.begin(), domain.extensions.end());
        }
    }
    // The extensions are ended from a copy, after the lock is released, so handlers set off by an
    // exit can use this object.
    for (const auto& extension : all) {
        extension->exit();
    }
}

std::shared_ptr<ExtensionServiceManager> FakeExtensionServices::managerForDomain(
    const platform::FileProviderDomain& domain) {
    {
        std::lock_guard lock(mutex_);
        if (domains_[domain.identifier].withheld) {
            return nullptr;
        }
    }
    // The manager shares ownership of this object, which must therefore itself be held by a
    // shared_ptr.
    return std::make_shared<Manager>(shared_from_this(), domain.identifier);
}

FakeExtensionServices::Lookup FakeExtensionServices::nextLookup(const std::string& domainId,
                                                                std::string serviceName, std::string item) {
    std::lock_guard lock(mutex_);
    auto& domain = domains_[domainId];
    domain.asked.emplace_back(std::move(serviceName), std::move(item));
    // A domain without a script gets a working service, so tests only script what should go wrong.
    if (domain.lookups.empty()) {
        return Lookup::service;
    }
    const Lookup answer = domain.lookups.front();
    // The last answer is never removed. With error and service scripted, the first lookup fails
    // and all later ones find the service.
    if (domain.lookups.size() > 1) {
        domain.lookups.pop_front();
    }
    return answer;
}

std::shared_ptr<XPCConnection> FakeExtensionServices::connect(const std::string& domainId) {
    PingAnswer ping;
    {
        // The settings are read under the lock, which is then released while the sockets and the
        // extension are set up.
        std::lock_guard lock(mutex_);
        const auto& domain = domains_[domainId];
        if (domain.connectionError) {
            throw std::runtime_error(*domain.connectionError);
        }
        ping = domain.ping;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    // Each connection adopts one end of the pair: the application gets the first descriptor and
    // the extension the second.
    auto application = XPCConnection::adopt(pool_, fds[0]);
    auto extension = ScriptedExtension::serve(pool_, fds[1], ping, application);
    std::lock_guard lock(mutex_);
    // The extension is listed before the application's end is returned, so once a dial has a
    // connection, latest() finds the instance behind it.
    domains_[domainId].extensions.push_back(std::move(extension));
    return application;
}

}  // namespace quarn::testing
