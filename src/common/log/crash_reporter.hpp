#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/log/quarn_log.hpp"
#include "platform/foundation/folders.hpp"

namespace quarn::runtime {
class MainLoop;
class WallClock;
}  // namespace quarn::runtime

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

// Where crash and hang reports are kept until they are collected: "crash-reports" in the state folder.
std::filesystem::path crashReportsDirectory(const platform::Folders& folders);

// Writes report files into one folder, each atomically (a hidden temporary file, 0600, renamed into place),
// and lets others wait until the writes in progress are done. Safe from any thread.
class CrashReportStore {
  public:
    explicit CrashReportStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }

    // Writes `content` as the file `name` (a plain file name, never a path). Returns whether it was written;
    // a failure is logged.
    bool write(const std::string& name, std::string_view content);

    // Waits at most `limit` for the writes in progress; true when none is left.
    bool waitIdle(std::chrono::milliseconds limit);

  private:
    std::filesystem::path directory_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int pending_ = 0;
};

// Writes a short report (process, signal, time, pid) into a folder when the process dies of SIGSEGV, SIGBUS,
// SIGILL, SIGFPE or SIGABRT, then lets the signal end the process as it would have without the handler (the
// default disposition, so a core dump is still made where enabled). The report's path is built by install();
// the handler only calls async-signal-safe functions (open, write, close, getpid, clock_gettime, sigaction,
// raise) and allocates nothing. It runs on an alternate stack on the installing thread, so that a stack
// overflow there is reported too. Process-wide: one set of handlers at a time.
class FatalSignalReporter {
  public:
    FatalSignalReporter() = delete;

    // Installs the handlers, replacing an earlier install(). False (nothing installed) when the report path
    // does not fit or a handler could not be set. `directory` must exist.
    static bool install(const std::filesystem::path& directory, QuarnProcessType process);
    // Puts back the handlers that were in place before install(). Does nothing when none are installed.
    static void uninstall();
    static bool isInstalled();
};

// Watches the main loop for hangs. Every ping interval a thread of its own posts a small job to the main
// loop; when the loop has not run that job within the threshold, the watchdog reports one hang and no more
// until the loop answers again, which it logs. Tracking can be paused, nested: each pause() is matched by a
// resume(), and a hang that began before a pause is not reported.
class HangWatchdog {
  public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    struct Options {
        std::chrono::milliseconds threshold{2000};
        std::chrono::milliseconds pingInterval{1000};
    };

    // Called once per hang, on the watchdog's thread (or the tick() caller), with how long the main loop
    // has not answered.
    using HangHandler = std::function<void(std::chrono::milliseconds blockedFor)>;

    HangWatchdog(runtime::MainLoop& loop, Options options, HangHandler onHang);
    ~HangWatchdog();
    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;

    // Starts the thread that ticks every ping interval; stop() ends and joins it. Both are idempotent.
    void start();
    void stop();

    void pause();
    void resume();
    bool isPaused() const;
    bool isHanging() const;

    // One step of the watchdog at the steady time `now`: checks the ping in flight, reports a hang when it
    // has waited for the threshold, and sends a new ping once the last one has been answered. The thread
    // calls it every ping interval; tests call it directly.
    void tick(SteadyTime now);

  private:
    void run();

    runtime::MainLoop& loop_;
    const Options options_;
    HangHandler onHang_;
    // The number of the last ping the main loop has run. Shared with the ping jobs, so that a job that runs
    // after the watchdog is gone writes to live memory.
    std::shared_ptr<std::atomic<std::uint64_t>> answered_ = std::make_shared<std::atomic<std::uint64_t>>(0);

    mutable std::mutex mutex_;
    std::uint64_t sent_ = 0;
    std::optional<SteadyTime> sentAt_;
    bool hanging_ = false;
    int pauses_ = 0;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread thread_;
};

// Pausing and resuming app-hang tracking, for code that may hold the main thread on purpose for a while
// (adding a File Provider domain) and must not depend on the whole reporter.
class HangTrackingControl {
  public:
    virtual ~HangTrackingControl() = default;
    virtual void pauseHangTracking() = 0;
    virtual void resumeHangTracking() = 0;
};

// The crash and app-hang reporter of one process: fatal-signal reports and the main-loop hang watchdog,
// both writing into crashReportsDirectory(), where CrashReportCollector finds them at the next launch.
// Owned by the program's entry (one per process, since the signal handlers are process-wide) and handed to
// whoever pauses hang tracking. Safe from any thread.
class CrashReporterSetup final : public HangTrackingControl {
  public:
    struct Options {
        HangWatchdog::Options hang;
        bool installSignalHandlers = true;
        // Without the thread, hangs are only checked by explicit watchdog().tick() calls.
        bool startWatchdogThread = true;
    };

    explicit CrashReporterSetup(const platform::Environment& environment);
    CrashReporterSetup(const platform::Environment& environment, Options options);
    ~CrashReporterSetup() override;
    CrashReporterSetup(const CrashReporterSetup&) = delete;
    CrashReporterSetup& operator=(const CrashReporterSetup&) = delete;

    // Creates the reports folder, installs the fatal-signal handlers and starts the hang watchdog. A second
    // call while started does nothing. Never throws; problems are logged.
    void start(QuarnProcessType processType);

    void pauseHangTracking() override;
    void resumeHangTracking() override;

    // Waits at most `limit` for the report writes in progress, then flushes the log. True when no write was
    // left.
    bool flush(std::chrono::milliseconds limit);

    // Stops the watchdog and puts the earlier signal handlers back. Idempotent.
    void stop();

    HangWatchdog& watchdog() { return watchdog_; }
    const std::filesystem::path& reportsDirectory() const { return store_.directory(); }

  private:
    void recordHang(std::chrono::milliseconds blockedFor);

    const runtime::WallClock& wallClock_;
    const Options options_;
    CrashReportStore store_;
    HangWatchdog watchdog_;
    std::mutex mutex_;
    bool started_ = false;
    bool signalsInstalled_ = false;
    std::atomic<QuarnProcessType> process_{QuarnProcessType::mainApp};
    std::atomic<std::uint64_t> hangs_{0};
};

}  // namespace quarn::common
