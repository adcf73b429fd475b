/*
 * Runs one file provider extension inside the test process and checks how it claims its socket,
 * publishes its nonce, lists its console's root and reacts to signals. A test writes credentials
 * and scripts the fake service, starts the extension, then dials its socket as the application
 * would. The first ping on a connection sets off the root listing, which travels back over that
 * connection to the bridge and on to the fake service. Much of this happens after a call has
 * returned, so tests wait for a log line or a count before they judge the rest.
 */
#include "fennor/file_provider_extension.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "application_side.hpp"
#include "common/identity_app/orvex_console_credential.hpp"
#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/identity_app/shared_container_defaults.hpp"
#include "common/ipc/sdk_http_response.hpp"
#include "common/ipc/sdk_service_remote_proxy.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_types.hpp"
#include "common/sync/fpe_instance_watcher.hpp"
#include "fileprovider/xpc_bridge.hpp"
#include "platform/fileprovider/extension_socket_path.hpp"
#include "platform/foundation/unix_socket_address.hpp"
#include "support/environment_fixture.hpp"
#include "support/fake_quarn_service.hpp"
#include "support/test_files.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::fennor {
namespace {

namespace fs = std::filesystem;
using quarn::testing::ApplicationSide;
using quarn::testing::jsonResponse;
using quarn::testing::readText;
using quarn::testing::ScriptedOutcome;
using quarn::testing::waitForText;
using quarn::testing::waitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

// The domain name spells the console id with an underscore for its dot, so the extension cannot
// read the id straight out of it and has to match it against the stored credentials.
const std::string kConsole = "console-1.example";
const std::string kDomain = "quarn_console-1_example";

// The extension in this process, on the test's folders and pool, with the application played by the test:
// a real bridge over a fake console client, exported on a connection dialled to the extension's socket.
class FileProviderExtensionTest : public quarn::testing::EnvironmentTest {
  protected:
    FileProviderExtensionTest() {
        common::QuarnLog::initialize(common::QuarnProcessType::fileProviderExtension,
                                     common::QuarnLog::Level::debug, false);
    }
    // The order matters: the connection goes before the extension it was dialled to, and the log
    // is shut down last because both may still write to it. Left to the members' own destruction,
    // they would go after the shutdown.
    ~FileProviderExtensionTest() override {
        application_.reset();
        extension_.reset();
        common::QuarnLog::shutdown();
    }

    // Each credential carries the same token, so a test can search the log for that one text to
    // see that it was not written there.
    void writeCredentials(const std::vector<std::string>& consoleIds) {
        std::vector<common::OrvexConsoleCredential> credentials;
        for (const auto& consoleId : consoleIds) {
            common::OrvexConsoleCredential credential;
            credential.consoleID = consoleId;
            credential.token = "secret-token";
            credential.quarnFeature = true;
            credentials.push_back(credential);
        }
        common::OVXKeychainRepository(environment_).write(credentials, std::nullopt);
    }

    // The returned reference is to the instance held by extension_ and ends with it. A second call
    // lets go of the previous instance before the new one's start() runs.
    FileProviderExtension& start(ConnectedAction connected = {}) {
        extension_ = FileProviderExtension::create(environment_, kDomain, std::move(connected));
        extension_->start();
        return *extension_;
    }

    // Needs a started extension, whose socket it dials. The new side is built before the one it
    // replaces is destroyed, so a test that wants the old connection gone first resets
    // application_ itself.
    ApplicationSide& connect() {
        application_ = std::make_unique<ApplicationSide>(
            platform::xpc::XPCConnection::dial(clock_.pool(), extension_->socketPath()), bridge_);
        return *application_;
    }

    // Reads the shared defaults under the key that the instance watcher builds for the domain, so
    // the check looks where the watcher would.
    std::optional<std::string> publishedNonce() const {
        return common::SharedContainerDefaults(environment_).string(common::FPEInstanceWatcher::key(kDomain));
    }

    // The file name goes with the process type given to the log above; the mainApp type writes to
    // another file in the same folder.
    fs::path log() const { return environment_.folders.stateDir() / "orvex-quarn-provider.log"; }

