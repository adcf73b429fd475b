/*
 * Opens folders by spawning a helper program with a file URL and collecting its exit status in the
 * background. Both public calls end in start(), which prepares the spawn settings, launches the
 * child and passes its pid to reap(). From there the status is collected on the pool, through a
 * wait on a pidfd or, failing that, a blocking wait in a pool thread. Failures end as warnings, so
 * the caller learns nothing from the return. Each started child needs its waitpid, or it stays
 * behind as a zombie.
 */
#include "platform/appkit/xdg_open_workspace_actions.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/appkit/file_url.hpp"
#include "platform/foundation/errno_text.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/pool.hpp"

extern char** environ;

namespace quarn::platform {

namespace {

// posix_spawn's attributes and file actions, released however the start ends.
class XdgSpawnSetup {
  public:
    // Each result is remembered because only an object whose init succeeded may be destroyed.
    XdgSpawnSetup() {
        actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attributesReady_ = ::posix_spawnattr_init(&attributes_) == 0;
    }
    ~XdgSpawnSetup() {
        if (attributesReady_) {
            ::posix_spawnattr_destroy(&attributes_);
        }
        if (actionsReady_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    // A copy would destroy the same underlying objects a second time.
    XdgSpawnSetup(const XdgSpawnSetup&) = delete;
    XdgSpawnSetup& operator=(const XdgSpawnSetup&) = delete;

    // The first failing step's errno value, 0 when every step worked.
    int prepare() {
        if (!actionsReady_ || !attributesReady_) {
            return ENOMEM;
        }
        if (const int error =
                ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            error != 0) {
            return error;
        }
        // Closes everything from descriptor 3 upwards; 0, 1 and 2 stay.
        if (const int error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
            error != 0) {
            return error;
        }
        // The signal mask and ignored signals survive an exec, so without these two sets the child
        // could start with signals blocked or ignored as they are in our process.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) {
            sigaddset(&defaults, number);
        }
        if (const int error = ::posix_spawnattr_setsigmask(&attributes_, &none); error != 0) {
            return error;
        }
        if (const int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults); error != 0) {
            return error;
        }
        // The mask and the default set have no effect until their flags are set here.
        return ::posix_spawnattr_setflags(
            &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool actionsReady_ = false;
    bool attributesReady_ = false;
};

// Collects the child's status (it has ended, or this waits until it does) and reports a failure.
void collectXdgOpenChild(pid_t pid, const std::string& program) {
    int status = 0;
    pid_t reaped = -1;
    // A signal can interrupt the wait before the child is collected, so EINTR means try again.
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    // Without a collected child, status holds nothing to report.
    if (reaped != pid) {
        return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        runtime::diagnostic(runtime::DiagnosticLevel::warn,
                            "'" + program + "' ended with status " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
        runtime::diagnostic(runtime::DiagnosticLevel::warn,
                            "'" + program + "' ended by signal " + std::to_string(WTERMSIG(status)));
    }
}

}  // namespace

XdgOpenWorkspaceActions::XdgOpenWorkspaceActions(runtime::Pool& pool, std::string program)
    : pool_(pool), program_(std::move(program)) {}

void XdgOpenWorkspaceActions::openURL(const std::filesystem::path& path) {
    start(path);
}

void XdgOpenWorkspaceActions::activateFileViewerSelectingURLs(
    const std::vector<std::filesystem::path>& paths) {
    // front() below needs at least one path.
    if (paths.empty()) {
        return;
    }
    std::error_code error;
    auto absolute = std::filesystem::absolute(paths.front(), error);
    if (error) {
        absolute = paths.front();
    }
    absolute = absolute.lexically_normal();
    // A trailing slash leaves an empty file name, so one more step up is needed: "/a/b" gives
    // "/a", and "/a/b/" gives first "/a/b" and then "/a".
    const auto folder =
        absolute.has_filename() ? absolute.parent_path() : absolute.parent_path().parent_path();
    // The parent is empty when a bare relative name could not be made absolute; that path is then
    // opened itself.
    start(folder.empty() ? absolute : folder);
}

bool XdgOpenWorkspaceActions::start(const std::filesystem::path& path) {
    XdgSpawnSetup setup;
    if (const int error = setup.prepare(); error != 0) {
        runtime::diagnostic(runtime::DiagnosticLevel::warn,
                            errnoText("cannot prepare '" + program_ + "'", error));
        return false;
    }
    // The argument vector wants writable char pointers, so both strings are local copies that live
    // until the spawn has returned.
    std::string programArgument = program_;
    std::string url = fileURL(path);
    char* argv[] = {programArgument.data(), url.data(), nullptr};
    pid_t pid = 0;
    // The spawn call returns the error number itself; errno is not consulted.
    if (const int error =
            ::posix_spawnp(&pid, program_.c_str(), setup.actions(), setup.attributes(), argv, environ);
        error != 0) {
        runtime::diagnostic(runtime::DiagnosticLevel::warn,
                            errnoText("cannot start '" + program_ + "'", error));
        return false;
    }
    reap(pid);
    return true;
}

void XdgOpenWorkspaceActions::reap(pid_t pid) {
    // Through syscall(): the C library's header of this call lacks C linkage.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // No pidfd (an old kernel): a pool thread waits for the child instead.
        asio::post(pool_.executor(), [pid, program = program_] { collectXdgOpenChild(pid, program); });
        return;
    }
    // The pidfd is close-on-exec and becomes readable once the child has ended.
    auto descriptor = std::make_shared<asio::posix::stream_descriptor>(pool_.context(), pidfd);
    // The handler holds the shared descriptor, which keeps the pidfd open until the wait
    // completes. The pid cannot be reused in the meantime, since the child has not been collected
    // yet.
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [descriptor, pid, program = program_](const boost::system::error_code& error) {
                               // After a failed wait the child may still be running, and waitpid
                               // would block this pool thread.
                               if (!error) {
                                   collectXdgOpenChild(pid, program);
                               }
                           });
}

}  // namespace quarn::platform
