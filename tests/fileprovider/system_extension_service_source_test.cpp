/*
 * Dials an extension through the real File Provider system and a real listening socket, where
 * other tests can use a scripted source. The fixture plays both ends: the connection manager under
 * test on one side, and on the other a listener that gives each accepted connection an object
 * answering pings. The manager's coroutines run on the main executor of the test clock, while the
 * listener works on the environment's pool. The single test dials the same domain before and after
 * it is registered and its extension listens.
 */
#include "fileprovider/system_extension_service_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/ipc/sdk_client_export.hpp"
#include "common/ipc/sdk_client_protocol.hpp"
#include "common/ipc/xpc_interface_factory.hpp"
#include "common/log/quarn_log.hpp"
#include "fileprovider/file_provider_connection_manager.hpp"
#include "fileprovider/instance_nonce_watcher.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "platform/xpc/xpc_listener.hpp"
#include "runtime/task.hpp"
#include "support/environment_fixture.hpp"
#include "support/fake_quarn_service.hpp"

namespace quarn::testing {
namespace {

using common::XPCInterfaceFactory;
using namespace std::chrono_literals;

// An extension that answers every ping with true.
class AliveExtension final : public common::SDKClientProtocol {
  public:
    void progressDidUpdate(std::string, std::uint64_t, std::uint64_t) override {}
    void quarnNotificationDidOccur(std::string, std::string, std::string, std::string) override {}
    void ping(PingReply reply) override {
        ++pings;
        reply(true);
    }
    void cancelAllInFlightRequests(DoneReply reply) override { reply(); }

    // Atomic because the listener's connections work on the pool, while the test thread reads the
    // count.
    std::atomic<int> pings{0};
};

// Drops the announce handler and knows no nonce, so no announced instance can start a dial: the
// dials of the test are the ones it asks for itself.
class NoInstanceWatcher final : public InstanceNonceWatcher {
  public:
    void watch(const std::string&, AnnounceHandler) override {}
    void unwatch(const std::string&) override {}
    void unwatchAll() override {}
    std::optional<std::string> publishedNonce(const std::string&) const override { return std::nullopt; }
};

// The manager dials through the File Provider system: the extension's service appears once its socket is
// bound at the domain's extension socket.
class SystemExtensionServiceSourceTest : public EnvironmentTest {
  protected:
    SystemExtensionServiceSourceTest() {
        common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::debug,
                                     false);
    }
    // The manager goes first, while the system and the listener it dialled still exist. The
    // listener is invalidated next, because its handler captures this fixture. The log closes
    // last, after everything that may still write to it.
    ~SystemExtensionServiceSourceTest() override {
        manager_.reset();
        if (listener_) {
            listener_->invalidate();
        }
        extensionSide_.reset();
        common::QuarnLog::shutdown();
    }

    // True means only that the body ran to its end, not that a dial succeeded, so callers check
    // the domain's state afterwards.
    bool run(asio::awaitable<void> body) {
        const auto task = runtime::spawn(clock_.mainExecutor(), std::move(body));
        return clock_.runUntil([&] { return task.isFinished(); });
    }

    void bindExtension(const std::string& domainId) {
        listener_ = std::make_unique<platform::xpc::XPCListener>(environment_.pool,
                                                                 system_.extensionSocket(domainId));
        listener_->setNewConnectionHandler(
            [this](const std::shared_ptr<platform::xpc::XPCConnection>& connection) {
                // The interfaces and the exported object are in place before resume(), so the
                // first ping already finds an object to answer it.
                connection->setExportedInterface(XPCInterfaceFactory::clientInterface());
                connection->setExportedObject(std::make_shared<common::SDKClientExport>(extension_));
                connection->setRemoteObjectInterface(XPCInterfaceFactory::serviceInterface());
                connection->resume();
                // Keeps the extension's end beyond this handler. A further connection would
                // replace the one stored here.
                extensionSide_ = connection;
                return true;
            });
        listener_->resume();
    }

    platform::FileProviderSystem system_{environment_};
    std::shared_ptr<AliveExtension> extension_ = std::make_shared<AliveExtension>();
    std::unique_ptr<platform::xpc::XPCListener> listener_;
    std::shared_ptr<platform::xpc::XPCConnection> extensionSide_;
    // Members are initialized in the order of their declaration, so system_ has to stay above this
    // one, whose service source is built on it.
    std::shared_ptr<FileProviderConnectionManager> manager_ = FileProviderConnectionManager::create(
        std::make_shared<FakeQuarnService>(), environment_,
        FileProviderConnectionManager::Dependencies{std::make_shared<SystemExtensionServiceSource>(system_),
                                                    nullptr, std::make_unique<NoInstanceWatcher>()});
};

TEST_F(SystemExtensionServiceSourceTest, TheServiceAppearsOnceTheExtensionListensAndTheDialCommits) {
    const platform::FileProviderDomain domain{"d1", "Quarn d1"};
    manager_->addManagedDomain(domain);
    // The attempt runs to its end without connecting. It must finish rather than wait for the
    // domain to be registered.
    ASSERT_TRUE(run(manager_->connectToDomain(domain)));
    EXPECT_FALSE(manager_->domainState("d1").connection) << "an unregistered domain has no manager";

    ASSERT_TRUE(run(system_.addDomain(domain)));
    bindExtension("d1");
    ASSERT_TRUE(run(manager_->connectToDomain(domain)));
    EXPECT_TRUE(manager_->domainState("d1").connection);
    EXPECT_EQ(extension_->pings.load(), 1);
    // The first dial got no manager and so looked nothing up. The one lookup, like the one ping,
    // belongs to the second dial.
    EXPECT_EQ(system_.managerForDomain(domain)->callsNamed("getServiceWithName").size(), 1u);
}

}  // namespace
}  // namespace quarn::testing
