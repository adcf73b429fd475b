/*
 * Writes small text reports for two kinds of failure: fatal signals and a main loop that stops
 * answering. CrashReporterSetup creates the folder, installs the signal handlers and starts the
 * watchdog thread. A fatal signal is reported from static state prepared at installation, with
 * plain system calls, before the signal is raised again. A hang travels from the watchdog's tick()
 * through its handler to recordHang(), which logs it and writes a file through CrashReportStore.
 * The store counts writes in progress so that flush() can wait for them. Stopping joins the
 * watchdog before the signal handlers are removed.
 */
#include "common/log/crash_reporter.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

#include "common/log/log_text.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/errno_text.hpp"
#include "platform/foundation/private_file.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/wall_clock.hpp"

namespace quarn::common {
namespace {

std::string_view processName(QuarnProcessType process) {
    return process == QuarnProcessType::mainApp ? "mainApp" : "fileProviderExtension";
}

// ---- Fatal signals ------------------------------------------------------------------------------------
// Everything the handler touches is set up beforehand in static storage; the handler allocates nothing and
// calls only async-signal-safe functions.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// A stack overflow leaves no room for a handler on the normal stack, so SA_ONSTACK together with
// this memory is what lets such a crash be reported.
constexpr std::size_t kAlternateStackSize = 64 * 1024;

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Filled in by install() before the handlers go live, and read by the handler without a lock.
// Entry i of `previous` belongs to entry i of kFatalSignals.
struct FatalSignalState {
    char path[PATH_MAX] = {};
    char process[32] = {};
    std::atomic<bool> fired{false};
    struct sigaction previous[std::size(kFatalSignals)] = {};
    bool installed = false;
};

FatalSignalState fatalState;
alignas(16) char alternateStack[kAlternateStackSize];
// Serializes installing and removing. The handler must not take it: the interrupted thread might
// already hold it and would then wait for itself.
std::mutex installMutex;

// A fixed buffer that text is appended to, cut at its end.
class SignalSafeText {
  public:
    // The text is not null-terminated; readers must use size(). Anything past the buffer's end is
    // dropped silently.
    void append(const char* text) {
        while (*text != '\0' && size_ < sizeof data_) {
            data_[size_++] = *text++;
        }
    }

    // At least `width` digits, zero-padded.
    void appendNumber(unsigned long long value, int width = 1) {
        char digits[24];
        int count = 0;
        // Digits come out lowest first and are written back to front: 7 with width 2 is stored as
        // '7', '0' and appended as "07". The loop runs at least once, so zero gives "0".
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < static_cast<int>(sizeof digits));
        while (count < width && count < static_cast<int>(sizeof digits)) {
            digits[count++] = '0';
        }
        while (count > 0 && size_ < sizeof data_) {
            data_[size_++] = digits[--count];
        }
    }

    // "yyyy-MM-dd HH:mm:ss +0000" for seconds since the epoch (civil-from-days, integers only).
    void appendDate(long long seconds) {
        // Division truncates toward zero, so times before the epoch need a correction: -1 gives
        // day 0 and rest -1, which becomes day -1 and rest 86399, that is 23:59:59 on the day
        // before.
        long long days = seconds / 86400;
        long long rest = seconds % 86400;
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        // Shifts the day count to start at 1 March of year 0. With years that begin in March the
        // leap day comes last, so it does not disturb the month arithmetic. An era is 400 years,
        // or 146097 days.
        days += 719468;
        const long long era = (days >= 0 ? days : days - 146096) / 146097;
        const long long dayOfEra = days - era * 146097;
        // The divisions take out the leap days before dividing by 365. For 2000-02-29, day 11016
        // since the epoch, the shifted day is 730484, the era 4 and dayOfEra 146096, which gives
        // yearOfEra 399 and dayOfYear 365.
        const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        // Month 0 is March, and five months from there span 153 days. Day 365 gives monthIndex 11
        // and day 29; index 11 maps to month 2, and January and February belong to the next
        // calendar year, hence 399 + 1600 + 1 = 2000.
        const long long monthIndex = (5 * dayOfYear + 2) / 153;
        const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
        const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
        const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
        // appendNumber() takes unsigned values, so a negative year is written as 0000 instead of
        // wrapping to a huge number.
        appendNumber(static_cast<unsigned long long>(year < 0 ? 0 : year), 4);
        append("-");
        appendNumber(static_cast<unsigned long long>(month), 2);
        append("-");
        appendNumber(static_cast<unsigned long long>(day), 2);
        append(" ");
        appendNumber(static_cast<unsigned long long>(rest / 3600), 2);
        append(":");
        appendNumber(static_cast<unsigned long long>(rest / 60 % 60), 2);
        append(":");
        appendNumber(static_cast<unsigned long long>(rest % 60), 2);
        append(" +0000");
    }

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    char data_[512];
    std::size_t size_ = 0;
};

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "?";
    }
}