    std::shared_ptr<quarn::testing::FakeQuarnService> service_ =
        std::make_shared<quarn::testing::FakeQuarnService>();
    std::shared_ptr<XPCBridge> bridge_ = XPCBridge::create(service_, environment_);
    std::shared_ptr<FileProviderExtension> extension_;
    std::unique_ptr<ApplicationSide> application_;
};

// Follows one socket path through a whole life: a dead file in the way, a live instance, its end,
// and a successor with a nonce of its own.
TEST_F(FileProviderExtensionTest, BindsItsSocketPrivatelyThenPublishesAFreshNonce) {
    const auto socket = platform::extensionSocketPath(environment_.folders, kDomain);
    {
        // A socket left by an earlier instance that was killed.
        fs::create_directories(socket.parent_path());
        // bind() creates the socket file and close() does not remove it, so the path stays behind
        // with nobody listening. Binding to it again without removing it first would fail with
        // EADDRINUSE.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const quarn::platform::UnixSocketAddress address(socket);
        ASSERT_EQ(::bind(fd, address.get(), address.size()), 0);
        ::close(fd);
    }

    auto& first = start();
    EXPECT_EQ(first.socketPath(), socket);
    struct stat info {};
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
    // create_directories() above leaves the mode to the umask, often 0755, so 0700 has to come
    // from start() narrowing a directory that already exists. Without access to the directory,
    // other users cannot reach the socket in it.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // This is a copy on purpose: the instance is dropped below, and its nonce is still needed to
    // compare with the successor's.
    const auto nonce = first.instanceNonce();
    EXPECT_THAT(nonce, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(publishedNonce(), nonce);
    EXPECT_EQ(connect().ping(), true) << "the stale socket was replaced by a live one";

    application_.reset();
    extension_.reset();
    // A handler of the dropped connection may hold the instance for a moment longer.
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(socket); })) << "an instance that ends removes its socket";

    auto& second = start();
    EXPECT_NE(second.instanceNonce(), nonce);
    EXPECT_EQ(publishedNonce(), second.instanceNonce());
}

TEST_F(FileProviderExtensionTest, AnswersThePingThenListsItsConsolesRootThroughTheBridgeOnce) {
    // The console's own credential comes second, so an extension that simply took the first one
    // would fail here.
    writeCredentials({"other-console", kConsole});
    service_->script(
        "getRootChildren", kConsole,
        ScriptedOutcome::answering(jsonResponse(200, R"({"items":[{"id":"a"},{"id":"b"},{"id":"c"}]})")));
    EXPECT_EQ(start().consoleId(), kConsole);

    auto& application = connect();
    EXPECT_EQ(application.ping(), true);
    ASSERT_TRUE(waitForText(log(), "[" + kConsole + "] Root listing: 3 item(s)")) << readText(log());
    // Sent once the first listing is known to be finished, so a listing started by each ping would
    // have its chance to raise the count to 2.
    EXPECT_EQ(application.ping(), true);
    EXPECT_EQ(service_->callCount("getRootChildren"), 1u) << "listed once per connection";
    EXPECT_EQ(service_->callCount("getRootChildren", kConsole), 1u);
    EXPECT_EQ(extension_->connectionCount(), 1u);
    EXPECT_THAT(readText(log()), Not(HasSubstr("secret-token")));
}

TEST_F(FileProviderExtensionTest, LogsWhatTheApplicationSends) {
    writeCredentials({kConsole});
    start();
    auto& application = connect();
    ASSERT_EQ(application.ping(), true);

    // The payload is logged by its size, not its content: {"a":1} has 7 bytes.
    application.client().quarnNotificationDidOccur(kConsole, "CONSOLE_OFFLINE", "1", R"({"a":1})");
    // The log keeps the first 8 characters of the operation id, so op-123456789 appears as
    // op-12345.
    application.client().progressDidUpdate("op-123456789", 5, 10);
    // The reply callback holds a reference to this local and may run on another thread, hence the
    // atomic and the wait for it before the test ends.
    std::atomic<bool> cancelled{false};
    application.client().cancelAllInFlightRequests([&cancelled] { cancelled = true; });

    EXPECT_TRUE(waitForText(log(), "Console notification CONSOLE_OFFLINE (1), 7 byte(s) of payload"));
    // A large download sends a thousand of them: debug lines only.
    EXPECT_TRUE(waitForText(log(), "[debug] [fileProvider] Progress of op-12345: 5 of 10"))
        << readText(log());
    EXPECT_TRUE(waitUntil([&] { return cancelled.load(); }));
}

