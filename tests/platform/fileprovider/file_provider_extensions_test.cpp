// The File Provider stand-in's side of the extensions: one process per connected domain, and the service
// through which the application opens a connection to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_extension_launcher.hpp"
#include "file_provider_fixture.hpp"
#include "platform/fileprovider/extension_socket_path.hpp"
#include "platform/fileprovider/file_provider_service.hpp"
#include "platform/foundation/unix_socket_address.hpp"
#include "platform/xpc/xpc_listener.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::platform {
namespace {

using quarn::testing::waitUntil;
using xpc::XPCConnection;
using xpc::XPCInterface;
using xpc::XPCSlot;
using xpc::XPCValue;
using xpc::XPCValueType;

const FileProviderDomain kConsoleDomain{"quarn_console_1", "Console One"};

// A system that starts its extensions through a fake launcher.
class FileProviderExtensionsTest : public FileProviderTest {
  protected:
    // Gives the system a launcher that shares launcher_ with the fixture, so the records can still
    // be read after the system is gone.
    FileProviderSystem& launchingSystem() {
        ExtensionLaunchOptions options;
        options.launcher = std::make_unique<FakeExtensionLauncher>(launcher_);
        // The new system is built before the assignment destroys an old one. A test that already
        // has a system must reset system_ first, or the new one finds the folders taken and starts
        // no extension.
        system_ = std::make_unique<FileProviderSystem>(environment_, std::move(options));
        return *system_;
    }

    // Ends the domain's latest process and waits until the system has seen it (exits reach it on the pool).
    void endLatest(const std::string& domainId) {
        // A failed assertion leaves this helper but not the test that called it.
        ASSERT_TRUE(launcher_->exitLatest(domainId));
        ASSERT_TRUE(waitUntil([&] { return !system_->extensionProcess(domainId).has_value(); }));
    }

    const std::shared_ptr<FakeExtensionProcesses> launcher_ = std::make_shared<FakeExtensionProcesses>();
};

TEST_F(FileProviderExtensionsTest, AConnectedDomainHasOneExtensionUntilItIsDisconnectedOrRemoved) {
    auto& system = launchingSystem();
    await(system.addDomain(kConsoleDomain));
    EXPECT_EQ(launcher_->launchesOf(kConsoleDomain.identifier), 1u);
    // The system reports the pid that the launcher handed out, so both sides mean the same
    // process.
    EXPECT_EQ(system.extensionProcess(kConsoleDomain.identifier),
              launcher_->latestOf(kConsoleDomain.identifier)->pid);

    // Adding a known identifier again updates the domain instead of making a second one.
    await(system.addDomain(FileProviderDomain{kConsoleDomain.identifier, "Renamed"}));
    EXPECT_EQ(launcher_->launchesOf(kConsoleDomain.identifier), 1u) << "a rename keeps the running extension";

    const auto manager = system.managerForDomain(kConsoleDomain);
    await(manager->disconnect("Paused", DisconnectOptions{true}));
    // Disconnecting asks the process to end but does not end it. The fake process runs on until
    // endLatest reports its exit.
    EXPECT_EQ(launcher_->latestOf(kConsoleDomain.identifier)->terminateCalls, 1);
    endLatest(kConsoleDomain.identifier);
    // Five minutes is far beyond the one second after which an extension that ended on its own is
    // restarted, so a wrongly planned restart would show here.
    clock_.advance(std::chrono::minutes(5));
    EXPECT_EQ(launcher_->launchesOf(kConsoleDomain.identifier), 1u) << "not restarted while disconnected";

    await(manager->reconnect());
    // The clock is not moved before this check: a reconnect starts the extension without the
    // restart delay.
    EXPECT_EQ(launcher_->launchesOf(kConsoleDomain.identifier), 2u);

    await(system.removeDomain(kConsoleDomain, kDomainRemovalModeRemoveAll));
    // The latest record now belongs to the second process, whose count began at zero, so one call
    // is expected here and not two.
    EXPECT_EQ(launcher_->latestOf(kConsoleDomain.identifier)->terminateCalls, 1);
    endLatest(kConsoleDomain.identifier);
    EXPECT_EQ(launcher_->launchesOf(kConsoleDomain.identifier), 2u);
}

TEST_F(FileProviderExtensionsTest, AnExtensionThatEndsOnItsOwnIsStartedAgainAfterADelay) {
    auto& system = launchingSystem();
    await(system.addDomain(kConsoleDomain));
    endLatest(kConsoleDomain.identifier);

    // The delay is one second on the test clock: at 900 ms there is still one launch, and the
    // further 100 ms bring the second.
    clock_.advance(std::chrono::milliseconds(900));
    EXPECT_EQ(launcher_->launchesOf(kConsoleDomain.identifier), 1u);
    clock_.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(waitUntil([&] { return launcher_->launchesOf(kConsoleDomain.identifier) == 2; }));
}

TEST_F(FileProviderExtensionsTest, RegisteredDomainsGetTheirExtensionsAtStartAndLoseThemWhenTheSystemGoes) {
    await(system().addDomain(kConsoleDomain));
    await(system().addDomain(FileProviderDomain{"quarn_console_2", "Console Two"}));
    // The first system has to be gone before the next one starts, since two on the same folders do
    // not both run extensions.
    system_.reset();

    launchingSystem();
    // Nothing is added to this system, so these launches come from the domains that the earlier
    // one registered.
    EXPECT_EQ(launcher_->launchesOf(kConsoleDomain.identifier), 1u);
    EXPECT_EQ(launcher_->launchesOf("quarn_console_2"), 1u);

    system_.reset();
    // The fixture holds the records, so they outlive the system. A destroyed handle shows that the
    // system let go of the process.
    const auto records = launcher_->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records,
                ::testing::Each(::testing::Field(&FakeExtensionProcesses::Record::handleDestroyed, true)));
}

