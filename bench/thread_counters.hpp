#pragma once

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

namespace quarn::bench {

// The ids of the threads the process has now.
inline std::set<pid_t> currentThreadIds() {
    std::set<pid_t> ids;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
            }
        }
        ::closedir(tasks);
    }
    return ids;
}

// What a set of threads cost between two readings.
struct ThreadCosts {
    double cpuSeconds = 0;
    std::uint64_t contextSwitches = 0;
    std::uint64_t migrations = 0;

    ThreadCosts operator-(const ThreadCosts& earlier) const {
        return {cpuSeconds - earlier.cpuSeconds, contextSwitches - earlier.contextSwitches,
                migrations - earlier.migrations};
    }
};

// CPU time, context switches and CPU migrations of a fixed set of threads of this process, counted by the
// kernel's software events (perf_event_open, one counter per thread and event, the kernel's side included).
// available() is false where the kernel refuses the counters (perf_event_paranoid, seccomp).
class ThreadCounters {
  public:
    explicit ThreadCounters(const std::set<pid_t>& threads) {
        for (const pid_t thread : threads) {
            for (const auto event :
                 {PERF_COUNT_SW_TASK_CLOCK, PERF_COUNT_SW_CONTEXT_SWITCHES, PERF_COUNT_SW_CPU_MIGRATIONS}) {
                const int fd = open(thread, event);
                if (fd < 0) {
                    close();
                    return;
                }
                fds_.push_back(fd);
            }
        }
    }
    ~ThreadCounters() { close(); }
    ThreadCounters(const ThreadCounters&) = delete;
    ThreadCounters& operator=(const ThreadCounters&) = delete;

    bool available() const { return !fds_.empty(); }

    ThreadCosts read() const {
        ThreadCosts costs;
        for (std::size_t i = 0; i + 2 < fds_.size(); i += 3) {
            costs.cpuSeconds += static_cast<double>(value(fds_[i])) / 1e9;
            costs.contextSwitches += value(fds_[i + 1]);
            costs.migrations += value(fds_[i + 2]);
        }
        return costs;
    }

  private:
    static int open(pid_t thread, std::uint64_t event) {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = event;
        // Switches and migrations happen in the kernel: its side is counted too.
        attr.exclude_hv = 1;
        return static_cast<int>(::syscall(SYS_perf_event_open, &attr, thread, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    static std::uint64_t value(int fd) {
        std::uint64_t count = 0;
        return ::read(fd, &count, sizeof count) == sizeof count ? count : 0;
    }
    void close() {
        for (const int fd : fds_) {
            ::close(fd);
        }
        fds_.clear();
    }

    std::vector<int> fds_;
};

}  // namespace quarn::bench
