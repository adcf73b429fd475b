/*
 * Tests the two locks that keep extensions apart, one for the host of the extensions and one for
 * each domain, and the removal of what a dead extension left behind. The tests work in a temporary
 * runtime folder and claim the locks from one process, so a second claim must be refused even
 * there. Real Unix sockets and hand-made lock files stand for live and killed extensions, and
 * runtimeFiles() shows what remains on disk.
 */
#include "platform/fileprovider/extension_locks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/extension_socket_path.hpp"
#include "platform/foundation/folders.hpp"
#include "platform/foundation/unix_socket_address.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

const std::string kDomainId = "quarn_console-1_example";

class ExtensionLocksTest : public ::testing::Test {
  protected:
    // A socket file at the domain's socket path; with `listening`, something accepts on it as long as the
    // test holds the descriptor it answers.
    int bindDomainSocket(bool listening) {
        const auto path = extensionSocketPath(folders_, kDomainId);
        // bind creates the socket file but not the folders above it.
        fs::create_directories(path.parent_path());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const quarn::platform::UnixSocketAddress address(path);
        EXPECT_EQ(::bind(fd, address.get(), address.size()), 0);
        if (listening) {
            EXPECT_EQ(::listen(fd, 4), 0);
            return fd;
        }
        ::close(fd);
        // Closing a bound Unix socket leaves its file in place, which is the abandoned state
        // wanted here; -1 means that the caller has nothing to close.
        return -1;
    }

    std::vector<std::string> runtimeFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folders_.runtimeDir())) {
            if (!entry.is_directory()) {
                names.push_back(fs::relative(entry.path(), folders_.runtimeDir()).string());
            }
        }
        return names;
    }

    // Must stay above folders_, which reads the environment while it is being built.
    const quarn::testing::TempXdgEnvironment xdg_;
    const Folders folders_ = Folders::fromEnvironment();
};

TEST_F(ExtensionLocksTest, OneSystemOfTheUserHostsTheExtensionsAndLeavesNoFileBehind) {
    // Held in an optional so that the test can destroy it midway and so release the lock.
    std::optional<ExtensionHostLock> first(folders_);
    ExtensionHostLock second(folders_);
    EXPECT_TRUE(first->tryAcquire());
    EXPECT_TRUE(first->tryAcquire()) << "held stays held";
    EXPECT_FALSE(second.tryAcquire());
    EXPECT_FALSE(second.isHeld());

    first.reset();
    EXPECT_TRUE(second.tryAcquire());
    // The second lock is held at this point, so the host lock shows no file even while in use.
    EXPECT_THAT(runtimeFiles(), ::testing::IsEmpty());
}

TEST_F(ExtensionLocksTest, OneExtensionClaimsADomainAndGivesItUpWithoutAFileLeft) {
    auto first = ExtensionDomainLock::tryAcquire(folders_, kDomainId);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->path(), extensionDomainLockPath(folders_, kDomainId));
    EXPECT_FALSE(ExtensionDomainLock::tryAcquire(folders_, kDomainId).has_value());
    // This claim is a temporary and is released at the end of the statement, so the check for
    // leftover files below does not see it.
    EXPECT_TRUE(ExtensionDomainLock::tryAcquire(folders_, "quarn_other").has_value()) << "another domain";

    first.reset();
    EXPECT_THAT(runtimeFiles(), ::testing::IsEmpty());

    // A lock file that a killed holder left behind is claimed again.
    std::ofstream(extensionDomainLockPath(folders_, kDomainId)) << "";
    // The claim rests on the lock and not on the file being there; otherwise one killed extension
    // would block its domain for good.
    auto next = ExtensionDomainLock::tryAcquire(folders_, kDomainId);
    EXPECT_TRUE(next.has_value());
    EXPECT_FALSE(ExtensionDomainLock::tryAcquire(folders_, kDomainId).has_value());
}

TEST_F(ExtensionLocksTest, WhatADeadExtensionLeftIsRemovedButALiveOnesSocketIsNot) {
    const auto socket = extensionSocketPath(folders_, kDomainId);
    {
        const auto live = ExtensionDomainLock::tryAcquire(folders_, kDomainId);
        ASSERT_TRUE(live.has_value());
        const int listening = bindDomainSocket(true);
        // The domain lock is still held, so nothing may be removed: false is returned and both
        // files stay.
        EXPECT_FALSE(removeAbandonedExtensionFiles(folders_, kDomainId));
        EXPECT_TRUE(isSocketFile(socket));
        EXPECT_TRUE(fs::exists(live->path()));
        ::close(listening);
    }
    // Killed: its socket stayed; its lock went with the process, its lock file did not.
    ::unlink(socket.c_str());
    // The old socket file had to be unlinked first, because bind fails on a path that exists. The
    // live lock ended with the block above, so no one holds the domain now.
    bindDomainSocket(false);
    std::ofstream(extensionDomainLockPath(folders_, kDomainId)) << "";

    EXPECT_TRUE(removeAbandonedExtensionFiles(folders_, kDomainId));
    EXPECT_THAT(runtimeFiles(), ::testing::IsEmpty());
    EXPECT_FALSE(removeAbandonedExtensionFiles(folders_, kDomainId)) << "nothing left to remove";
}

}  // namespace
}  // namespace quarn::platform
