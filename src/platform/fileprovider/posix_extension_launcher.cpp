#include "platform/fileprovider/posix_extension_launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fileprovider/extension_locks.hpp"
#include "platform/fileprovider/extension_program.hpp"
#include "runtime/pool.hpp"

extern char** environ;

namespace quarn::platform {
namespace {

constexpr auto kTerminateGrace = std::chrono::seconds(2);

std::string systemError(const std::string& action, int error) {
    return action + ": " + std::strerror(error);
}

// A descriptor closed when it goes.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

// The pieces of posix_spawn, released however the launch ends.
class SpawnSetup {
  public:
    SpawnSetup() {
        if (const int error = ::posix_spawn_file_actions_init(&actions_); error != 0) {
            throw ExtensionLaunchError(systemError("posix_spawn_file_actions_init", error));
        }
        if (const int error = ::posix_spawnattr_init(&attributes_); error != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            throw ExtensionLaunchError(systemError("posix_spawnattr_init", error));
        }
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

void check(int error, const char* action) {
    if (error != 0) {
        throw ExtensionLaunchError(systemError(action, error));
    }
}

// The lifeline: a connected pair of sequenced-packet sockets, both close-on-exec, so each message arrives
// whole and a send to an extension that has gone fails (MSG_NOSIGNAL) instead of raising SIGPIPE. The
// extension's end is never at the lifeline's own number (a dup2 onto itself would keep its close-on-exec
// flag).
std::pair<OwnedFd, OwnedFd> makeLifeline() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw ExtensionLaunchError(systemError("socketpair", errno));
    }
    OwnedFd extensionEnd(ends[0]);
    OwnedFd ownEnd(ends[1]);
    if (extensionEnd.get() == kExtensionLifelineDescriptor) {
        const int moved = ::fcntl(extensionEnd.get(), F_DUPFD_CLOEXEC, kExtensionLifelineDescriptor + 1);
        if (moved < 0) {
            throw ExtensionLaunchError(systemError("fcntl", errno));
        }
        extensionEnd = OwnedFd(moved);
    }
    return {std::move(extensionEnd), std::move(ownEnd)};
}

ExtensionExit exitOf(const siginfo_t& info) {
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        return ExtensionExit::killedBy(info.si_status);
    }
    return ExtensionExit::exitedWith(info.si_status);
}

// Reaps the child behind `pidfd` if it has ended: its end, or nothing while it still runs.
std::optional<ExtensionExit> reapIfEnded(int pidfd) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
        if (errno != EINTR) {
            // Not our child any more (reaped elsewhere): it has ended all the same.
            return ExtensionExit::exitedWith(0);
        }
    }
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    return exitOf(info);
}