// A second copy of the application on the same folders: one File Provider system per user.
TEST_F(FileProviderExtensionsTest, ASecondSystemOnTheSameFoldersStartsNoExtensionUntilTheFirstGoes) {
    auto& first = launchingSystem();
    await(first.addDomain(kConsoleDomain));
    ASSERT_EQ(launcher_->launchesOf(kConsoleDomain.identifier), 1u);

    // A separate set of records tells the launches of the two systems apart.
    const auto secondLauncher = std::make_shared<FakeExtensionProcesses>();
    ExtensionLaunchOptions options;
    options.launcher = std::make_unique<FakeExtensionLauncher>(secondLauncher);
    auto second = std::make_unique<FileProviderSystem>(environment_, std::move(options));
    // A full minute gives the second system time for many attempts. None may reach its launcher
    // while the first system lives.
    clock_.advance(std::chrono::minutes(1));
    EXPECT_EQ(secondLauncher->attempts(), 0u);
    EXPECT_EQ(second->extensionProcess(kConsoleDomain.identifier), std::nullopt);
    EXPECT_THAT(linesAt(runtime::DiagnosticLevel::info),
                ::testing::Contains(::testing::HasSubstr("another copy of the application runs this user's "
                                                         "extensions")));

    system_.reset();
    // The second system is not told by the test that the first has gone. It has to notice by
    // itself within two seconds of clock time.
    clock_.advance(std::chrono::seconds(2));
    EXPECT_TRUE(waitUntil([&] { return secondLauncher->launchesOf(kConsoleDomain.identifier) == 1; }));
    EXPECT_EQ(launcher_->launchesOf(kConsoleDomain.identifier), 1u);
}

