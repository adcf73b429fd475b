// The extension program itself: started for real by the File Provider stand-in, dialled through the
// domain's service, answering the ping and listing its console's root through a bridge.
#include "platform/fileprovider/extension_program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "application_side.hpp"
#include "common/identity_app/orvex_console_credential.hpp"
#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/identity_app/shared_container_defaults.hpp"
#include "common/service/quarn_types.hpp"
#include "common/sync/fpe_instance_watcher.hpp"
#include "fileprovider/file_provider_connection_manager.hpp"
#include "fileprovider/system_extension_service_source.hpp"
#include "fileprovider/xpc_bridge.hpp"
#include "platform/fileprovider/extension_socket_path.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_service.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "runtime/task.hpp"
#include "support/environment_fixture.hpp"
#include "support/fake_quarn_service.hpp"
#include "support/test_files.hpp"
#include "support/xpc_test_support.hpp"

// POSIX leaves this declaration to the program. The tests that call posix_spawn themselves pass it
// on, so the child gets the test's environment.
extern char** environ;

namespace quarn::fennor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ApplicationSide;
using quarn::testing::jsonResponse;
using quarn::testing::readText;
using quarn::testing::ScriptedOutcome;
using quarn::testing::waitForText;
using quarn::testing::waitUntil;

// The domain identifier below holds this console id with an underscore for the dot. The log lines
// the tests wait for carry the dotted form, so the two constants have to change together.
const std::string kProgramConsole = "console-9.example";
const platform::FileProviderDomain kProgramDomain{"quarn_console-9_example", "Console Nine"};

// The environment variable takes precedence over the path compiled in; a variable that is set but
// empty counts as unset.
fs::path providerProgram() {
    if (const char* path = std::getenv("ORVEX_QUARN_PROVIDER_BINARY"); path != nullptr && *path != '\0') {
        return path;
    }
    return ORVEX_QUARN_PROVIDER_BINARY;
}

// Two kinds of time meet in this fixture. Tasks of the application's side run on the test clock's
// executor through await(), while the extension is a real process that needs real time, so
// whatever it does is polled for with waitUntil(), waitForText() or waitForService().
class ExtensionProgramTest : public quarn::testing::EnvironmentTest {
  protected:
    ExtensionProgramTest() {
        // Stored in the constructor, so the credential is in place before a test body can start a
        // program.
        common::OrvexConsoleCredential credential;
        credential.consoleID = kProgramConsole;
        credential.token = "secret-token";
        credential.quarnFeature = true;
        common::OVXKeychainRepository(environment_).write({credential}, std::nullopt);
    }
    ~ExtensionProgramTest() override {
        // The connection's end goes before the system that runs the process at its other end. The
        // bridge, the service and the base's environment still exist at this point.
        application_.reset();
        system_.reset();
    }

    template <class T>
    T await(asio::awaitable<T> call) {
        // Drives the test clock until the task has finished, then hands over its outcome: an
        // exception is rethrown into the test body, a value is returned, and a void call returns
        // nothing. A task that does not finish is recorded by EXPECT, since ASSERT cannot be used
        // in a function that returns a value.
        auto task = runtime::spawn(clock_.mainExecutor(), std::move(call));
        EXPECT_TRUE(clock_.runUntil([&] { return task.isFinished(); }));
        if (const auto error = task.error()) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            return task.takeValue();
        }
    }

    // The extension's service once its process listens; the program takes the time it takes to start.
    std::shared_ptr<platform::FileProviderService> waitForService(platform::FileProviderManager& manager) {
        // The deadline is on the steady clock because moving the test clock would not make a
        // process start sooner. A null service means that nothing listens yet and is asked for
        // again after 10 ms; after 20 s the caller gets null and prints the program's log.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto service =
                await(manager.getServiceWithName(environment_.settings.fileProviderServiceName,
                                                 std::string(platform::kRootContainerItemIdentifier)));
            if (service) {
                return service;
            }
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }

    // Empty until a program has published its nonce for the domain. The tests use it as a sign
    // that a program is up, and a changed value as proof that another process has taken over.
    std::optional<std::string> publishedNonce() const {
        return common::SharedContainerDefaults(environment_)
            .string(common::FPEInstanceWatcher::key(kProgramDomain.identifier));
    }

    // Programs started in one test share this log: the message of a second program for the same
    // domain is looked for here too.
    fs::path log() const { return environment_.folders.stateDir() / "orvex-quarn-provider.log"; }

    // The order of these members matters: the bridge is built from the service, and destruction
    // runs from the last member up, so the connection's end is gone before what it uses.
    std::shared_ptr<quarn::testing::FakeQuarnService> service_ =
        std::make_shared<quarn::testing::FakeQuarnService>();
    std::shared_ptr<XPCBridge> bridge_ = XPCBridge::create(service_, environment_);
    std::unique_ptr<platform::FileProviderSystem> system_;
    std::unique_ptr<ApplicationSide> application_;
};

