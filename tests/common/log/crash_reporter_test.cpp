/*
 * Checks hang detection, hang reports and fatal-signal reports, each at its own level. The
 * watchdog tests pass made-up steady times to tick and decide when the main loop runs, so most
 * hangs need no real waiting. The setup tests drive the same watchdog through CrashReporterSetup
 * and then read the report files and the log. The signal tests let child processes die and inspect
 * the files they leave, because a fatal signal would end the test program itself.
 */
#include "common/log/crash_reporter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/quarn_log.hpp"
#include "support/environment_fixture.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/test_files.hpp"

namespace quarn::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::readText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using SteadyTime = HangWatchdog::SteadyTime;

// A missing folder gives an empty list, where directory_iterator alone would throw. Tests can thus
// expect no reports whether or not the folder was made.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    if (fs::exists(dir)) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            files.push_back(entry.path());
        }
    }
    return files;
}

// ---- HangWatchdog, driven tick by tick on a main loop that the test runs (or, for a hang, does not) ----

class HangWatchdogTest : public quarn::testing::ManualClockTest {
  protected:
    // Ticks once a second from `from` to `to` seconds after the start, running the main loop between ticks
    // when `loopRuns`.
    void tickSeconds(int from, int to, bool loopRuns) {
        // Both ends are included. The loop runs after the tick, so a ping posted at one second is
        // answered before the next second's tick looks for it.
        for (int second = from; second <= to; ++second) {
            watchdog_.tick(start_ + std::chrono::seconds(second));
            if (loopRuns) {
                clock_.runUntilIdle();
            }
        }
    }

    // Declared before the watchdog, whose callback appends to it, so it is built earlier and
    // destroyed later.
    std::vector<std::chrono::milliseconds> hangs_;
    // The first option is the threshold, two seconds without an answer. start() is not called on
    // this object, so ticks come from the test alone.
    HangWatchdog watchdog_{clock_.loop(), HangWatchdog::Options{2000ms, 1000ms},
                           [this](std::chrono::milliseconds blockedFor) { hangs_.push_back(blockedFor); }};
    const SteadyTime start_{std::chrono::hours(1)};
};

TEST_F(HangWatchdogTest, AnAnsweringLoopNeverHangs) {
    tickSeconds(0, 60, true);

    EXPECT_THAT(hangs_, IsEmpty());
    EXPECT_FALSE(watchdog_.isHanging());
}

TEST_F(HangWatchdogTest, ReportsOneHangPerHangOnceTheThresholdIsReached) {
    // The ping goes out at second 0 and is 1000 ms old at second 1, half the threshold.
    tickSeconds(0, 1, false);
    EXPECT_THAT(hangs_, IsEmpty()) << "below the threshold";

    // Second 2 reaches 2000 ms and reports. The ticks from 3 to 10 see the same hang and must add
    // nothing.
    tickSeconds(2, 10, false);
    EXPECT_THAT(hangs_, ElementsAre(2000ms));
    EXPECT_TRUE(watchdog_.isHanging());

    // The loop answers: the hang is over and the next ping goes out.
    clock_.runUntilIdle();
    // Running the loop alone does not clear the hang; the watchdog notices the answer at its next
    // tick. That tick also sends the ping from which the second hang is measured, so second 13
    // reaches 2000 ms.
    tickSeconds(11, 11, false);
    EXPECT_FALSE(watchdog_.isHanging());

    // A second hang is a second report.
    tickSeconds(12, 20, false);
    EXPECT_THAT(hangs_, ElementsAre(2000ms, 2000ms));
}

TEST_F(HangWatchdogTest, APausedWatchdogReportsNothingAndStartsAfreshWhenResumed) {
    tickSeconds(0, 1, false);
    // Pauses are counted, so two calls need two resumes before tracking goes on.
    watchdog_.pause();
    watchdog_.pause();
    // Unpaused, these ticks would pass the threshold at second 2 with the ping sent at second 0.
    tickSeconds(2, 30, false);
    watchdog_.resume();
    EXPECT_TRUE(watchdog_.isPaused()) << "each pause needs its resume";
    tickSeconds(31, 40, false);
    EXPECT_THAT(hangs_, IsEmpty());

    watchdog_.resume();
    EXPECT_FALSE(watchdog_.isPaused());
    // The ping in flight before the pause does not count: the threshold runs from the first tick after it.
    tickSeconds(41, 42, false);
    // The tick at 41 sends a fresh ping, only 1000 ms old at 42. Had the ping from second 0
    // counted, the hang would have been reported at once.
    EXPECT_THAT(hangs_, IsEmpty());
    // 43 minus 41 is the full 2000 ms.
    tickSeconds(43, 43, false);
    EXPECT_THAT(hangs_, ElementsAre(2000ms));
}