TEST_F(FileProviderExtensionsTest, ASignalledEnumeratorReachesTheDomainsExtensionWhileOneRuns) {
    auto& system = launchingSystem();
    await(system.addDomain(kConsoleDomain));
    const auto manager = system.managerForDomain(kConsoleDomain);
    await(manager->signalEnumerator(FileProviderContainer::workingSet));
    await(manager->signalEnumerator(FileProviderContainer::rootContainer));
    // Each signal arrives as one line of text, the word signalEnumerator and the container's
    // identifier, in the order of the calls.
    EXPECT_THAT(launcher_->latestOf(kConsoleDomain.identifier)->messages,
                ::testing::ElementsAre("signalEnumerator NSFileProviderWorkingSetContainerItemIdentifier",
                                       "signalEnumerator NSFileProviderRootContainerItemIdentifier"));

    await(manager->disconnect("Paused", DisconnectOptions{}));
    endLatest(kConsoleDomain.identifier);
    EXPECT_NO_THROW(await(manager->signalEnumerator(FileProviderContainer::workingSet)))
        << "without a process the signal is dropped, not failed";
    // The ended process is still the domain's latest record, so its two earlier messages remain
    // and the third signal has added nothing.
    EXPECT_EQ(launcher_->latestOf(kConsoleDomain.identifier)->messages.size(), 2u);
}

// ----- The extension's service

const XPCSlot kText = XPCSlot::of(XPCValueType::text);

// Both ends use this one description, the extension for the object it exports and the application
// for the remote object. One text goes in and one text comes back.
XPCInterface echoInterface() {
    return XPCInterface("EchoProtocol", {{"echo:reply:", {kText}, std::vector<XPCSlot>{kText}}});
}

class EchoObject final : public xpc::XPCExportedObject {
  public:
    void receive(xpc::XPCIncomingMessage message) override {
        // The arguments can be returned unchanged because the reply has the same single text slot
        // as the call.
        message.reply->reply(std::move(message.arguments));
    }
};

// An extension of our own at the domain's socket: accepts every connection and answers echo.
class EchoExtension {
  public:
    EchoExtension(runtime::Pool& pool, const std::filesystem::path& socketPath)
        : listener_(std::make_unique<xpc::XPCListener>(pool, socketPath)) {
        // The handler is in place before the listener resumes, so that no connection arrives
        // without one.
        listener_->setNewConnectionHandler([this](const std::shared_ptr<XPCConnection>& connection) {
            // The interface and the object are set before the connection resumes, so that its
            // first message already finds a receiver.
            connection->setExportedInterface(echoInterface());
            connection->setExportedObject(std::make_shared<EchoObject>());
            {
                std::lock_guard lock(mutex_);
                // Kept so that the destructor can end the connection. The lock is needed because
                // connections may be accepted on a pool thread.
                accepted_.push_back(connection);
            }
            connection->resume();
            return true;
        });
        listener_->resume();
    }
    ~EchoExtension() {
        // The listener goes before the accepted connections are ended, so that new ones stop
        // coming. This happens outside the lock, which the connection handler takes as well.
        listener_.reset();
        std::lock_guard lock(mutex_);
        for (const auto& connection : accepted_) {
            connection->invalidate();
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<XPCConnection>> accepted_;
    // Declared last, so that the mutex and the list already exist when the constructor starts the
    // listener.
    std::unique_ptr<xpc::XPCListener> listener_;
};

std::string root() {
    return std::string(kRootContainerItemIdentifier);
}

TEST_F(FileProviderExtensionsTest,
       TheServiceIsHandedOutOnlyOnceTheExtensionListensAndItsConnectionReachesIt) {
    await(system().addDomain(kConsoleDomain));
    const auto manager = system().managerForDomain(kConsoleDomain);
    const std::string name = environment_.settings.fileProviderServiceName;

    // A missing socket gives a null service and not an error, so a caller can simply ask again
    // later.
    EXPECT_EQ(await(manager->getServiceWithName(name, root())), nullptr) << "nothing listens yet";

    const EchoExtension extension(clock_.pool(), system().extensionSocket(kConsoleDomain.identifier));
    // With the extension listening, the name and the item must still both match: a foreign name or
    // the working set instead of the root gives null.
    EXPECT_EQ(await(manager->getServiceWithName("com.example.other", root())), nullptr);
    EXPECT_EQ(await(manager->getServiceWithName(name, std::string(kWorkingSetContainerItemIdentifier))),
              nullptr);
    const auto service = await(manager->getServiceWithName(name, root()));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->name(), name);
    EXPECT_EQ(manager->callsNamed("getServiceWithName").back(),
              (FileProviderCall{"getServiceWithName", {name, root()}}));

    const auto connection = await(service->getFileProviderConnection());
    ASSERT_NE(connection, nullptr);
    // The caller receives the connection before it runs, which leaves time to set the remote
    // interface before resume().
    EXPECT_FALSE(connection->isInvalidated()) << "handed out before it is resumed";
    connection->setRemoteObjectInterface(echoInterface());
    connection->resume();
    std::mutex mutex;
    std::optional<std::string> answer;
    const auto proxy = connection->remoteObjectProxyWithErrorHandler([](const xpc::XPCError&) {});
    // The reply may come on another thread, so the answer is written and polled under the mutex.
    proxy.call("echo:reply:", {XPCValue::text("hello")}, [&](std::vector<XPCValue> reply) {
        std::lock_guard lock(mutex);
        answer = reply.at(0).asText();
    });
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return answer.has_value();
    }));
    EXPECT_EQ(answer, "hello");
    // Ends the connection while the mutex and the answer, which the reply handler refers to, are
    // still in scope.
    connection->invalidate();
}