TEST_F(ExtensionProgramTest, TheStartedProgramAnswersThePingAndListsTheRootThroughTheBridge) {
    // Scripted before the program starts, so the answer is ready whenever the listing arrives. Its
    // two items are what the log line "2 item(s)" counts.
    service_->script("getRootChildren", kProgramConsole,
                     ScriptedOutcome::answering(jsonResponse(200, R"({"items":[{"id":"a"},{"id":"b"}]})")));
    system_ = std::make_unique<platform::FileProviderSystem>(
        environment_, platform::ExtensionLaunchOptions::program(environment_, providerProgram()));
    await(system_->addDomain(kProgramDomain));
    // Kept in a local because the system can no longer be asked once it has been destroyed below.
    const auto pid = system_->extensionProcess(kProgramDomain.identifier);
    ASSERT_TRUE(pid.has_value());

    const auto manager = system_->managerForDomain(kProgramDomain);
    const auto service = waitForService(*manager);
    ASSERT_NE(service, nullptr) << readText(log());

    application_ = std::make_unique<ApplicationSide>(await(service->getFileProviderConnection()), bridge_);
    EXPECT_EQ(application_->ping(), true);
    EXPECT_TRUE(publishedNonce().has_value()) << "published before the first ping is answered";
    // The ping's answer does not wait for the listing, so the call is polled for. A count of 1
    // shows only that the request reached the service; the log line checked next shows that the
    // answer got back to the program.
    EXPECT_TRUE(waitUntil([&] { return service_->callCount("getRootChildren", kProgramConsole) == 1; }));
    EXPECT_TRUE(waitForText(log(), "[" + kProgramConsole + "] Root listing: 2 item(s)")) << readText(log());

    application_.reset();
    system_.reset();
    // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
    // but was not waited for would still give 0, so -1 needs the reaping as well as the end.
    EXPECT_EQ(::kill(*pid, 0), -1) << "the process was ended and reaped with the system";
    EXPECT_FALSE(fs::exists(platform::extensionSocketPath(environment_.folders, kProgramDomain.identifier)));
}