TEST_F(FileProviderExtensionTest, WithoutItsConsolesCredentialItAnswersButListsNothing) {
    writeCredentials({"other-console"});
    EXPECT_EQ(start().consoleId(), std::nullopt);

    EXPECT_EQ(connect().ping(), true);
    EXPECT_TRUE(waitForText(log(), "Root listing skipped: no console credential for domain " + kDomain));
    // Checked after the skip has been logged, so zero means that the extension decided against
    // listing and not that the call is merely late.
    EXPECT_EQ(service_->callCount("getRootChildren"), 0u);
}

TEST_F(FileProviderExtensionTest, AListingTheConsoleRefusesIsLogged) {
    writeCredentials({kConsole});
    // A 500 is an answer that arrived, not a call that failed, so the extension has to look at the
    // status itself to notice it.
    service_->script("getRootChildren", ScriptedOutcome::answering(jsonResponse(500, "")));
    start();

    EXPECT_EQ(connect().ping(), true);
    EXPECT_TRUE(waitForText(log(), "Root listing failed: the console answered HTTP 500")) << readText(log());
}

// What a connected action saw, filled in on the connection's strand.
struct ActionRecord {
    // Guards the three fields below, which the connection's callbacks write while the test thread
    // reads them.
    std::mutex mutex;
    std::vector<std::string> runs;  // "domain console listing", one per run
    // Both stay empty until the reply or the proxy's error handler fills one. The test waits for
    // either, so a broken proxy ends the wait as well.
    std::optional<std::string> metadata;
    std::optional<std::string> proxyError;

    // Takes the mutex itself, so it must not be called by a thread that already holds it:
    // std::mutex is not recursive.
    std::size_t runCount() {
        std::lock_guard lock(mutex);
        return runs.size();
    }
};

TEST_F(FileProviderExtensionTest, TheConnectedActionRunsOnceAfterTheRootListingAndCallsTheBridge) {
    writeCredentials({kConsole});
    const std::string listing = R"({"items":[{"id":"a","name":"Documents"}]})";
    service_->script("getRootChildren", ScriptedOutcome::answering(jsonResponse(200, listing)));
    service_->script("getItemMetadata", kConsole,
                     ScriptedOutcome::answering(jsonResponse(200, R"({"id":"a","name":"Documents"})")));
    // Shared with the callbacks rather than referenced, because they may still run after the test
    // body has returned.
    const auto record = std::make_shared<ActionRecord>();
    start([record](const ConnectedContext& context) {
        {
            std::lock_guard lock(record->mutex);
            record->runs.push_back(context.domainId + " " + context.consoleId + " " + context.rootListing);
        }
        // The action goes on after it returns: its proxy outlives the context.
        std::shared_ptr<common::SDKServiceRemoteProxy> service = common::SDKServiceRemoteProxy::forConnection(
            context.connection, [record](const platform::xpc::XPCError& error) {
                std::lock_guard lock(record->mutex);
                record->proxyError = error.description;
            });
        ASSERT_NE(service, nullptr);
        // The reply callback captures the proxy too: once the action has returned, that is what
        // keeps the proxy alive until the answer comes. The context is a reference and is not
        // captured.
        service->getItemMetadata(context.consoleId, "a",
                                 [record, service](std::optional<platform::xpc::XPCBytes> json,
                                                   std::optional<platform::xpc::XPCError>) {
                                     std::lock_guard lock(record->mutex);
                                     // A missing body still sets a value, so the wait below ends
                                     // and the comparison shows what went wrong.
                                     record->metadata = json ? common::SDKHTTPResponse::decodeJSON(*json).data
                                                             : std::string("no JSON");
                                 });
    });

    auto& application = connect();
    EXPECT_EQ(application.ping(), true);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(record->mutex);
        return record->metadata.has_value() || record->proxyError.has_value();
    })) << readText(log());
    EXPECT_EQ(application.ping(), true);
    EXPECT_TRUE(waitForText(log(), "[" + kConsole + "] Root listing: 1 item(s)"));

    std::lock_guard lock(record->mutex);
    EXPECT_THAT(record->runs, ::testing::ElementsAre(kDomain + " " + kConsole + " " + listing))
        << "once per connection, after the listing";
    EXPECT_EQ(record->metadata, R"({"id":"a","name":"Documents"})");
    EXPECT_EQ(record->proxyError, std::nullopt);
    EXPECT_EQ(service_->callCount("getItemMetadata", kConsole), 1u);
}