TEST_F(FileProviderExtensionsTest, ASocketNobodyListensOnFailsTheConnectionWith4099) {
    await(system().addDomain(kConsoleDomain));
    const auto path = system().extensionSocket(kConsoleDomain.identifier);
    {
        // Bound and closed without removing its file, as by an extension that was killed.
        std::filesystem::create_directories(path.parent_path());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const quarn::platform::UnixSocketAddress address(path);
        ASSERT_EQ(::bind(fd, address.get(), address.size()), 0);
        ::close(fd);
    }
    const auto manager = system().managerForDomain(kConsoleDomain);
    const auto service =
        await(manager->getServiceWithName(environment_.settings.fileProviderServiceName, root()));
    // The lookup succeeds because the socket file exists. That nobody listens behind it comes out
    // only when the connection is opened.
    ASSERT_NE(service, nullptr);

    const auto error = errorOf(service->getFileProviderConnection());
    EXPECT_TRUE(error.is(CocoaErrorCode::xpcConnectionInvalid)) << error.fullDescription();
    // The message names the domain, so that a failure can be traced to its extension.
    EXPECT_THAT(error.localizedDescription(), ::testing::HasSubstr(kConsoleDomain.identifier));
}

TEST_F(FileProviderExtensionsTest, TheLookupAndTheConnectionFailAsTheRestOfTheSystemDoes) {
    await(system().addDomain(kConsoleDomain));
    const auto manager = system().managerForDomain(kConsoleDomain);
    const std::string name = environment_.settings.fileProviderServiceName;
    const EchoExtension extension(clock_.pool(), system().extensionSocket(kConsoleDomain.identifier));

    // The fault covers one call, so the same lookup succeeds right after it.
    system().faults().failNext(FileProviderOperation::getServiceWithName,
                               makeFileProviderError(FileProviderErrorCode::serverUnreachable));
    EXPECT_TRUE(
        errorOf(manager->getServiceWithName(name, root())).is(FileProviderErrorCode::serverUnreachable));

    const auto service = await(manager->getServiceWithName(name, root()));
    ASSERT_NE(service, nullptr);
    // An extension is listening at this point, so the error can come from the injected fault
    // alone.
    system().faults().failNext(FileProviderOperation::getFileProviderConnection,
                               makeCocoaError(CocoaErrorCode::xpcConnectionInvalid));
    EXPECT_TRUE(errorOf(service->getFileProviderConnection()).is(CocoaErrorCode::xpcConnectionInvalid));

    await(system().removeDomain(kConsoleDomain, kDomainRemovalModeRemoveAll));
    // The manager outlives its domain, and the lookup then fails with noSuchDomain although the
    // extension's socket is still being served.
    EXPECT_TRUE(errorOf(manager->getServiceWithName(name, root())).is(FileProviderErrorCode::noSuchDomain));
}

}  // namespace
}  // namespace quarn::platform