// The application's own dial: the manager finds the started program through the File Provider service,
// commits the connection once the ping is answered, and the program lists its root through the manager's
// bridge.
TEST_F(ExtensionProgramTest, TheConnectionManagerDialsTheStartedProgram) {
    // One item here, so the program has to log "1 item(s)".
    service_->script("getRootChildren", kProgramConsole,
                     ScriptedOutcome::answering(jsonResponse(200, R"({"items":[{"id":"a"}]})")));
    system_ = std::make_unique<platform::FileProviderSystem>(
        environment_, platform::ExtensionLaunchOptions::program(environment_, providerProgram()));
    await(system_->addDomain(kProgramDomain));
    // Waits until the program listens, so the single dial below does not race its start.
    ASSERT_NE(waitForService(*system_->managerForDomain(kProgramDomain)), nullptr) << readText(log());
    auto connections = FileProviderConnectionManager::create(
        service_, environment_,
        FileProviderConnectionManager::Dependencies{std::make_shared<SystemExtensionServiceSource>(*system_),
                                                    nullptr, nullptr});
    connections->addManagedDomain(kProgramDomain);

    await(connections->connectToDomain(kProgramDomain));

    EXPECT_TRUE(connections->domainState(kProgramDomain.identifier).connection.has_value());
    EXPECT_TRUE(waitUntil([&] { return service_->callCount("getRootChildren", kProgramConsole) == 1; }));
    EXPECT_TRUE(waitForText(log(), "[" + kProgramConsole + "] Root listing: 1 item(s)")) << readText(log());
    // The manager's service source was made from `*system_`, so the manager goes while the system
    // still exists.
    connections.reset();
}

TEST_F(ExtensionProgramTest, AKilledExtensionIsStartedAgainAndPublishesANewNonce) {
    system_ = std::make_unique<platform::FileProviderSystem>(
        environment_, platform::ExtensionLaunchOptions::program(environment_, providerProgram()));
    await(system_->addDomain(kProgramDomain));
    const auto manager = system_->managerForDomain(kProgramDomain);
    ASSERT_NE(waitForService(*manager), nullptr) << readText(log());
    // Without this wait the first nonce could be read as empty, and the last check would then pass
    // on the first program's own late nonce.
    ASSERT_TRUE(waitUntil([&] { return publishedNonce().has_value(); }));
    const auto firstPid = system_->extensionProcess(kProgramDomain.identifier);
    const auto firstNonce = publishedNonce();
    ASSERT_TRUE(firstPid.has_value());

    ::kill(*firstPid, SIGKILL);
    // The process is gone from the system's view once its end has been noticed. The missing
    // service is checked before the test clock is moved on, so that the gap between the two
    // programs is seen.
    ASSERT_TRUE(waitUntil([&] { return !system_->extensionProcess(kProgramDomain.identifier).has_value(); }));
    EXPECT_EQ(await(manager->getServiceWithName(environment_.settings.fileProviderServiceName,
                                                std::string(platform::kRootContainerItemIdentifier))),
              nullptr)
        << "its socket went with it";

    // The restart needs both kinds of time: one second on the test clock for the system to act,
    // then real time for the new process to appear.
    clock_.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return system_->extensionProcess(kProgramDomain.identifier).has_value(); }));
    EXPECT_NE(system_->extensionProcess(kProgramDomain.identifier), firstPid);
    ASSERT_NE(waitForService(*manager), nullptr);
    // Polled, because the shared value can still be the first program's when the new one already
    // listens.
    EXPECT_TRUE(waitUntil([&] { return publishedNonce() != firstNonce; }));
}