TEST_F(HangWatchdogTest, PausingDuringAHangEndsItWithoutAnotherReport) {
    tickSeconds(0, 3, false);
    ASSERT_THAT(hangs_, ElementsAre(2000ms));

    // A pause drops the hang state at once, without waiting for a tick or an answer from the loop.
    watchdog_.pause();
    EXPECT_FALSE(watchdog_.isHanging());
    watchdog_.resume();
    // If the count could fall below zero here, a later pause would be cancelled out and have no
    // effect.
    watchdog_.resume();  // an unmatched resume changes nothing
    EXPECT_FALSE(watchdog_.isPaused());

    tickSeconds(4, 5, true);
    EXPECT_THAT(hangs_, ElementsAre(2000ms));
}

TEST_F(HangWatchdogTest, ItsThreadPingsTheLoopAndReportsAHang) {
    std::mutex mutex;
    std::condition_variable reported;
    bool hung = false;
    // A separate watchdog with millisecond limits, since this test waits in real time. Its
    // callback runs off the test's thread, hence the mutex around the flag.
    HangWatchdog watchdog(clock_.loop(), HangWatchdog::Options{3ms, 1ms}, [&](std::chrono::milliseconds) {
        std::lock_guard lock(mutex);
        hung = true;
        reported.notify_all();
    });

    watchdog.start();
    {
        // The loop is never run here, so the first ping stays unanswered.
        std::unique_lock lock(mutex);
        // The predicate covers a report that arrives before the wait begins, whose notification
        // would otherwise be missed. Two seconds is only the upper bound for a slow machine.
        EXPECT_TRUE(reported.wait_for(lock, 2s, [&] { return hung; }));
    }
    // Stopping comes before the captured mutex, flag and condition variable go out of scope. The
    // second call checks that stopping twice does no harm.
    watchdog.stop();
    watchdog.stop();
    EXPECT_GE(clock_.runUntilIdle(), 1u) << "the thread posted its ping to the main loop";
}

// ---- CrashReporterSetup: hang reports, flush, pause through the control interface ----

class CrashReporterSetupTest : public quarn::testing::EnvironmentTest {
  protected:
    void SetUp() override { QuarnLog::initialize(QuarnProcessType::mainApp, QuarnLog::Level::debug, false); }
    // The reporter stops while the log is still open, because lines written after the log's
    // shutdown are dropped.
    void TearDown() override {
        reporter_.stop();
        QuarnLog::shutdown();
    }

    std::vector<std::string> logLines() const {
        QuarnLog::flush();
        std::vector<std::string> lines;
        std::ifstream in(environment_.folders.stateDir() / "orvex-quarn.log");
        for (std::string line; std::getline(in, line);) {
            // Matches both the "App hang" lines and the errors that name a "hang-" report file,
            // and filters out whatever else the log holds.
            if (line.find("hang") != std::string::npos) {
                lines.push_back(line.substr(line.find('[')));
            }
        }
        return lines;
    }

    // Three ticks a second apart with a main loop that does not run: one hang.
    void hang() {
        // The ticks fall at 0, 1 and 2 seconds, so the third finds the first ping 2000 ms old.
        for (int second = 0; second < 3; ++second) {
            reporter_.watchdog().tick(start_ + std::chrono::seconds(second));
        }
        // Moves past the hang, lets the loop answer, and ticks once more so that the watchdog sees
        // the answer and ends the hang. The last loop run answers the ping of that tick, so the
        // next call starts from an idle state with later times.
        start_ += 10s;
        clock_.runUntilIdle();
        reporter_.watchdog().tick(start_);
        clock_.runUntilIdle();
    }

    CrashReporterSetup reporter_{
        environment_, CrashReporterSetup::Options{HangWatchdog::Options{2000ms, 1000ms}, false, false}};
    SteadyTime start_{std::chrono::hours(1)};
};