void writeFatalReport(int signal) {
    SignalSafeText text;
    text.append("Orvex Quarn crash report\nprocess: ");
    text.append(fatalState.process);
    text.append("\nsignal: ");
    text.appendNumber(static_cast<unsigned long long>(signal));
    text.append(" (");
    text.append(signalName(signal));
    text.append(")\ntime: ");
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    text.appendDate(now.tv_sec);
    text.append("\npid: ");
    text.appendNumber(static_cast<unsigned long long>(::getpid()));
    text.append("\n");

    // O_EXCL keeps an existing report from being overwritten, and O_NOFOLLOW refuses a link at the
    // final name. On failure the report is given up, as the handler has no way to log.
    const int fd = ::open(fatalState.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Any other error, or a write that makes no progress, ends the loop so that the dying
        // process cannot spin here. What was written so far stays in the file.
        if (written <= 0) {
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

void onFatalSignal(int signal, siginfo_t*, void*) {
    const int savedErrno = errno;
    // Only the first fatal signal writes a report; another thread that crashes meanwhile just dies.
    if (!fatalState.fired.exchange(true)) {
        writeFatalReport(signal);
    }
    // Back to the default disposition, and the same signal again: it is delivered when the handler returns
    // (it is blocked while the handler runs), and a faulting instruction faults again, so the process ends
    // exactly as it would have without the handler.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
    errno = savedErrno;
}

// An alternate signal stack for the installing thread, unless it already has one (the sanitizers set
// their own).
void ensureAlternateStack() {
    stack_t current{};
    // Repeated installation ends here too: the stack set the first time stays in use after
    // uninstall(), which is fine because its memory is static.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    stack.ss_flags = 0;
    ::sigaltstack(&stack, nullptr);
}

// Restores the first `count` signals only, so that a partly completed installation can be undone
// without applying entries of `previous` that were not filled in.
void restorePrevious(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        ::sigaction(kFatalSignals[i], &fatalState.previous[i], nullptr);
    }
}

// The caller holds installMutex. Without the flag check, a call before any installation would put
// the zeroed entries of `previous` in place of the real handlers.
void uninstallLocked() {
    if (!fatalState.installed) {
        return;
    }
    restorePrevious(std::size(kFatalSignals));
    fatalState.installed = false;
}

// The capacity includes the terminator, so a 32-byte target takes at most 31 characters. An
// embedded null is refused because it would silently shorten the path.
bool copyText(char* target, std::size_t capacity, std::string_view text) {
    if (text.size() >= capacity || text.find('\0') != std::string_view::npos) {
        return false;
    }
    std::memcpy(target, text.data(), text.size());
    target[text.size()] = '\0';
    return true;
}

// ---- Report files -------------------------------------------------------------------------------------

bool isPlainFileName(std::string_view name) {
    // The explicit length 2 makes the null character part of the searched set. A leading dot is
    // refused as well, since the collector passes over hidden names.
    return !name.empty() && name.front() != '.' &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

long long secondsSinceEpoch(runtime::WallTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

std::filesystem::path crashReportsDirectory(const platform::Folders& folders) {
    return folders.stateDir() / "crash-reports";
}

// ---- CrashReportStore ---------------------------------------------------------------------------------

bool CrashReportStore::write(const std::string& name, std::string_view content) {
    {
        std::lock_guard lock(mutex_);
        ++pending_;
    }
    // The destructor lowers the count on every way out, failures and exceptions included; a missed
    // decrement would leave waitIdle() waiting until its limit. A failure is logged before the
    // count drops.
    struct Done {
        CrashReportStore& store;
        ~Done() {
            std::lock_guard lock(store.mutex_);
            if (--store.pending_ == 0) {
                store.idle_.notify_all();
            }
        }
    } done{*this};

    const auto fail = [&](std::string_view problem) {
        QuarnLog::error(LogTag::mainApp, LogText::join("Crash report ", name, " not written: ", problem));
        return false;
    };
    if (!isPlainFileName(name)) {
        return fail("not a plain file name");
    }
    // The file is replaced relative to this open folder, so a link in the folder's own place is
    // refused here. The folder must already exist; it is not created.
    const platform::FileDescriptor folder(
        ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        return fail(LogText::join("cannot open ", directory_, ": ", platform::errnoText(errno)));
    }
    if (const auto failure = platform::replaceFileAtomically(folder.get(), name, content, 0600)) {
        return fail(platform::errnoText(failure->errorNumber));
    }
    return true;
}

// True once no write is in progress, false if the limit passes first. Writes that begin after it
// returns are not covered.
bool CrashReportStore::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return pending_ == 0; });
}

// ---- FatalSignalReporter ------------------------------------------------------------------------------

bool FatalSignalReporter::install(const std::filesystem::path& directory, QuarnProcessType process) {
    std::lock_guard lock(installMutex);
    // Removing our own handlers first matters when installing twice: otherwise `previous` would
    // record onFatalSignal itself, and uninstalling would leave it in place.
    uninstallLocked();

    // The name is fixed now because the handler cannot build it with allocating code. Launch
    // second and process id keep runs apart, as in "crash-1700000000-4242.txt"; the time inside
    // the report is that of the crash.
    const auto launched = secondsSinceEpoch(std::chrono::system_clock::now());
    const auto path =
        directory / LogText::join("crash-", launched, "-", static_cast<long long>(::getpid()), ".txt");
    if (!copyText(fatalState.path, sizeof fatalState.path, path.native()) ||
        !copyText(fatalState.process, sizeof fatalState.process, processName(process))) {
        QuarnLog::error(tagFor(process), "Crash reports disabled: the report path is too long");
        return false;
    }
    // Must be cleared before the handlers go in, or a report written under an earlier installation
    // would suppress the next one.
    fatalState.fired.store(false);
    ensureAlternateStack();

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (::sigaction(kFatalSignals[i], &action, &fatalState.previous[i]) != 0) {
            const int error = errno;
            // If the handler at index 2 fails, entries 0 and 1 are put back. The process then has
            // no handler of ours, and `installed` is still false from the removal above.
            restorePrevious(i);
            QuarnLog::error(tagFor(process),
                            LogText::join("Crash reports disabled: installing the handler of ",
                                          std::string_view(signalName(kFatalSignals[i])),
                                          " failed: ", platform::errnoText(error)));
            return false;
        }
    }
    fatalState.installed = true;
    return true;
}