TEST_F(FileProviderExtensionTest, TheConnectedActionWaitsForASuccessfulListingAndItsFailureIsLogged) {
    writeCredentials({kConsole});
    service_->script("getRootChildren", ScriptedOutcome::answering(jsonResponse(500, "")));
    const auto record = std::make_shared<ActionRecord>();
    start([record](const ConnectedContext& context) {
        {
            std::lock_guard lock(record->mutex);
            record->runs.push_back(context.consoleId);
        }
        throw std::runtime_error("no such folder");
    });

    EXPECT_EQ(connect().ping(), true);
    ASSERT_TRUE(waitForText(log(), "Root listing failed: the console answered HTTP 500")) << readText(log());
    EXPECT_EQ(record->runCount(), 0u) << "a failed listing runs no action";

    // The next connection lists the root successfully; the action's exception is logged, not thrown on.
    application_.reset();
    // Given only now that the first connection has used up the 500. An empty root counts as a
    // success too, so the action runs for it.
    service_->script("getRootChildren", ScriptedOutcome::answering(jsonResponse(200, R"({"items":[]})")));
    auto& application = connect();
    EXPECT_EQ(application.ping(), true);
    EXPECT_TRUE(waitForText(
        log(), "[" + kConsole + "] The extension's action after the root listing failed: no such folder"))
        << readText(log());
    EXPECT_EQ(record->runCount(), 1u);
    EXPECT_EQ(application.ping(), true) << "the connection still answers";
}

TEST_F(FileProviderExtensionTest, ASecondExtensionOfTheDomainLeavesTheFirstOnesSocketAndNonceAlone) {
    auto& first = start();
    const auto nonce = first.instanceNonce();
    struct stat bound {};
    ASSERT_EQ(::stat(first.socketPath().c_str(), &bound), 0);

    // Held in a local and not made through start(), which would replace extension_ and so end the
    // very instance that has to survive.
    const auto second = FileProviderExtension::create(environment_, kDomain);
    EXPECT_THROW(second->start(), DomainServedElsewhere);

    struct stat after {};
    ASSERT_EQ(::stat(first.socketPath().c_str(), &after), 0);
    // Unlinking the path and binding it again would make a new file, normally with another inode
    // number, even though the path looked the same.
    EXPECT_EQ(after.st_ino, bound.st_ino) << "the first one's socket file was not replaced";
    EXPECT_EQ(publishedNonce(), nonce);
    EXPECT_EQ(connect().ping(), true) << "the first one still serves";

    application_.reset();
    extension_.reset();
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(first.socketPath()); }));
    // The refused instance is still in scope here, so its failed start must not have left a claim
    // on the domain.
    EXPECT_NO_THROW(start()) << "the domain is free once the first one has gone";
}

