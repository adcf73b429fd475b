/*
 * Checks the path from a domain id to a socket on disk: the id is encoded into a file name,
 * shortened with a hash if it grows too long, and placed under the runtime folder. The encoding
 * tests work on strings alone. The later ones use a temporary XDG environment, and the last leaves
 * a real dead socket behind to see what the clean-up deletes.
 */
#include "platform/fileprovider/extension_socket_path.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/foundation/folders.hpp"
#include "platform/foundation/unix_socket_address.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

TEST(ExtensionSocketPathTest, EncodesEveryDomainIdIntoOneSafeFileName) {
    struct Case {
        std::string domainId;
        std::string fileName;
    };
    // Escaping works byte by byte, so one accented letter of two UTF-8 bytes becomes two escapes.
    // The percent sign is escaped too, which keeps the id "a%2Fb" apart from "a/b".
    const Case cases[] = {
        {"quarn_console-1_example_com", "quarn_console-1_example_com.sock"},
        {"a/b", "a%2Fb.sock"},
        {"..", "%2E%2E.sock"},
        {"50%~", "50%25%7E.sock"},
        {"a b\n", "a%20b%0A.sock"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9.sock"},
    };
    for (const auto& [domainId, fileName] : cases) {
        EXPECT_EQ(extensionSocketFileName(domainId), fileName) << domainId;
    }
    EXPECT_THROW(extensionSocketFileName(""), std::invalid_argument);
}

TEST(ExtensionSocketPathTest, ALongIdIsShortenedWithAHashAndStaysDistinct) {
    // The two ids differ in their 61st character, far behind the 24 that are kept, so the hash
    // alone tells them apart.
    const std::string base(60, 'x');
    const auto first = encodeDomainIdForFileName(base + "1");
    const auto second = encodeDomainIdForFileName(base + "2");
    EXPECT_NE(first, second);
    EXPECT_LE(first.size(), kMaxEncodedDomainIdLength);
    EXPECT_THAT(first, ::testing::StartsWith(std::string(24, 'x') + "~"));

    // The prefix never ends inside an escape.
    const auto escaped = encodeDomainIdForFileName(std::string(7, 'x') + std::string(40, '/'));
    // Seven plain characters and five escapes of three make 22. A sixth escape would end at 25,
    // past the 24 kept, so it is left out whole.
    EXPECT_THAT(escaped, ::testing::StartsWith("xxxxxxx%2F%2F%2F%2F%2F~"));

    // An id whose plain encoding is exactly the limit is kept whole.
    const std::string atLimit(kMaxEncodedDomainIdLength, 'y');
    EXPECT_EQ(encodeDomainIdForFileName(atLimit), atLimit);
}

TEST(ExtensionSocketPathTest, TheSocketLiesInTheRuntimeFolderAndFitsAUnixAddress) {
    const quarn::testing::TempXdgEnvironment xdg;
    const auto folders = Folders::fromEnvironment();
    const auto path = extensionSocketPath(folders, std::string(200, 'z'));
    EXPECT_EQ(path.parent_path(), folders.runtimeDir() / "extensions");
    EXPECT_NO_THROW(checkUnixSocketPathFits(path));
}

TEST(ExtensionSocketPathTest, OnlyASocketOfOursIsRemovedAsStale) {
    const quarn::testing::TempXdgEnvironment xdg;
    const fs::path dir = xdg.root() / "sockets";
    fs::create_directories(dir);

    const fs::path socket = dir / "dead.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const quarn::platform::UnixSocketAddress address(socket);
    // Binding creates the file and closing the descriptor does not remove it, which leaves a dead
    // socket.
    ASSERT_EQ(::bind(fd, address.get(), address.size()), 0);
    ::close(fd);
    const fs::path file = dir / "plain.sock";
    std::ofstream(file) << "not a socket";

    EXPECT_TRUE(isSocketFile(socket));
    EXPECT_FALSE(isSocketFile(file));
    EXPECT_TRUE(removeStaleExtensionSocket(socket));
    EXPECT_FALSE(fs::exists(socket));
    // The file type decides, not the .sock ending.
    EXPECT_FALSE(removeStaleExtensionSocket(file));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(removeStaleExtensionSocket(dir / "missing.sock"));
}

}  // namespace
}  // namespace quarn::platform