// One File Provider system per user: a second one on the same folders (a second copy of the application)
// starts no program of its own, reaches the first one's, and takes over once the first has gone.
TEST_F(ExtensionProgramTest, ASecondSystemOnTheSameFoldersStartsNoProgramUntilTheFirstGoes) {
    system_ = std::make_unique<platform::FileProviderSystem>(
        environment_, platform::ExtensionLaunchOptions::program(environment_, providerProgram()));
    await(system_->addDomain(kProgramDomain));
    ASSERT_NE(waitForService(*system_->managerForDomain(kProgramDomain)), nullptr) << readText(log());
    const auto firstPid = system_->extensionProcess(kProgramDomain.identifier);
    ASSERT_TRUE(firstPid.has_value());

    // Created while the first system is alive and on the same environment, hence the same folders.
    // No domain is added to it, and it must report no process of its own although a program for
    // the domain is running.
    auto second = std::make_unique<platform::FileProviderSystem>(
        environment_, platform::ExtensionLaunchOptions::program(environment_, providerProgram()));
    EXPECT_EQ(second->extensionProcess(kProgramDomain.identifier), std::nullopt);
    // The second system still finds the service, since the first one's program listens on the
    // socket both derive from the shared folders.
    const auto service = waitForService(*second->managerForDomain(kProgramDomain));
    ASSERT_NE(service, nullptr);
    application_ = std::make_unique<ApplicationSide>(await(service->getFileProviderConnection()), bridge_);
    EXPECT_EQ(application_->ping(), true) << "the first system's program serves the second";
    // A result of 0 means the first process still exists, so the ping was answered without
    // replacing it.
    EXPECT_EQ(::kill(*firstPid, 0), 0);

    // The connection is dropped first, then the first system, which takes its program with it.
    // Only then is the test clock moved on, so the second system finds the place free.
    application_.reset();
    system_.reset();
    clock_.advance(2s);
    ASSERT_TRUE(
        waitUntil([&] { return second->extensionProcess(kProgramDomain.identifier).has_value(); }, 20s));
    // A different pid shows that the second system started its own program and did not adopt the
    // first.
    EXPECT_NE(second->extensionProcess(kProgramDomain.identifier), firstPid);
    EXPECT_NE(waitForService(*second->managerForDomain(kProgramDomain)), nullptr) << readText(log());
}

// A program started for a domain that another one serves ends at once and leaves that one's socket, nonce
// and connections alone.
TEST_F(ExtensionProgramTest, ASecondProgramForTheSameDomainEndsAndLeavesTheFirstServing) {
    system_ = std::make_unique<platform::FileProviderSystem>(
        environment_, platform::ExtensionLaunchOptions::program(environment_, providerProgram()));
    await(system_->addDomain(kProgramDomain));
    const auto service = waitForService(*system_->managerForDomain(kProgramDomain));
    ASSERT_NE(service, nullptr) << readText(log());
    // The nonce has to be there before it is copied, or the comparison at the end would take the
    // first program's own publication for a change by the second.
    ASSERT_TRUE(waitUntil([&] { return publishedNonce().has_value(); }));
    const auto nonce = publishedNonce();
    const auto socket = platform::extensionSocketPath(environment_.folders, kProgramDomain.identifier);
    // The inode is noted because a name is not enough: a program that removed the socket and bound
    // a new one would leave a file at the same path.
    struct stat bound {};
    ASSERT_EQ(::stat(socket.c_str(), &bound), 0);

    const std::string program = providerProgram().string();
    // The array borrows its strings from `program` and the domain constant, which outlive the
    // spawn, and ends with the null pointer that posix_spawn requires. The cast is needed only for
    // its older parameter type. No lifeline is given, so the program has to end for another reason
    // than a closed one.
    const char* argv[] = {program.c_str(), "--domain", kProgramDomain.identifier.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ),
              0);
    int status = -1;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which also
    // reaps it. The polling therefore stops at the first success and leaves the status filled in.
    const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
    // A program that is still running is killed and reaped before the assertion below can leave
    // the test, so it does not outlive it.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the second program kept running";
    // The exit status means something only after a normal exit, so WIFEXITED comes first; death by
    // a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75) << status;

    struct stat after {};
    ASSERT_EQ(::stat(socket.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, bound.st_ino) << "the first program's socket was replaced";
    EXPECT_EQ(publishedNonce(), nonce);
    // Uses the service obtained before the second program ran, which shows that the first one
    // still accepts connections at its socket.
    application_ = std::make_unique<ApplicationSide>(await(service->getFileProviderConnection()), bridge_);
    EXPECT_EQ(application_->ping(), true);
    EXPECT_THAT(readText(log()), ::testing::HasSubstr("another extension process serves domain"));
}