// After a restart the extension may be dialled before the application has its console: the first listing
// fails, and the signal the application sends once connected lists the root again.
TEST_F(FileProviderExtensionTest, ASignalListsTheRootAgainOnEveryConnectionThatPinged) {
    writeCredentials({kConsole});
    // Used up by the listing that follows the first ping; the listings that the signals bring get
    // the default below.
    service_->script("getRootChildren",
                     ScriptedOutcome::failing(common::SDKError(
                         common::SDKErrorCode::notConnected, "Console console-1.example is not connected.")));
    service_->setDefault("getRootChildren", ScriptedOutcome::answering(
                                                jsonResponse(200, R"({"items":[{"id":"a"},{"id":"b"}]})")));
    const auto record = std::make_shared<ActionRecord>();
    start([record](const ConnectedContext& context) {
        std::lock_guard lock(record->mutex);
        record->runs.push_back(context.consoleId);
    });
    extension_->signalEnumerator("NSFileProviderWorkingSetContainerItemIdentifier");
    EXPECT_EQ(service_->callCount("getRootChildren"), 0u) << "nothing to list through yet";

    auto& application = connect();
    ASSERT_EQ(application.ping(), true);
    ASSERT_TRUE(waitForText(log(), "is not connected.")) << readText(log());
    // Dialled directly, since connect() would replace application_ and drop the connection that
    // has pinged.
    const ApplicationSide unpinged(
        platform::xpc::XPCConnection::dial(clock_.pool(), extension_->socketPath()), bridge_);
    // The extension must know of both connections before the signal; otherwise the silent one
    // could be passed over just for arriving late.
    ASSERT_TRUE(waitUntil([&] { return extension_->connectionCount() == 2; }));

    extension_->signalEnumerator("NSFileProviderWorkingSetContainerItemIdentifier");
    ASSERT_TRUE(waitForText(log(), "[" + kConsole + "] Root listing: 2 item(s)")) << readText(log());
    ASSERT_TRUE(waitUntil([&] { return record->runCount() == 1; })) << "the first success runs the action";

    extension_->signalEnumerator("NSFileProviderRootContainerItemIdentifier");
    EXPECT_TRUE(waitUntil([&] { return service_->callCount("getRootChildren") == 3; }));
    EXPECT_TRUE(waitForText(
        log(), "The system signalled the enumerator of NSFileProviderRootContainerItemIdentifier"));
    // One listing came from the ping and one from each of the two signals after it, which makes 3.
    // Had the silent connection listed as well, those two signals would have brought the count to
    // 5.
    EXPECT_EQ(service_->callCount("getRootChildren"), 3u) << "only the connection that pinged lists";
    EXPECT_EQ(record->runCount(), 1u) << "the action runs once per connection";
}

TEST_F(FileProviderExtensionTest, SignalsDuringAListingBringOneMoreListingAfterIt) {
    writeCredentials({kConsole});
    service_->script(
        "getRootChildren",
        ScriptedOutcome::answering(jsonResponse(200, R"({"items":[]})")).after(std::chrono::seconds(30)));
    service_->setDefault("getRootChildren", ScriptedOutcome::answering(jsonResponse(200, R"({"items":[]})")));
    start();
    ASSERT_EQ(connect().ping(), true);
    // Waits for the timer as well as the call: moving the clock before the delayed answer has
    // armed its timer would not release it.
    ASSERT_TRUE(waitUntil([&] {
        return service_->callCount("getRootChildren") == 1 && clock_.timers().pendingCount() > 0;
    })) << "the first listing waits for its answer";

    // These three arrive while the listing is in flight and are merged, so the count goes from 1
    // to 2 and not to 4.
    for (int i = 0; i < 3; ++i) {
        extension_->signalEnumerator("NSFileProviderWorkingSetContainerItemIdentifier");
    }
    clock_.advance(std::chrono::seconds(30));
    EXPECT_TRUE(waitUntil([&] { return service_->callCount("getRootChildren") == 2; }));
    // The wait above returns the moment the count is 2. This pause in real time lets a surplus
    // third listing show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(service_->callCount("getRootChildren"), 2u);
}

TEST_F(FileProviderExtensionTest, AConnectionTheApplicationDropsIsForgotten) {
    // No credential is written: a connection is answered and counted without one.
    start();
    ASSERT_EQ(connect().ping(), true);
    EXPECT_EQ(extension_->connectionCount(), 1u);

    application_.reset();
    // The extension learns of the closed connection on its own threads, so the count falls a
    // little after the reset.
    EXPECT_TRUE(waitUntil([&] { return extension_->connectionCount() == 0; }));

    EXPECT_EQ(connect().ping(), true) << "and the next one is served";
}

}  // namespace
}  // namespace quarn::fennor
