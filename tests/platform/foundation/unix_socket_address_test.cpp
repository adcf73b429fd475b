#include "platform/foundation/unix_socket_address.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/fileprovider/extension_socket_path.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "platform/foundation/folders.hpp"
#include "platform/xpc/xpc_listener.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/temp_xdg_environment.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A runtime folder (XDG_RUNTIME_DIR) whose path has `bytes` bytes, made of components below the folder of
// `xdg`; 0 gives the environment's own, short one.
fs::path runtimeFolderOfLength(const testing::TempXdgEnvironment& xdg, std::size_t bytes) {
    if (bytes == 0) {
        return xdg.runtimeDir();
    }
    fs::path folder = xdg.root() / "r";
    while (folder.native().size() < bytes) {
        const std::size_t missing = bytes - folder.native().size();
        // "/" and at least one byte each; never a component of one byte left over.
        const std::size_t length = missing > 41 ? 40 : (missing > 2 ? missing - 1 : 1);
        folder /= std::string(length, 'd');
    }
    EXPECT_EQ(folder.native().size(), bytes);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    return folder;
}

class UnixSocketDepthTest : public testing::ManualClockTest {
  protected:
    // The folders of this user with the runtime folder at `runtime`.
    Folders foldersWithRuntime(const fs::path& runtime) {
        xdg_.set("XDG_RUNTIME_DIR", runtime.string());
        return Folders::fromEnvironment();
    }

    testing::TempXdgEnvironment xdg_;
};

// The sockets of the runtime folder (an extension's, the notification bus's) bind and connect however deep
// the user's runtime folder lies: a Unix address holds 107 bytes of path.
TEST_F(UnixSocketDepthTest, ListenersBindAndPeersReachThemAtEveryDepthOfTheRuntimeFolder) {
    const std::size_t depths[] = {0, 60, 70, 93, 150};
    for (const std::size_t depth : depths) {
        SCOPED_TRACE("runtime folder of " + std::to_string(depth) + " bytes");
        const auto folders = foldersWithRuntime(runtimeFolderOfLength(xdg_, depth));

        // An extension's listener and the application's connection to it.
        const auto extensionSocket = extensionSocketPath(folders, "quarn_console-1_example");
        std::unique_ptr<testing::XPCLink> link;
        ASSERT_NO_THROW(link = std::make_unique<testing::XPCLink>(
                            clock_.pool(), extensionSocket, testing::XPCEndSetup{}, testing::XPCEndSetup{}));
        EXPECT_TRUE(link->server) << "nothing reached the listener at " << extensionSocket;
        EXPECT_TRUE(fs::is_socket(extensionSocket));
        link.reset();

        // Two participants of the notification bus, a message each way.
        std::unique_ptr<DistributedNotificationCenter> app;
        std::unique_ptr<DistributedNotificationCenter> identity;
        ASSERT_NO_THROW(app = std::make_unique<DistributedNotificationCenter>(clock_.loop(), clock_.pool(),
                                                                              folders, "orvex-quarn"));
        ASSERT_NO_THROW(identity = std::make_unique<DistributedNotificationCenter>(
                            clock_.loop(), clock_.pool(), folders, "identity-app"));
        int heardByIdentity = 0;
        int heardByApp = 0;
        identity->addObserver("ping", [&](const DistributedNotification&) { ++heardByIdentity; });
        app->addObserver("pong", [&](const DistributedNotification&) { ++heardByApp; });
        EXPECT_TRUE(app->post("ping", std::nullopt));
        EXPECT_TRUE(clock_.runUntil([&] { return heardByIdentity == 1; }));
        EXPECT_TRUE(identity->post("pong", std::nullopt));
        EXPECT_TRUE(clock_.runUntil([&] { return heardByApp == 1; }));
    }
}

// Where no address can name a socket (its file name alone is too long for one), binding it says so once,
// naming the path and the limit, instead of failing without a word.
TEST_F(UnixSocketDepthTest, ASocketNameTooLongForAnyAddressIsRefusedNamingThePathAndTheLimit) {
    const auto folder = runtimeFolderOfLength(xdg_, 93);
    const auto path = folder / (std::string(kMaxUnixSocketNameBytes - 4, 'n') + ".sock");
    try {
        const UnixSocketAddress address(path);
        ADD_FAILURE() << "an address was made for " << path;
    } catch (const UnixSocketAddressError& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::filename_too_long));
        EXPECT_THAT(error.what(), HasSubstr("'" + path.string() + "'"));
        EXPECT_THAT(error.what(), HasSubstr(std::to_string(kMaxUnixSocketNameBytes)));
        EXPECT_THAT(error.what(), HasSubstr("107"));
    }
    try {
        xpc::XPCListener listener(clock_.pool(), path);
        ADD_FAILURE() << "a listener bound " << path;
    } catch (const xpc::XPCListenerPathError& error) {
        EXPECT_THAT(error.what(), HasSubstr("'" + path.string() + "'"));
    }
    // One byte shorter, the name fits through its folder.
    const auto fitting = folder / (std::string(kMaxUnixSocketNameBytes - 5, 'n') + ".sock");
    EXPECT_NO_THROW(xpc::XPCListener(clock_.pool(), fitting));
}

}  // namespace
}  // namespace quarn::platform