void FatalSignalReporter::uninstall() {
    std::lock_guard lock(installMutex);
    uninstallLocked();
}

bool FatalSignalReporter::isInstalled() {
    std::lock_guard lock(installMutex);
    return fatalState.installed;
}

// ---- HangWatchdog -------------------------------------------------------------------------------------

HangWatchdog::HangWatchdog(runtime::MainLoop& loop, Options options, HangHandler onHang)
    : loop_(loop), options_(options), onHang_(std::move(onHang)) {}

HangWatchdog::~HangWatchdog() {
    stop();
}

void HangWatchdog::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        return;
    }
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

// The thread is moved out under the lock but joined without it, because run() needs the same mutex
// to see stopping_ and finish. A second call finds no thread and does nothing.
void HangWatchdog::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void HangWatchdog::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // tick() locks the mutex itself and may call the hang handler, so it runs unlocked. The
        // wait afterwards ends early when stop() sets the flag, rather than after a full interval.
        lock.unlock();
        tick(std::chrono::steady_clock::now());
        lock.lock();
        wake_.wait_for(lock, options_.pingInterval, [this] { return stopping_; });
    }
}

void HangWatchdog::pause() {
    std::lock_guard lock(mutex_);
    // Pauses nest: tracking returns only when each pause has had its resume. A hang under way is
    // dropped, so no "ended" line follows for it.
    ++pauses_;
    // Whatever the ping in flight shows is not a hang: start afresh once resumed.
    sentAt_.reset();
    hanging_ = false;
}

void HangWatchdog::resume() {
    std::lock_guard lock(mutex_);
    // A resume without a pause is ignored; letting the count go below its floor would upset the
    // next pause.
    if (pauses_ > 0) {
        --pauses_;
    }
}

bool HangWatchdog::isPaused() const {
    std::lock_guard lock(mutex_);
    return pauses_ > 0;
}

bool HangWatchdog::isHanging() const {
    std::lock_guard lock(mutex_);
    return hanging_;
}

