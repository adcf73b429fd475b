#include "platform/fileprovider/posix_extension_launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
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

ExtensionExit exitOf(int status) {
    if (WIFSIGNALED(status)) {
        return ExtensionExit::killedBy(WTERMSIG(status));
    }
    return ExtensionExit::exitedWith(WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

class PosixExtensionProcess final : public ExtensionProcess {
  public:
    PosixExtensionProcess(pid_t pid, OwnedFd lifeline, Folders folders, std::string domainId,
                          ExtensionLauncher::ExitHandler onExit)
        : pid_(pid), lifeline_(std::move(lifeline)), shared_(std::make_shared<Shared>()) {
        shared_->onExit = std::move(onExit);
        try {
            reaper_ =
                std::thread([pid, shared = shared_, folders = std::move(folders),
                             domainId = std::move(domainId)] { reap(pid, *shared, folders, domainId); });
        } catch (const std::system_error& error) {
            // Without its waiter the child would never be reaped: end it here.
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            throw ExtensionLaunchError(std::string("cannot wait for the extension: ") + error.what());
        }
    }

    ~PosixExtensionProcess() override {
        std::unique_lock lock(shared_->mutex);
        shared_->onExit = {};
        lifeline_.reset();
        if (!shared_->ended) {
            ::kill(pid_, SIGTERM);
            if (!shared_->changed.wait_for(lock, kTerminateGrace, [this] { return shared_->ended; })) {
                ::kill(pid_, SIGKILL);
            }
        }
        lock.unlock();
        if (reaper_.get_id() == std::this_thread::get_id()) {
            reaper_.detach();
        } else {
            reaper_.join();
        }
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
        std::lock_guard lock(shared_->mutex);
        if (shared_->ended || lifeline_.get() < 0) {
            return false;
        }
        ssize_t sent = -1;
        do {
            sent = ::send(lifeline_.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        return sent == static_cast<ssize_t>(line.size());
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;  // reaped: the pid may belong to another process now
        ExtensionLauncher::ExitHandler onExit;
    };

    // Waits for the end without reaping, then reaps under the lock, so that signal() never sends to a pid
    // that was reaped meanwhile.
    static void reap(pid_t pid, Shared& shared, const Folders& folders, const std::string& domainId) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        int status = 0;
        ExtensionLauncher::ExitHandler onExit;
        {
            std::lock_guard lock(shared.mutex);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            shared.ended = true;
            onExit = std::move(shared.onExit);
        }
        shared.changed.notify_all();
        removeAbandonedExtensionFiles(folders, domainId);
        if (onExit) {
            onExit(exitOf(status));
        }
    }

    void signal(int number) {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->ended) {
            ::kill(pid_, number);
        }
    }

    const pid_t pid_;
    OwnedFd lifeline_;
    std::shared_ptr<Shared> shared_;
    std::thread reaper_;
};

}  // namespace

PosixExtensionLauncher::PosixExtensionLauncher(std::filesystem::path executable, Folders folders)
    : executable_(std::move(executable)), folders_(std::move(folders)) {}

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
    return std::make_unique<PosixExtensionProcess>(pid, std::move(ownEnd), folders_, domainId,
                                                   std::move(onExit));
}

}  // namespace quarn::platform
