/*
 * Serves one domain to the application over a socket. start() claims the domain, binds the
 * listener, publishes a nonce and only then accepts; accept() wraps each connection in an
 * ApplicationLink kept in links_, and drop() removes it when the connection ends. mutex_ guards
 * the claim, nonce, console id, listener and links. It is released before a link is called, since
 * the link can come back through lookUpConsole(), which locks it too. Callbacks hold the extension
 * weakly, because it owns the links and, through them, the connections.
 */
#include "fennor/file_provider_extension.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/identity_app/shared_container_defaults.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/sync/fpe_instance_watcher.hpp"
#include "fennor/application_link.hpp"
#include "fennor/instance_nonce.hpp"
#include "platform/fileprovider/extension_socket_path.hpp"
#include "platform/xpc/xpc_listener.hpp"

namespace quarn::fennor {
namespace {

using common::LogTag;
using common::LogText;
using common::QuarnLog;

}  // namespace

// start() and accept() use weak_from_this(), which works only on an object held by a shared_ptr;
// making it here ensures that.
std::shared_ptr<FileProviderExtension> FileProviderExtension::create(const platform::Environment& environment,
                                                                     std::string domainId,
                                                                     ConnectedAction connected) {
    return std::make_shared<FileProviderExtension>(Passkey{}, environment, std::move(domainId),
                                                   std::move(connected));
}

// The socket path is built from the member, as the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so domainId_ must stay declared before
// socketPath_.
FileProviderExtension::FileProviderExtension(Passkey, const platform::Environment& environment,
                                             std::string domainId, ConnectedAction connected)
    : environment_(environment),
      domainId_(std::move(domainId)),
      socketPath_(platform::extensionSocketPath(environment.folders, domainId_)),
      connected_(std::move(connected)) {}

// Takes the state out under the lock and tears it down without it. The listener goes first, so
// that no connection arrives while the links are being closed. Weak references to the extension
// have expired by now, so the connection handlers no longer reach drop(), and each connection is
// invalidated here instead.
FileProviderExtension::~FileProviderExtension() {
    std::unique_ptr<platform::xpc::XPCListener> listener;
    std::map<platform::xpc::XPCConnectionId, std::shared_ptr<ApplicationLink>> links;
    std::optional<platform::ExtensionDomainLock> claim;
    {
        std::lock_guard lock(mutex_);
        listener = std::move(listener_);
        links = std::move(links_);
        claim = std::move(claim_);
    }
    listener.reset();  // stops accepting and removes the socket
    for (const auto& [id, link] : links) {
        link->connection()->invalidate();
    }
    claim.reset();  // the domain is given up only once its socket is gone
}

void FileProviderExtension::start() {
    // First of all: a second extension of the domain must not touch the first one's socket or nonce.
    auto claim = platform::ExtensionDomainLock::tryAcquire(environment_.folders, domainId_);
    if (!claim) {
        throw DomainServedElsewhere("another extension process serves domain " + domainId_);
    }
    {
        std::lock_guard lock(mutex_);
        // Stored at once: if a later step throws, the destructor still gives the domain up.
        claim_ = std::move(claim);
    }

    // Used for the log line only. A missing credential does not stop the start, since each link
    // looks the console up again when it lists.
    const auto console = lookUpConsole();
    QuarnLog::info(LogTag::fileProvider,
                   console ? "Extension starting for domain " + domainId_
                           : "Extension starting for domain " + domainId_ + " without a console credential",
                   console.value_or(std::string()));

    environment_.folders.ensureRuntimeDir();
    auto listener = std::make_unique<platform::xpc::XPCListener>(environment_.pool, socketPath_);
    const std::weak_ptr<FileProviderExtension> weak = weak_from_this();
    listener->setNewConnectionHandler(
        [weak](const std::shared_ptr<platform::xpc::XPCConnection>& connection) {
            const auto self = weak.lock();
            return self && self->accept(connection);
        });
    QuarnLog::info(LogTag::fileProvider, "Listening for the application on " + socketPath_.string());

    // Bound but not yet accepting: an application that dials now waits in the socket's queue, so no ping is
    // answered before the nonce it reads after the ping is published.
    const std::string nonce = makeInstanceNonce();
    common::SharedContainerDefaults defaults(environment_);
    // A failed write is logged and the extension still goes on to serve; nonce_ is set below
    // either way.
    if (defaults.setString(common::FPEInstanceWatcher::key(domainId_), nonce)) {
        QuarnLog::info(LogTag::fileProvider,
                       "Published instance nonce " + nonce.substr(0, 8) + " for domain " + domainId_);
    } else {
        QuarnLog::error(LogTag::fileProvider, "Cannot publish the instance nonce for domain " + domainId_);
    }

    std::lock_guard lock(mutex_);
    nonce_ = nonce;
    // Stored before resume(), because accept() turns a connection away while listener_ is null.
    listener_ = std::move(listener);
    listener_->resume();
}

// Whatever container is named, each link is asked for the root; the identifier only reaches the
// log. The count covers links not pinged yet, which ignore the signal: with two links and one of
// them pinged, the line says 2 and one lists.
void FileProviderExtension::signalEnumerator(const std::string& containerIdentifier) {
    std::vector<std::shared_ptr<ApplicationLink>> links;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, link] : links_) {
            // Copied so that the calls below run without the lock: a link may list on this very
            // thread and ask lookUpConsole(), which takes the same mutex. The shared_ptr also
            // keeps a link alive that drop() removes meanwhile.
            links.push_back(link);
        }
    }
    QuarnLog::info(LogTag::fileProvider,
                   LogText::join("The system signalled the enumerator of ", containerIdentifier,
                                 "; listing the root again on ", links.size(), " connection(s)"));
    for (const auto& link : links) {
        link->enumeratorSignalled();
    }
}