void HangWatchdog::tick(SteadyTime now) {
    std::optional<std::chrono::milliseconds> hangStarted;
    std::optional<std::chrono::milliseconds> hangEnded;
    {
        std::lock_guard lock(mutex_);
        if (pauses_ > 0) {
            return;
        }
        // Comparing numbers rejects late answers. If ping 5 was in flight at a pause, ping 6 goes
        // out after the resume, and an answer of 5 does not satisfy it.
        if (sentAt_ && answered_->load() >= sent_) {
            if (hanging_) {
                hanging_ = false;
                hangEnded = std::chrono::duration_cast<std::chrono::milliseconds>(now - *sentAt_);
            }
            sentAt_.reset();
        }
        // At most one ping is outstanding, so a blocked loop does not fill up with them. With a
        // threshold of 2000 ms, a ping sent at 0 and unanswered at 2000 reports a hang once;
        // hanging_ silences later ticks until an answer is seen.
        if (!sentAt_) {
            const std::uint64_t number = ++sent_;
            sentAt_ = now;
            // The task carries its own copy of answered_ and the number and does not refer to the
            // watchdog, which may be gone when the loop gets to it.
            loop_.post([answered = answered_, number] { answered->store(number); });
        } else if (!hanging_ && now - *sentAt_ >= options_.threshold) {
            hanging_ = true;
            hangStarted = std::chrono::duration_cast<std::chrono::milliseconds>(now - *sentAt_);
        }
    }
    // Logging and the handler run after the lock is released: a slow report write would otherwise
    // block pause(), resume() and stop(). The time is an upper bound, as an answer is noticed only
    // at the next tick.
    if (hangEnded) {
        QuarnLog::info(LogTag::mainApp, LogText::join("App hang ended: the main loop answered within ",
                                                      static_cast<long long>(hangEnded->count()), " ms"));
    }
    if (hangStarted && onHang_) {
        onHang_(*hangStarted);
    }
}

// ---- CrashReporterSetup -------------------------------------------------------------------------------

CrashReporterSetup::CrashReporterSetup(const platform::Environment& environment)
    : CrashReporterSetup(environment, Options{}) {}

// The handler captures `this`, so the watchdog thread must be joined before the members are
// destroyed; the destructor's stop() sees to that.
CrashReporterSetup::CrashReporterSetup(const platform::Environment& environment, Options options)
    : wallClock_(environment.wallClock),
      options_(options),
      store_(crashReportsDirectory(environment.folders)),
      watchdog_(environment.mainLoop, options.hang,
                [this](std::chrono::milliseconds blockedFor) { recordHang(blockedFor); }) {}

CrashReporterSetup::~CrashReporterSetup() {
    stop();
}

void CrashReporterSetup::start(QuarnProcessType processType) {
    std::lock_guard lock(mutex_);
    if (started_) {
        return;
    }
    started_ = true;
    // Set before the watchdog starts, since recordHang() reads it on that thread to choose the log
    // tag and process name.
    process_.store(processType);
    bool haveFolder = false;
    try {
        platform::Folders::ensurePrivateDirectory(store_.directory());
        haveFolder = true;
    } catch (const std::exception& error) {
        QuarnLog::error(tagFor(processType),
                        LogText::join("Crash reports unavailable: ", std::string_view(error.what())));
    }
    // Without the folder a fatal report could not be opened, so the handlers are left out. The
    // watchdog still starts, because a hang is at least logged.
    if (haveFolder && options_.installSignalHandlers) {
        signalsInstalled_ = FatalSignalReporter::install(store_.directory(), processType);
    }
    if (options_.startWatchdogThread) {
        watchdog_.start();
    }
}

void CrashReporterSetup::pauseHangTracking() {
    watchdog_.pause();
}

void CrashReporterSetup::resumeHangTracking() {
    watchdog_.resume();
}

bool CrashReporterSetup::flush(std::chrono::milliseconds limit) {
    // Reports first, then the log: a failed write logs its error before it stops counting as
    // pending, so that line is included in the flush.
    const bool idle = store_.waitIdle(limit);
    QuarnLog::flush();
    return idle;
}

void CrashReporterSetup::stop() {
    // Joined before the lock is taken, so no hang report from that thread is still being written
    // when the rest is torn down.
    watchdog_.stop();
    std::lock_guard lock(mutex_);
    // Handlers are removed only if this object installed them. Clearing started_ afterwards lets
    // start() be used again.
    if (signalsInstalled_) {
        FatalSignalReporter::uninstall();
        signalsInstalled_ = false;
    }
    started_ = false;
}

void CrashReporterSetup::recordHang(std::chrono::milliseconds blockedFor) {
    const auto process = process_.load();
    // The counter separates hangs that fall in the same second: "hang-1700000000-4242-1.txt" and
    // "hang-1700000000-4242-2.txt". With equal names the later report would replace the earlier
    // one.
    const auto number = ++hangs_;
    const auto now = wallClock_.now();
    const auto blocked = static_cast<long long>(blockedFor.count());
    const auto pid = static_cast<long long>(::getpid());
    QuarnLog::warn(tagFor(process),
                   LogText::join("App hang: the main loop has not answered for ", blocked, " ms"));
    const std::string report =
        LogText::join("Orvex Quarn hang report\nprocess: ", processName(process), "\ntime: ", now,
                      "\nblocked: ", blocked, " ms\npid: ", pid, "\n");
    store_.write(LogText::join("hang-", secondsSinceEpoch(now), "-", pid, "-", number, ".txt"), report);
}

}  // namespace quarn::common
