/*
 * Starts real child processes through the workspace actions and checks what reaches them. The
 * fixture puts a fake xdg-open first on PATH; it writes its arguments and open descriptors to a
 * record file, which the tests wait for and compare. Warnings arrive through a diagnostic sink in
 * a list guarded by a mutex. Since the children run in real time and not on the manual clock, the
 * waits poll with a limit.
 */
#include "platform/appkit/xdg_open_workspace_actions.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/appkit/file_url.hpp"
#include "platform/appkit/running_application_lock.hpp"
#include "platform/appkit/workspace.hpp"
#include "platform/foundation/folders.hpp"
#include "runtime/diagnostics.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/temp_xdg_environment.hpp"
#include "support/test_files.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A descriptor of the test, not close-on-exec, as Asio's sockets and the log file are not.
class InheritableFd {
  public:
    // Takes ownership of the descriptor. A negative one, from a failed open or socket call, is
    // accepted and not closed; the test asserts on get() before relying on it.
    explicit InheritableFd(int fd) : fd_(fd) {}
    ~InheritableFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same number twice, and by then it could belong to another open file.
    InheritableFd(const InheritableFd&) = delete;
    InheritableFd& operator=(const InheritableFd&) = delete;
    int get() const { return fd_; }
    // What /proc shows for it: a path, or "socket:[inode]".
    std::string target() const {
        std::error_code error;
        // The overload with an error code gives an empty path on failure instead of throwing.
        return fs::read_symlink("/proc/self/fd/" + std::to_string(fd_), error).string();
    }

  private:
    int fd_;
};