std::string FileProviderExtension::instanceNonce() const {
    std::lock_guard lock(mutex_);
    return nonce_;
}

std::optional<std::string> FileProviderExtension::consoleId() const {
    std::lock_guard lock(mutex_);
    return consoleId_;
}

std::size_t FileProviderExtension::connectionCount() const {
    std::lock_guard lock(mutex_);
    return links_.size();
}

// Remembers a console once found and answers from memory afterwards. A miss is not remembered, so
// a credential stored after the start is found by a later call.
std::optional<std::string> FileProviderExtension::lookUpConsole() {
    {
        std::lock_guard lock(mutex_);
        if (consoleId_) {
            return consoleId_;
        }
    }
    // Read without the lock, so that other calls need not wait for the repository. Two threads may
    // both read it then, which costs only a second lookup.
    std::optional<std::string> found;
    try {
        const auto credentials = common::OVXKeychainRepository(environment_).readConsoleCredentials();
        const auto credential = std::find_if(credentials.begin(), credentials.end(),
                                             [this](const auto& c) { return c.domainId() == domainId_; });
        if (credential != credentials.end()) {
            found = credential->consoleID;
        }
    } catch (const std::exception& error) {
        QuarnLog::error(LogTag::fileProvider,
                        std::string("Cannot read the console credentials: ") + error.what());
        // Nothing is remembered after a failed read either, so the next listing tries again.
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (found) {
        consoleId_ = found;
    }
    // Returns the member, not the local result: another thread may have found the console while
    // this one found none.
    return consoleId_;
}

// Prepares everything before the connection is resumed: interfaces, handlers and the entry in
// links_. False means the connection is not taken, and the link made for it is released on return.
bool FileProviderExtension::accept(const std::shared_ptr<platform::xpc::XPCConnection>& connection) {
    const auto id = connection->serialId();
    const std::weak_ptr<FileProviderExtension> weak = weak_from_this();
    ApplicationLink::RootListed rootListed;
    // Without an action the hook stays empty, and the link skips it after the listing.
    if (connected_) {
        rootListed = [weak](platform::xpc::XPCConnection& linkConnection, const std::string& consoleId,
                            const std::string& rootListing) {
            if (const auto self = weak.lock()) {
                self->connected_(ConnectedContext{self->environment_, linkConnection, self->domainId_,
                                                  consoleId, rootListing});
            }
        };
    }
    auto link = std::make_shared<ApplicationLink>(
        connection, domainId_,
        [weak]() -> std::optional<std::string> {
            const auto self = weak.lock();
            return self ? self->lookUpConsole() : std::nullopt;
        },
        std::move(rootListed));
    link->attach();
    // Captures the id and a weak reference. A strong one would close a cycle from the extension
    // through links_, the link and its connection back to the extension.
    connection->setInterruptionHandler([weak, id] {
        if (const auto self = weak.lock()) {
            self->drop(id, "closed");
        }
    });
    connection->setInvalidationHandler([weak, id] {
        if (const auto self = weak.lock()) {
            self->drop(id, "invalidated");
        }
    });
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock as the insertion, so a link is only added while the
        // extension has its listener.
        if (!listener_) {
            return false;
        }
        links_.emplace(id, link);
    }
    QuarnLog::info(LogTag::fileProvider, LogText::join("Application connected (connection ", id, ")"));
    // Only after the link is in links_: if the connection ended before that, drop() would find
    // nothing and the entry added afterwards would stay.
    connection->resume();
    return true;
}

// Both the interruption and the invalidation handler lead here, so it may be called twice for one
// connection. The first call removes the entry; the second finds none and returns without logging.
void FileProviderExtension::drop(platform::xpc::XPCConnectionId connection, const char* how) {
    std::shared_ptr<ApplicationLink> link;
    {
        std::lock_guard lock(mutex_);
        const auto found = links_.find(connection);
        if (found == links_.end()) {
            return;
        }
        link = std::move(found->second);
        links_.erase(found);
    }
    QuarnLog::info(LogTag::fileProvider, LogText::join("Application connection ", connection, " ", how));
    // Called without the lock, because invalidating may run the handler that comes back to drop().
    // The local link keeps the connection alive until this is done.
    link->connection()->invalidate();
}

}  // namespace quarn::fennor