// After a restart the program may list before the application has its console; the signal the application
// sends once connected reaches the program over its lifeline and brings the listing.
TEST_F(ExtensionProgramTest, ASignalledEnumeratorMakesTheStartedProgramListItsRootAgain) {
    // The first listing meets this failure; the next one finds no scripted outcome left and gets
    // the default answer with two items.
    service_->script("getRootChildren", kProgramConsole,
                     ScriptedOutcome::failing(common::SDKError(
                         common::SDKErrorCode::notConnected, "Console console-9.example is not connected.")));
    service_->setDefault("getRootChildren", ScriptedOutcome::answering(
                                                jsonResponse(200, R"({"items":[{"id":"a"},{"id":"b"}]})")));
    system_ = std::make_unique<platform::FileProviderSystem>(
        environment_, platform::ExtensionLaunchOptions::program(environment_, providerProgram()));
    await(system_->addDomain(kProgramDomain));
    const auto manager = system_->managerForDomain(kProgramDomain);
    const auto service = waitForService(*manager);
    ASSERT_NE(service, nullptr) << readText(log());
    application_ = std::make_unique<ApplicationSide>(await(service->getFileProviderConnection()), bridge_);
    ASSERT_EQ(application_->ping(), true);
    // The failure has to be logged before the signal goes out. Otherwise the signal could arrive
    // during the first listing, and the second one would not be clearly its effect.
    ASSERT_TRUE(waitForText(log(), "Root listing failed: Console console-9.example is not connected."))
        << readText(log());

    await(manager->signalEnumerator(platform::FileProviderContainer::workingSet));
    EXPECT_TRUE(waitForText(log(), "[" + kProgramConsole + "] Root listing: 2 item(s)")) << readText(log());
    // Two calls in all: the one that failed and the one the signal brought. The count is read
    // after the log line, when the second answer has already reached the program.
    EXPECT_EQ(service_->callCount("getRootChildren", kProgramConsole), 2u);
}

TEST_F(ExtensionProgramTest, TheProgramEndsWhenItsLifelineCloses) {
    // The kind of lifeline the File Provider stand-in gives it.
    int lifeline[2] = {-1, -1};
    // Close-on-exec keeps the child from inheriting both ends. If it held a copy of `lifeline[1]`
    // itself, closing the test's copy would not end the connection and the child would never
    // notice. The dup2 action below makes the one copy that survives the exec.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, lifeline), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, lifeline[0], platform::kExtensionLifelineDescriptor);
    const std::string program = providerProgram().string();
    // The number after --lifeline-fd has to name the descriptor that the dup2 action creates in
    // the child.
    const char* argv[] = {program.c_str(), "--domain", kProgramDomain.identifier.c_str(),
                          "--lifeline-fd", "3",        nullptr};
    pid_t pid = 0;
    ASSERT_EQ(
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(lifeline[0]);
    const auto socket = platform::extensionSocketPath(environment_.folders, kProgramDomain.identifier);
    // The nonce shows that the program has started before its lifeline is cut. The result is only
    // kept here and asserted later, so a failure does not leave the test with the child still
    // running.
    const bool listened = waitUntil([&] { return publishedNonce().has_value(); }, 20s);

    ::close(lifeline[1]);
    // The test has just closed the last copy of its end, so the child's end now reads as closed.
    int status = -1;
    const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // Checked first, because the end of a program that never came up would say nothing about the
    // lifeline.
    ASSERT_TRUE(listened) << readText(log());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // No File Provider system takes part in this test, so the program itself must have removed its
    // socket.
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_THAT(readText(log()), ::testing::HasSubstr("The application has gone; ending"));
}

TEST_F(ExtensionProgramTest, ACommandLineWithoutADomainEndsWithAUsageStatus) {
    const std::string program = providerProgram().string();
    // Only the program name, so parsing fails for want of a domain before anything can be served.
    const char* argv[] = {program.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ),
              0);
    int status = -1;
    // Blocks until the child ends; getting its own pid back confirms that the status belongs to
    // it.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    // Distinct from the 75 of a domain already served and the 0 of a closed lifeline, so a caller
    // can tell the three endings apart.
    EXPECT_EQ(WEXITSTATUS(status), 64);
}

}  // namespace
}  // namespace quarn::fennor