// Waits for the child behind `pidfd` to end, for at most `limit`: whether it has.
bool waitForEnd(int pidfd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{pidfd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// What the handle and the pool's wait for its process share. The wait holds it weakly: once the handle has
// gone, a wait still queued finds nothing to report to.
struct ProcessWatch {
    ProcessWatch(std::shared_ptr<runtime::detail::PoolContext> pool, int pidfd, Folders folders,
                 std::string domainId, ExtensionLauncher::ExitHandler onExit)
        : context(std::move(pool)),
          descriptor(*context, pidfd),
          folders(std::move(folders)),
          domainId(std::move(domainId)),
          onExit(std::move(onExit)) {}

    // Keeps the pool's context for as long as the descriptor of the wait exists, whichever goes first.
    std::shared_ptr<runtime::detail::PoolContext> context;
    std::mutex mutex;
    std::condition_variable changed;
    asio::posix::stream_descriptor descriptor;  // the pidfd, while the pool waits on it
    bool ended = false;                         // reaped: the pid may belong to another process now
    bool abandoned = false;                     // the handle is going: nothing more is reported
    std::optional<std::thread::id> reporting;   // the thread that reports the end, while it does
    Folders folders;
    std::string domainId;
    ExtensionLauncher::ExitHandler onExit;
};

// Asks the pool's reactor to tell when the process ends; called under the watch's lock.
void awaitEnd(const std::shared_ptr<ProcessWatch>& watch);

// The pidfd is readable: reaps the process under the lock, so that a signal never reaches a reused pid, then
// reports its end outside it.
void endSignalled(const std::weak_ptr<ProcessWatch>& weak, const boost::system::error_code& error) {
    const auto watch = weak.lock();
    if (!watch || error == asio::error::operation_aborted) {
        return;
    }
    ExtensionLauncher::ExitHandler onExit;
    ExtensionExit exit;
    {
        std::lock_guard lock(watch->mutex);
        if (watch->abandoned || watch->ended) {
            return;
        }
        const auto end = reapIfEnded(watch->descriptor.native_handle());
        if (!end) {
            awaitEnd(watch);
            return;
        }
        exit = *end;
        watch->ended = true;
        watch->reporting = std::this_thread::get_id();
        boost::system::error_code ignored;
        watch->descriptor.close(ignored);
        onExit = std::move(watch->onExit);
    }
    removeAbandonedExtensionFiles(watch->folders, watch->domainId);
    if (onExit) {
        onExit(exit);
    }
    {
        std::lock_guard lock(watch->mutex);
        watch->reporting.reset();
    }
    watch->changed.notify_all();
}

void awaitEnd(const std::shared_ptr<ProcessWatch>& watch) {
    watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [weak = std::weak_ptr<ProcessWatch>(watch)](
                                     const boost::system::error_code& error) { endSignalled(weak, error); });
}

class PosixExtensionProcess final : public ExtensionProcess {
  public:
    PosixExtensionProcess(pid_t pid, OwnedFd lifeline, std::shared_ptr<ProcessWatch> watch)
        : pid_(pid), lifeline_(std::move(lifeline)), watch_(std::move(watch)) {
        std::lock_guard lock(watch_->mutex);
        awaitEnd(watch_);
    }

    ~PosixExtensionProcess() override {
        OwnedFd pidfd;
        {
            std::unique_lock lock(watch_->mutex);
            watch_->abandoned = true;
            watch_->onExit = {};
            lifeline_.reset();
            // An end being reported elsewhere finishes first, unless it is reported by this very call.
            watch_->changed.wait(lock, [this] {
                return !watch_->reporting || *watch_->reporting == std::this_thread::get_id();
            });
            if (watch_->ended) {
                return;
            }
            // From here on only this call waits for the process, without the pool.
            pidfd = OwnedFd(watch_->descriptor.release());
        }
        ::kill(pid_, SIGTERM);
        if (!waitForEnd(pidfd.get(), kTerminateGrace)) {
            ::kill(pid_, SIGKILL);
        }
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 && errno == EINTR) {
        }
        removeAbandonedExtensionFiles(watch_->folders, watch_->domainId);
    }

    pid_t pid() const override { return pid_; }

    void terminate() override { signal(SIGTERM); }
    void kill() override { signal(SIGKILL); }

    bool deliver(std::string_view message) override {
        std::string line(message);
        line += '\n';
        if (line.size() > kExtensionMessageMaxLength) {
            return false;
        }
        std::lock_guard lock(watch_->mutex);
        if (watch_->ended || lifeline_.get() < 0) {
            return false;
        }
        ssize_t sent = -1;
        do {
            sent = ::send(lifeline_.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        return sent == static_cast<ssize_t>(line.size());
    }

  private:
    void signal(int number) {
        std::lock_guard lock(watch_->mutex);
        if (!watch_->ended) {
            ::kill(pid_, number);
        }
    }

    const pid_t pid_;
    OwnedFd lifeline_;
    std::shared_ptr<ProcessWatch> watch_;
};

}  // namespace

PosixExtensionLauncher::PosixExtensionLauncher(std::filesystem::path executable, Folders folders,
                                               runtime::Pool& pool)
    : executable_(std::move(executable)),
      folders_(std::move(folders)),
      pool_(runtime::detail::poolContextOf(asio::any_io_executor(pool.executor()))) {}

std::unique_ptr<ExtensionProcess> PosixExtensionLauncher::launch(const std::string& domainId,
                                                                 ExitHandler onExit) {
    removeAbandonedExtensionFiles(folders_, domainId);

    auto [extensionEnd, ownEnd] = makeLifeline();
    SpawnSetup setup;
    check(::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "posix_spawn_file_actions_addopen");
    check(
        ::posix_spawn_file_actions_adddup2(setup.actions(), extensionEnd.get(), kExtensionLifelineDescriptor),
        "posix_spawn_file_actions_adddup2");
    // Every other descriptor of this process stays here, close-on-exec or not: the extension must not hold
    // the application's connections (a connection closed here would stay open at its console for as long as
    // the extension lives) nor its log file.
    static_assert(kExtensionLifelineDescriptor == STDERR_FILENO + 1,
                  "the descriptors kept end at the lifeline");
    check(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), kExtensionLifelineDescriptor + 1),
          "posix_spawn_file_actions_addclosefrom_np");

    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
        sigaddset(&defaults, number);
    }
    check(::posix_spawnattr_setsigmask(setup.attributes(), &noSignals), "posix_spawnattr_setsigmask");
    check(::posix_spawnattr_setsigdefault(setup.attributes(), &defaults), "posix_spawnattr_setsigdefault");
    check(::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          "posix_spawnattr_setflags");

    std::vector<std::string> arguments{executable_.string(), std::string(kExtensionDomainArgument), domainId,
                                       std::string(kExtensionLifelineArgument),
                                       std::to_string(kExtensionLifelineDescriptor)};
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (const int error = ::posix_spawn(&pid, executable_.c_str(), setup.actions(), setup.attributes(),
                                        argv.data(), environ);
        error != 0) {
        throw ExtensionLaunchError(systemError("cannot start '" + executable_.string() + "'", error));
    }
    extensionEnd.reset();

    // Through syscall(): the C library's header of this call lacks C linkage. The pidfd is close-on-exec.
    OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::shared_ptr<ProcessWatch> watch;
    try {
        if (pidfd.get() < 0) {
            throw std::system_error(errno, std::generic_category(), "pidfd_open");
        }
        watch = std::make_shared<ProcessWatch>(pool_, pidfd.get(), folders_, domainId, std::move(onExit));
        pidfd.release();
    } catch (const std::exception& error) {
        // Nothing would ever reap the child: end it here.
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw ExtensionLaunchError(std::string("cannot wait for the extension: ") + error.what());
    }
    return std::make_unique<PosixExtensionProcess>(pid, std::move(ownEnd), std::move(watch));
}

}  // namespace quarn::platform