TEST_F(CrashReporterSetupTest, StartCreatesThePrivateReportsFolder) {
    reporter_.start(QuarnProcessType::mainApp);

    EXPECT_EQ(reporter_.reportsDirectory(), environment_.folders.stateDir() / "crash-reports");
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a folder would fail the S_ISDIR check.
    ASSERT_EQ(::lstat(reporter_.reportsDirectory().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 keeps the set-id and sticky bits as well, so those must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // With the options given to this fixture, start leaves the signal handlers of the test program
    // alone.
    EXPECT_FALSE(FatalSignalReporter::isInstalled());
}

TEST_F(CrashReporterSetupTest, EachHangWritesOneReportAndOneLogLine) {
    reporter_.start(QuarnProcessType::mainApp);
    // Fixes the wall clock, which names and dates the report, while the steady times passed to
    // tick measure the hang. 1800000000 seconds after the epoch is 2027-01-15 08:00:00 UTC.
    clock_.wallClock().set(runtime::WallTime(std::chrono::seconds(1'800'000'000)));

    hang();
    EXPECT_TRUE(reporter_.flush(1000ms));

    const auto files = filesIn(reporter_.reportsDirectory());
    ASSERT_EQ(files.size(), 1u);
    const std::string pid = std::to_string(::getpid());
    // The name joins the wall-clock seconds, the process id and a final 1.
    EXPECT_EQ(files[0].filename(), "hang-1800000000-" + pid + "-1.txt");
    EXPECT_EQ(readText(files[0]),
              "Orvex Quarn hang report\nprocess: mainApp\ntime: 2027-01-15 08:00:00 +0000\n"
              "blocked: 2000 ms\npid: " +
                  pid + "\n");
    struct stat info {};
    ASSERT_EQ(::lstat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    clock_.wallClock().advance(60s);
    hang();
    EXPECT_EQ(filesIn(reporter_.reportsDirectory()).size(), 2u);
    // Two hangs give four lines, a warning at the start and an info line at the end of each. Their
    // order also shows that the first hang ended before the second was reported.
    EXPECT_THAT(logLines(),
                ElementsAre("[warn] [mainApp] App hang: the main loop has not answered for 2000 ms",
                            HasSubstr("[info] [mainApp] App hang ended"),
                            "[warn] [mainApp] App hang: the main loop has not answered for 2000 ms",
                            HasSubstr("[info] [mainApp] App hang ended")));
}

TEST_F(CrashReporterSetupTest, PausedThroughTheControlInterfaceNoHangIsRecorded) {
    reporter_.start(QuarnProcessType::mainApp);
    HangTrackingControl& control = reporter_;

    control.pauseHangTracking();
    hang();
    EXPECT_THAT(filesIn(reporter_.reportsDirectory()), IsEmpty());

    control.resumeHangTracking();
    hang();
    // One file, not two: the hang during the pause is not recorded late after resuming.
    EXPECT_EQ(filesIn(reporter_.reportsDirectory()).size(), 1u);
}

TEST_F(CrashReporterSetupTest, WithoutAReportsFolderHangsAreStillLogged) {
    fs::create_directories(environment_.folders.stateDir());
    // A regular file holds the folder's name, so the folder cannot be created and no report can be
    // written into it.
    std::ofstream(environment_.folders.stateDir() / "crash-reports") << "a file where the folder belongs";
    reporter_.start(QuarnProcessType::mainApp);

    hang();
    EXPECT_TRUE(reporter_.flush(1000ms));

    const auto lines = logLines();
    EXPECT_THAT(lines,
                ::testing::Contains("[warn] [mainApp] App hang: the main loop has not answered for 2000 ms"));
    // The failed write gets its own error line naming the report, in addition to the hang warning.
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("[error] [mainApp] Crash report hang-")));
}

// ---- Fatal signals, each in a child process that dies of it ----

class FatalSignalReporterDeathTest : public quarn::testing::XdgTest {
  protected:
    void SetUp() override { fs::create_directories(reports_); }
    // Signal handlers belong to the whole process, so one left installed would reach into later
    // tests.
    void TearDown() override { FatalSignalReporter::uninstall(); }

    const fs::path reports_ = xdg_.root() / "reports";
};

TEST_F(FatalSignalReporterDeathTest, WritesAReportAndStillDiesOfTheSignal) {
    struct Case {
        int signal;
        const char* name;
    };
    const Case cases[] = {
        {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
        {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
    };
    for (const auto& c : cases) {
        // Emptied in each round, so that the single file found afterwards must come from this
        // signal.
        fs::remove_all(reports_);
        fs::create_directories(reports_);
        // The block runs in a child process. If install fails or raise returns, _exit(0) ends the
        // child normally and the KilledBySignal check fails. The report stays on disk, where the
        // parent reads it.
        EXPECT_EXIT(
            {
                if (FatalSignalReporter::install(reports_, QuarnProcessType::fileProviderExtension)) {
                    ::raise(c.signal);
                }
                ::_exit(0);
            },
            ::testing::KilledBySignal(c.signal), "")
            << c.name;

        const auto files = filesIn(reports_);
        ASSERT_EQ(files.size(), 1u) << c.name;
        // MatchesRegex must match the whole name, so a leftover temporary name or an added suffix
        // fails.
        EXPECT_THAT(files[0].filename().string(), MatchesRegex("crash-[0-9]+-[0-9]+\\.txt"));
        EXPECT_THAT(readText(files[0]),
                    MatchesRegex("Orvex Quarn crash report\nprocess: fileProviderExtension\nsignal: " +
                                 std::to_string(c.signal) + " \\(" + c.name +
                                 "\\)\ntime: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000\n"
                                 "pid: [0-9]+\n"));
        struct stat info {};
        ASSERT_EQ(::lstat(files[0].c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

TEST_F(FatalSignalReporterDeathTest, UninstallPutsTheEarlierHandlersBack) {
    struct sigaction before {};
    // A null new action only reads the current handler and changes nothing.
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &before), 0);

    ASSERT_TRUE(FatalSignalReporter::install(reports_, QuarnProcessType::mainApp));
    EXPECT_TRUE(FatalSignalReporter::isInstalled());
    struct sigaction during {};
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &during), 0);
    EXPECT_NE(during.sa_sigaction, before.sa_sigaction);

    FatalSignalReporter::uninstall();
    EXPECT_FALSE(FatalSignalReporter::isInstalled());
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &after), 0);
    // The flags are compared as well, since the same handler under other flags would behave
    // differently.
    EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
    EXPECT_EQ(after.sa_flags, before.sa_flags);
}

}  // namespace
}  // namespace quarn::common
