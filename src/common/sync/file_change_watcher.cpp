/*
 * Watches a folder on a background thread and calls back when events may concern one file name.
 * The constructor opens the descriptors and starts the thread, which sleeps in poll until inotify
 * or the eventfd becomes readable. Queued events are drained together and merged into at most one
 * callback. The destructor sets the stop flag and then writes the eventfd to end the sleep, while
 * the shared State outlives whichever side finishes first.
 */
#include "common/sync/file_change_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/log/quarn_log.hpp"

namespace quarn::common {
namespace {

constexpr std::uint32_t kFileEvents =
    IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

std::system_error systemError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// A descriptor closed with its owner.
class OwnedFd {
  public:
    OwnedFd() = default;
    ~OwnedFd() { reset(-1); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace

// What the thread shares with the watcher; the thread holds it until it ends.
struct FileChangeWatcher::State {
    OwnedFd inotify;
    OwnedFd wakeUp;  // an eventfd that the destructor writes to
    std::string fileName;
    Callback onChange;
    std::atomic<bool> stopping{false};

    State(std::string name, Callback callback) : fileName(std::move(name)), onChange(std::move(callback)) {}

    // Reads the queued events; true when one of them may have changed the file.
    bool drainEvents() const {
        // An event takes at most 16 + 256 bytes with its name, so a read always has room for at
        // least one.
        alignas(inotify_event) std::array<char, 16 * 1024> buffer{};
        bool changed = false;
        for (;;) {
            const ssize_t length = ::read(inotify.get(), buffer.data(), buffer.size());
            // The descriptor is non-blocking: an empty queue makes read return -1 instead of
            // waiting, which is the normal way out.
            if (length <= 0) {
                return changed;
            }
            for (ssize_t offset = 0; offset < length;) {
                inotify_event event{};
                std::memcpy(&event, buffer.data() + offset, sizeof(event));
                const char* name = buffer.data() + offset + sizeof(inotify_event);
                // Events about the folder itself and queue overflows carry no file name, so they
                // are recognised by mask.
                const bool self = (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
                const bool overflow = (event.mask & IN_Q_OVERFLOW) != 0;
                const bool ours = event.len > 0 && std::string_view(name) == fileName;
                changed = changed || self || overflow || ours;
                // `len` counts the name with its null padding: a name field of 16 bytes moves the
                // offset by 16 + 16 = 32.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
        }
    }
};

FileChangeWatcher::FileChangeWatcher(const std::filesystem::path& folder, std::string fileName,
                                     Callback onChange)
    : state_(std::make_shared<State>(std::move(fileName), std::move(onChange))) {
    state_->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (state_->inotify.get() < 0) {
        throw systemError("cannot start inotify");
    }
    if (::inotify_add_watch(state_->inotify.get(), folder.c_str(), kFileEvents | IN_ONLYDIR) < 0) {
        throw systemError("cannot watch '" + folder.string() + "'");
    }
    state_->wakeUp.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (state_->wakeUp.get() < 0) {
        throw systemError("cannot make an eventfd");
    }
    // The thread starts last, so a throw above leaves none running. It captures the State and not
    // `this`, which may be gone before it ends.
    thread_ = std::thread([state = state_] { run(state); });
}

FileChangeWatcher::~FileChangeWatcher() {
    state_->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->wakeUp.get(), &one, sizeof(one));
    // A thread cannot join itself; the attempt would throw out of the destructor and end the
    // process.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void FileChangeWatcher::run(const std::shared_ptr<State>& state) {
    std::array<pollfd, 2> fds{pollfd{state->inotify.get(), POLLIN, 0},
                              pollfd{state->wakeUp.get(), POLLIN, 0}};
    while (!state->stopping) {
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            QuarnLog::error(LogTag::mainApp,
                            std::string("File watcher: poll failed: ") + std::strerror(errno));
            return;
        }
        // Stopping comes before pending file events, which are then dropped. The eventfd is never
        // read, so the wake-up cannot be lost.
        if (fds[1].revents != 0 || state->stopping) {
            return;
        }
        // The flag is read again because the destructor may have begun during the drain.
        if (state->drainEvents() && !state->stopping) {
            state->onChange();
        }
    }
}

}  // namespace quarn::common
