/*
 * Turns the application's first ping and later enumerator signals into root listings that run one
 * at a time. requestListing() decides under mutex_ whether one may start, listRoot() sends the
 * request, and listingEnded() closes it, runs the hook and starts the follow-up. Every way out of
 * listRoot() has to reach listingEnded(): listing_ is cleared nowhere else, so a missed call would
 * block later listings. The callbacks hold the link weakly, so a late reply neither prolongs its
 * life nor touches it once it is gone.
 */
#include "fennor/application_link.hpp"

#include <exception>
#include <utility>

#include "common/ipc/sdk_client_export.hpp"
#include "common/ipc/sdk_http_response.hpp"
#include "common/ipc/sdk_service_remote_proxy.hpp"
#include "common/ipc/xpc_interface_factory.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_list_response.hpp"

namespace quarn::fennor {
namespace {

using common::LogTag;
using common::LogText;
using common::QuarnLog;

// The console's body of the bridge's reply to a root listing; throws with the reason when it has none.
std::string bodyOf(const platform::xpc::XPCBytes& json) {
    auto response = common::SDKHTTPResponse::decodeJSON(json);
    if (!response.success) {
        throw std::runtime_error(LogText::join("the console answered HTTP ", response.errorCode));
    }
    // The response is a local, but without the explicit move its member would be copied.
    return std::move(response.data);
}

}  // namespace

ApplicationLink::ApplicationLink(std::shared_ptr<platform::xpc::XPCConnection> connection,
                                 std::string domainId, ConsoleLookup consoleOf, RootListed rootListed)
    : connection_(std::move(connection)),
      domainId_(std::move(domainId)),
      consoleOf_(std::move(consoleOf)),
      rootListed_(std::move(rootListed)) {}

ApplicationLink::~ApplicationLink() = default;

// Separate from the constructor because weak_from_this() is empty until a shared_ptr owns the
// object; the exported object would then have no link to pass messages to.
void ApplicationLink::attach() {
    connection_->setExportedInterface(common::XPCInterfaceFactory::clientInterface());
    connection_->setExportedObject(std::make_shared<common::SDKClientExport>(weak_from_this()));
    connection_->setRemoteObjectInterface(common::XPCInterfaceFactory::serviceInterface());
}

// One line per progress message would flood the log (a thousand for one large download): debug only.
void ApplicationLink::progressDidUpdate(std::string operationId, std::uint64_t current, std::uint64_t total) {
    QuarnLog::debug(LogTag::fileProvider, LogText::join("Progress of ", LogText::operationId(operationId),
                                                        ": ", current, " of ", total));
}

void ApplicationLink::quarnNotificationDidOccur(std::string consoleId, std::string messageType,
                                                std::string eventType, std::string payloadJson) {
    // Only the payload's size goes to the log, not its text.
    QuarnLog::info(LogTag::fileProvider,
                   LogText::join("Console notification ", messageType, " (", eventType, "), ",
                                 payloadJson.size(), " byte(s) of payload"),
                   consoleId);
}

void ApplicationLink::ping(PingReply reply) {
    // Answered before the listing, so the handshake waits neither for the console lookup nor for
    // the request to be sent.
    reply(true);
    requestListing(Trigger::ping);
}

void ApplicationLink::cancelAllInFlightRequests(DoneReply reply) {
    QuarnLog::info(LogTag::fileProvider, "The application cancelled every request in flight");
    reply();
}

void ApplicationLink::enumeratorSignalled() {
    requestListing(Trigger::signal);
}

// Admits or defers a listing under the lock and starts it outside. Example: the ping sets
// listing_; three signals during that listing each set listAgain_, and listingEnded() then starts
// one more, not three.
void ApplicationLink::requestListing(Trigger trigger) {
    {
        std::lock_guard lock(mutex_);
        if (trigger == Trigger::ping) {
            // The exchange tests and sets in one step: a repeated ping finds true and lists
            // nothing.
            if (std::exchange(pinged_, true)) {
                return;
            }
        } else if (!pinged_) {
            return;
        }
        if (listing_) {
            listAgain_ = true;
            return;
        }
        listing_ = true;
    }
    listRoot();
}

void ApplicationLink::listRoot() {
    // Asked anew for each listing, so a credential that appears after a skipped listing is found
    // at the next signal.
    const auto consoleId = consoleOf_();
    if (!consoleId) {
        QuarnLog::warn(LogTag::fileProvider,
                       "Root listing skipped: no console credential for domain " + domainId_);
        listingEnded("", std::nullopt);
        return;
    }
    const std::string console = *consoleId;
    const std::weak_ptr<ApplicationLink> weak = weak_from_this();
    std::shared_ptr<common::SDKServiceRemoteProxy> service;
    {
        std::lock_guard lock(mutex_);
        // Stays null when the connection gives no proxy, so the next listing tries again.
        if (!service_) {
            // Only listings go through this proxy, one at a time: its error handler ends the one under way.
            service_ = common::SDKServiceRemoteProxy::forConnection(
                *connection_, [weak, console](const platform::xpc::XPCError& error) {
                    QuarnLog::warn(LogTag::fileProvider, "Root listing failed: " + error.description,
                                   console);
                    if (const auto self = weak.lock()) {
                        self->listingEnded(console, std::nullopt);
                    }
                });
        }
        // The copy lets the call below run without the lock; its reply ends in listingEnded(),
        // which takes the same mutex.
        service = service_;
    }
    if (!service) {
        QuarnLog::error(LogTag::fileProvider, "Root listing failed: the connection does not call the service",
                        console);
        listingEnded(console, std::nullopt);
        return;
    }
    QuarnLog::info(LogTag::fileProvider, "Listing the root through the application", console);
    service->getRootChildren(console, [weak, console](std::optional<platform::xpc::XPCBytes> json,
                                                      std::optional<platform::xpc::XPCError> error) {
        // Stays empty on an error, a reply without JSON or a body that does not decode. The
        // listing still ends then, but the hook waits for a later success.
        std::optional<std::string> listing;
        if (error) {
            QuarnLog::warn(LogTag::fileProvider, "Root listing failed: " + error->description, console);
        } else if (!json) {
            QuarnLog::warn(LogTag::fileProvider, "Root listing failed: the reply carries no JSON", console);
        } else {
            try {
                auto body = bodyOf(*json);
                // Decoded before the body is moved away. Besides the count, this keeps a body that
                // does not decode as a listing from reaching the hook.
                const auto count = common::QuarnListResponse::decode(body).count;
                QuarnLog::info(LogTag::fileProvider, LogText::join("Root listing: ", count, " item(s)"),
                               console);
                listing = std::move(body);
            } catch (const std::exception& failure) {
                QuarnLog::warn(LogTag::fileProvider, std::string("Root listing failed: ") + failure.what(),
                               console);
            }
        }
        if (const auto self = weak.lock()) {
            self->listingEnded(console, listing);
        }
    });
}

void ApplicationLink::listingEnded(const std::string& consoleId,
                                   const std::optional<std::string>& rootListing) {
    bool runHook = false;
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        if (rootListing && !hookRan_) {
            // Set before the hook runs, so a hook that throws is not run again.
            hookRan_ = runHook = true;
        }
        again = std::exchange(listAgain_, false);
        // When another listing is due, listing_ stays true across the unlock: a signal that
        // arrives before listRoot() below sets listAgain_ instead of starting a second listing
        // beside it.
        listing_ = again;
    }
    if (runHook) {
        rootWasListed(consoleId, *rootListing);
    }
    if (again) {
        listRoot();
    }
}

void ApplicationLink::rootWasListed(const std::string& consoleId, const std::string& rootListing) const {
    // Calling an empty std::function throws std::bad_function_call, which would be logged below as
    // a failed action.
    if (!rootListed_) {
        return;
    }
    // Caught here because an exception passing through listingEnded() would skip a due follow-up
    // while listing_ is already true, and no later signal could start one.
    try {
        rootListed_(*connection_, consoleId, rootListing);
    } catch (const std::exception& failure) {
        QuarnLog::error(
            LogTag::fileProvider,
            std::string("The extension's action after the root listing failed: ") + failure.what(),
            consoleId);
    }
}

}  // namespace quarn::fennor