// xdg-open itself is replaced by a recording script first on PATH: it writes its arguments and the targets
// of its open descriptors into `record`, and runs nothing else.
class XdgOpenWorkspaceActionsTest : public testing::ManualClockTest {
  protected:
    XdgOpenWorkspaceActionsTest() {
        fs::create_directories(bin_);
        const auto script = bin_ / "xdg-open";
        // The script fills a temporary file and then renames it, so once the record exists it is
        // complete. $$ stays the shell's own process id even inside $(...), so the descriptors
        // listed are those the shell holds, not those of readlink. The stream is a temporary that
        // flushes and closes at the end of this statement, before the script can be started.
        std::ofstream(script)
            << "#!/bin/sh\n"
               "rec='"
            << record_.string()
            << "'\n"
               "{\n"
               "  echo \"argc $#\"\n"
               "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
               "  for fd in /proc/$$/fd/*; do printf 'fd %s\\n' \"$(readlink \"$fd\")\"; done\n"
               "} > \"$rec.tmp\"\n"
               "mv \"$rec.tmp\" \"$rec\"\n";
        fs::permissions(script, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // The old PATH stays behind bin_, because the script itself needs mv and readlink.
        xdg_.set("PATH", bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        // The sink can be called from a pool thread while the test reads the list, hence the lock.
        // It captures this, so the destructor has to remove it before the members go.
        runtime::setDiagnosticSink([this](runtime::DiagnosticLevel, std::string_view line) {
            std::lock_guard lock(mutex_);
            diagnostics_.emplace_back(line);
        });
    }
    ~XdgOpenWorkspaceActionsTest() override { runtime::setDiagnosticSink({}); }

    // The script's record, once it has written it (bounded: it is a real process).
    std::vector<std::string> awaitRecord() {
        // Waits up to 500 x 10 ms = 5 s.
        for (int tries = 0; tries < 500 && !fs::exists(record_); ++tries) {
            std::this_thread::sleep_for(10ms);
        }
        std::vector<std::string> lines;
        std::istringstream in(testing::readText(record_));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Whether a child of ours has ended and is still unreaped, waiting for the reaper for a bounded time.
    static bool zombieLeft() {
        for (int tries = 0; tries < 200; ++tries) {
            siginfo_t info{};
            // WNOWAIT leaves an ended child to be reaped by the code under test; without it this
            // check would reap the child itself. WNOHANG with si_pid 0 means that no child has
            // ended, and an error such as having no children also means nothing is left. After 200
            // x 10 ms = 2 s an unreaped child counts as left over.
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::vector<std::string> diagnostics() {
        std::lock_guard lock(mutex_);
        return diagnostics_;
    }

    testing::TempXdgEnvironment xdg_;
    const fs::path bin_ = xdg_.root() / "bin";
    const fs::path record_ = xdg_.root() / "record";
    std::mutex mutex_;
    std::vector<std::string> diagnostics_;
};

TEST_F(XdgOpenWorkspaceActionsTest,
       AFolderOfAnyNameReachesXdgOpenAsOneEncodedUrlAndNoDescriptorOfOursGoesWithIt) {
    // The name holds spaces, both kinds of quotes, a command substitution, something like an
    // option and a byte that is not valid UTF-8. A shell or a split at spaces would show up as a
    // changed argument or a second one.
    const fs::path folder = xdg_.root() / "My \"quoted\" 'folder' $(touch x) -rf \xff";
    fs::create_directories(folder);
    // If a shell expanded the name, touch would create x in the working directory. A file of that
    // name may already be there, so the state before is compared with the state after.
    const auto cwdMarker = fs::current_path() / "x";
    const bool markerBefore = fs::exists(cwdMarker);

    const auto folders = Folders::fromEnvironment();
    const RunningApplicationLock lock(folders, "com.example.lock-holder");
    // Opened without O_CLOEXEC, so a plain fork and exec would pass it on to the child.
    const InheritableFd file(::open(lock.path().c_str(), O_RDONLY));
    const InheritableFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_GE(file.get(), 0);
    ASSERT_GE(socket.get(), 0);

    const Workspace workspace(folders, std::make_shared<XdgOpenWorkspaceActions>(clock_.pool()));
    workspace.openURL(folder);

    const auto lines = awaitRecord();
    ASSERT_GE(lines.size(), 2u) << "the script never ran";
    EXPECT_EQ(lines[0], "argc 1");
    EXPECT_EQ(lines[1], "arg " + fileURL(folder));
    EXPECT_THAT(lines[1],
                ::testing::HasSubstr("My%20%22quoted%22%20%27folder%27%20%24%28touch%20x%29%20-rf%20%FF"));
    for (const auto& line : lines) {
        EXPECT_NE(line, "fd " + lock.path().string());
        EXPECT_NE(line, "fd " + file.target());
        EXPECT_NE(line, "fd " + socket.target());
    }
    EXPECT_EQ(fs::exists(cwdMarker), markerBefore) << "a command in the name ran";
    EXPECT_FALSE(fs::exists(folder.parent_path() / "x"));
    EXPECT_FALSE(zombieLeft()) << "the child was not reaped";
    EXPECT_THAT(diagnostics(), ::testing::IsEmpty());
}

TEST_F(XdgOpenWorkspaceActionsTest, ARevealOpensTheFolderThatHoldsTheItem) {
    const fs::path folder = xdg_.root() / "reports";
    fs::create_directories(folder);
    XdgOpenWorkspaceActions actions(clock_.pool());
    // q1.txt is not created: the folder to open comes from the path alone.
    actions.activateFileViewerSelectingURLs({folder / "q1.txt"});
    const auto lines = awaitRecord();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "argc 1");
    EXPECT_EQ(lines[1], "arg " + fileURL(folder));
    EXPECT_FALSE(zombieLeft());
}

TEST_F(XdgOpenWorkspaceActionsTest, AProgramThatCannotStartIsOneWarning) {
    XdgOpenWorkspaceActions missing(clock_.pool(), "orvex-quarn-no-such-opener");
    missing.openURL(xdg_.root());
    // Checked without waiting, so the failure to start has to be reported before openURL returns.
    EXPECT_THAT(diagnostics(),
                ::testing::ElementsAre(::testing::StartsWith("cannot start 'orvex-quarn-no-such-opener': ")));

    const auto failing = bin_ / "failing-opener";
    std::ofstream(failing) << "#!/bin/sh\nexit 4\n";
    fs::permissions(failing, fs::perms::owner_all);
    XdgOpenWorkspaceActions failingActions(clock_.pool(), failing.string());
    failingActions.openURL(xdg_.root());
    // The exit status is known only once the child has ended, so this second warning is polled
    // for.
    for (int tries = 0; tries < 500 && diagnostics().size() < 2; ++tries) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_THAT(diagnostics(),
                ::testing::ElementsAre(::testing::_, "'" + failing.string() + "' ended with status 4"));
    EXPECT_FALSE(zombieLeft());
}

}  // namespace
}  // namespace quarn::platform
