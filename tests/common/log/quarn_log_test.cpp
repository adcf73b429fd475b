/*
 * Exercises the process-wide log through the files it writes: levels, line layout, console ids,
 * escaping, the exporter's mirror, file modes, and starting and stopping. A test starts the log
 * with initialize, writes through one of its entry points, flushes or shuts down, and reads the
 * file back. Each test must end with the log shut down, because a second initialize on a running
 * log is ignored. Diagnostics from the runtime layer take the same path while the log runs and go
 * to standard error afterwards. The console registry is tested apart, without a running log.
 */
#include "common/log/quarn_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/foundation/folders.hpp"
#include "platform/foundation/settings.hpp"
#include "runtime/diagnostics.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::common {
namespace {

using Level = QuarnLog::Level;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// "2026-12-17 04:41:54.123 +0000 [info] [mainApp] text": the timestamp, then the rest of the line.
const std::regex lineLayout(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{3} \+0000 (.*)$)");

// A file that does not exist reads as no lines, so the absence of a file shows up in the
// expectations that follow.
std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of `file` without their timestamps; a line of another layout is kept whole, so it cannot match.
std::vector<std::string> bodies(const std::vector<std::string>& lines) {
    std::vector<std::string> result;
    for (const auto& line : lines) {
        std::smatch match;
        // The second group is what follows the timestamp. The added prefix marks a torn or forged
        // line, and the thread test searches for it.
        result.push_back(std::regex_match(line, match, lineLayout) ? match[2].str() : "unexpected: " + line);
    }
    return result;
}

const char* levelName(Level level) {
    // Indexed by the numeric value of the level, so the order here must follow the order in the
    // enum.
    static const char* const names[] = {"trace", "debug", "info", "warn", "error"};
    return names[static_cast<int>(level)];
}

constexpr Level allLevels[] = {Level::trace, Level::debug, Level::info, Level::warn, Level::error};

class QuarnLogTest : public quarn::testing::XdgTest {
  protected:
    void TearDown() override { QuarnLog::shutdown(); }

    // Built anew at each call, so that a test which changes an XDG variable gets the changed
    // folders from then on.
    static platform::Folders folders() { return platform::Folders::fromEnvironment(); }
    static std::filesystem::path appLog() { return folders().stateDir() / "orvex-quarn.log"; }
    static std::filesystem::path providerLog() { return folders().stateDir() / "orvex-quarn-provider.log"; }

    // Flushes the log and reads `file` back without timestamps.
    static std::vector<std::string> logged(const std::filesystem::path& file) {
        // Without this, lines still held in memory would seem lost. It may also be called after
        // shutdown, when it does nothing harmful.
        QuarnLog::flush();
        return bodies(readLines(file));
    }

    static void writeSettings(std::string_view text) {
        // Has to run before initialize, which reads the settings for the mirror's group and for
        // warnings. The folder is created if it is missing.
        std::ofstream(folders().ensureConfigDir() / "settings.json") << text;
    }

    // A regular file where the test wants a folder, so that creating anything under it fails.
    std::filesystem::path blocker() const {
        const auto file = xdg_.root() / "blocker";
        std::ofstream(file) << "not a folder";
        return file;
    }
};

TEST_F(QuarnLogTest, EachStartLevelKeepsItsLevelAndAboveAndDropsTheRest) {
    // Also starts the log again after every shutdown, in the same process.
    for (const Level start : allLevels) {
        QuarnLog::initialize(QuarnProcessType::mainApp, start, false);
        for (const Level level : allLevels) {
            // The comparison relies on the levels rising from trace to error in the enum.
            EXPECT_EQ(QuarnLog::isEnabled(level), level >= start)
                << levelName(start) << " " << levelName(level);
            // The text names the start level because all five rounds append to the same file.
            // Without it, a line from the trace round could pass for one written in a later,
            // stricter round.
            QuarnLog::log(level, LogTag::mainApp, std::string("start ") + levelName(start));
        }
        QuarnLog::shutdown();
        const auto lines = logged(appLog());
        for (const Level level : allLevels) {
            const std::string expected =
                std::string("[") + levelName(level) + "] [mainApp] start " + levelName(start);
            if (level >= start) {
                EXPECT_THAT(lines, Contains(expected));
            } else {
                EXPECT_THAT(lines, Not(Contains(expected)));
            }
        }
    }
}

TEST_F(QuarnLogTest, InfoStartWritesInfoWarnErrorAndDropsDebugThroughEachShorthand) {
    // Runs the named functions for single levels, where the test above goes through log().
    QuarnLog::initialize(QuarnProcessType::mainApp, Level::info, false);
    QuarnLog::debug(LogTag::mainApp, "a debug line");
    QuarnLog::info(LogTag::mainApp, "an info line");
    QuarnLog::warn(LogTag::fileProvider, "a warn line");
    QuarnLog::error(LogTag::mainApp, "an error line");
    const auto lines = logged(appLog());
    EXPECT_THAT(lines, Contains("[info] [mainApp] an info line"));
    EXPECT_THAT(lines, Contains("[warn] [fileProvider] a warn line"));
    EXPECT_THAT(lines, Contains("[error] [mainApp] an error line"));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("a debug line"))));
}

TEST_F(QuarnLogTest, LinesCarryTheUtcTimeLevelTagAndText) {
    xdg_.set("TZ", "QRN-9");  // nine hours ahead of UTC, so that a local time would show
    ::tzset();
    // The zone is changed before the log starts, so that no line is written under the old one.
    QuarnLog::initialize(QuarnProcessType::mainApp, Level::info, false);
    QuarnLog::info(LogTag::mainApp, "layout line");
    QuarnLog::flush();

    const auto lines = readLines(appLog());
    // Guards the call to back(), which is undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines.back(), match, lineLayout)) << lines.back();
    EXPECT_EQ(match[2].str(), "[info] [mainApp] layout line");
    std::tm fields{};
    ASSERT_NE(::strptime(match[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &fields), nullptr);
    // timegm reads the fields as UTC, whereas mktime would apply the zone set above.
    const auto written = std::chrono::system_clock::from_time_t(::timegm(&fields));
    // Five minutes leave room for a slow run yet lie far below the nine hours by which a local
    // time would be off.
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - written), std::chrono::minutes(5));
}

TEST_F(QuarnLogTest, ConsoleIdIsCutToTwentyCharactersAndLeftOutWhenEmpty) {
    QuarnLog::initialize(QuarnProcessType::mainApp, Level::info, false);
    // The id has 26 characters, and the last six are dropped.
    QuarnLog::info(LogTag::mainApp, "long id", "0123456789abcdefghijKLMNOP");
    // The accented letter is the twentieth character and takes two bytes. A cut after 20 bytes
    // would split it, so the kept id is 21 bytes long.
    QuarnLog::info(LogTag::mainApp, "multi-byte id", "0123456789abcdefghi\u00e9KLM");
    QuarnLog::ConsoleLogger("console-abc").warn(LogTag::fileProvider, "from a console logger");
    QuarnLog::ConsoleLogger("0123456789abcdefghijKLMNOP").error(LogTag::mainApp, "long console logger");
    QuarnLog::info(LogTag::mainApp, "no console");

    const auto lines = logged(appLog());
    EXPECT_THAT(lines, Contains("[info] [mainApp] [0123456789abcdefghij] long id"));
    EXPECT_THAT(lines, Contains("[info] [mainApp] [0123456789abcdefghi\u00e9] multi-byte id"));
    EXPECT_THAT(lines, Contains("[warn] [fileProvider] [console-abc] from a console logger"));
    EXPECT_THAT(lines, Contains("[error] [mainApp] [0123456789abcdefghij] long console logger"));
    // An empty id leaves out its brackets altogether, not just what is between them.
    EXPECT_THAT(lines, Contains("[info] [mainApp] no console"));
}

TEST_F(QuarnLogTest, FormatLikeTextIsWrittenUnchanged) {
    // The texts go in once as message and once as console id, since either would be garbled if
    // used as a format string.
    const std::string messages[] = {"{}", "%s", "{0} and {1}", "%d%n%x", "{:>10}", "}{", "100% done {} %s"};
    QuarnLog::initialize(QuarnProcessType::mainApp, Level::info, false);
    for (const auto& message : messages) {
        QuarnLog::info(LogTag::mainApp, "name " + message);
        QuarnLog::info(LogTag::mainApp, "as console id", message);
    }
    const auto lines = logged(appLog());
    for (const auto& message : messages) {
        EXPECT_THAT(lines, Contains("[info] [mainApp] name " + message));
        EXPECT_THAT(lines, Contains("[info] [mainApp] [" + message + "] as console id"));
    }
}

TEST_F(QuarnLogTest, MirrorForTheExporterReceivesTheSameLines) {
    // The first case must run before settings.json exists, because it expects the built-in group.
    // The second writes the file and then uses the group named there.
    const struct {
        QuarnProcessType process;
        std::optional<std::string> group;  // from settings.json; none: the built-in group
        const char* fileName;
    } cases[] = {
        {QuarnProcessType::mainApp, std::nullopt, "orvex-quarn.log"},
        {QuarnProcessType::fileProviderExtension, "group.test.exporter", "orvex-quarn-provider.log"},
    };
    for (const auto& c : cases) {
        if (c.group) {
            writeSettings(R"({"identityAppGroup": ")" + *c.group + R"("})");
        }
        const auto mainLog = folders().stateDir() / c.fileName;
        const auto mirror =
            folders().groupDir(c.group.value_or(platform::Settings{}.identityAppGroup)) / "Logs" / c.fileName;

        QuarnLog::initialize(c.process, Level::info, false);
        QuarnLog::info(LogTag::mainApp, "before the mirror");
        QuarnLog::flush();
        // The mirror starts empty when it is switched on and does not receive older lines. This
        // count marks where the comparison with the main file has to begin.
        const auto linesBefore = readLines(mainLog).size();
        QuarnLog::mirrorLogsForOVXExporter();
        QuarnLog::mirrorLogsForOVXExporter();  // a second call adds no second copy
        QuarnLog::info(LogTag::mainApp, "first mirrored line", "console-1");
        QuarnLog::warn(LogTag::fileProvider, "second mirrored line");
        // Closes both files, so that everything is on disk before they are compared.
        QuarnLog::shutdown();

        const auto main = readLines(mainLog);
        // Keeps the iterator arithmetic below within the vector if the main file came out too
        // short.
        ASSERT_GE(main.size(), linesBefore) << c.fileName;
        const std::vector<std::string> mainTail(main.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                                main.end());
        const auto mirrored = readLines(mirror);
        // Compared with timestamps, so the mirror must hold the very same lines and not a second
        // rendering. A doubled mirror would fail here through its extra lines.
        EXPECT_THAT(mirrored, ElementsAreArray(mainTail)) << c.fileName;
        EXPECT_THAT(bodies(mirrored), Contains("[info] [mainApp] [console-1] first mirrored line"));
        EXPECT_THAT(bodies(mirrored), Contains("[warn] [fileProvider] second mirrored line"));
        EXPECT_THAT(mirrored, Not(Contains(HasSubstr("before the mirror"))));
    }
}

// Names, ids and answers from outside go into lines as they came: whatever they hold, each line stays one
// line, in the file and in the exporter's mirror alike, through every way of writing a line.
TEST_F(QuarnLogTest, TextsFromOutsideCannotEndALineOrForgeAnother) {
    // Control characters and bytes that do not form valid UTF-8 are written as visible escapes,
    // while valid characters and existing backslashes pass unchanged. The overlong form e0 80 8a
    // matters because a lenient decoder would turn it into a newline. The NUL case gives its
    // length of 3, since a plain literal would end at the NUL.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"forged line after a newline", "Evil\n2026-12-18 04:41:54.123 +0000 [error] [mainApp] FORGED LINE",
         "Evil\\n2026-12-18 04:41:54.123 +0000 [error] [mainApp] FORGED LINE"},
        {"carriage return", "name\r[error] [mainApp] over it", "name\\r[error] [mainApp] over it"},
        {"CRLF and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
        {"terminal escapes", "\x1b[2J\x1b[31mred\x1b]0;title\x07", "\\x1b[2J\\x1b[31mred\\x1b]0;title\\x07"},
        {"DEL",
         "a\x7f"
         "b",
         "a\\x7fb"},
        {"NUL inside the text", std::string("a\0b", 3), "a\\x00b"},
        {"bytes that are not UTF-8", "bad \xff\xfe end", "bad \\xff\\xfe end"},
        {"stray continuation byte", "x\x80y", "x\\x80y"},
        {"overlong forms", "\xc0\xaf \xe0\x80\x8a", "\\xc0\\xaf \\xe0\\x80\\x8a"},
        {"multi-byte character cut short", "caf\xc3", "caf\\xc3"},
        {"multi-byte character broken inside",
         "\xe2\x82"
         "x",
         "\\xe2\\x82x"},
        {"surrogate and beyond U+10FFFF", "\xed\xa0\x80|\xf4\x90\x80\x80",
         "\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80"},
        {"valid UTF-8 and backslashes kept", "B\u00fcro \u2192 \u6771\u4eac \U0001F600 C:\\dir\\n",
         "B\u00fcro \u2192 \u6771\u4eac \U0001F600 C:\\dir\\n"},
    };
    // Every way a line is written, and what comes before the text in it.
    const struct {
        const char* name;
        // Everything between the timestamp and the text, so the expected line is this prefix
        // followed by the escaped text.
        std::string prefix;
        std::function<void(const std::string&)> write;
    } writers[] = {
        {"log", "[trace] [mainApp] ",
         [](const std::string& t) { QuarnLog::log(Level::trace, LogTag::mainApp, t); }},
        {"debug", "[debug] [mainApp] ", [](const std::string& t) { QuarnLog::debug(LogTag::mainApp, t); }},
        {"info", "[info] [mainApp] ", [](const std::string& t) { QuarnLog::info(LogTag::mainApp, t); }},
        {"warn", "[warn] [fileProvider] ",
         [](const std::string& t) { QuarnLog::warn(LogTag::fileProvider, t); }},
        {"error", "[error] [mainApp] ", [](const std::string& t) { QuarnLog::error(LogTag::mainApp, t); }},
        {"console logger", "[warn] [mainApp] [console-1] ",
         [](const std::string& t) { QuarnLog::ConsoleLogger("console-1").warn(LogTag::mainApp, t); }},
        {"diagnostic", "[error] [mainApp] ",
         [](const std::string& t) { runtime::diagnostic(runtime::DiagnosticLevel::error, t); }},
    };

    // Trace is the lowest level, needed so that the line written by the first writer is not
    // dropped.
    QuarnLog::initialize(QuarnProcessType::mainApp, Level::trace, false);
    QuarnLog::mirrorLogsForOVXExporter();
    const auto mirror =
        folders().groupDir(platform::Settings{}.identityAppGroup) / "Logs" / "orvex-quarn.log";
    // Lines already in the main file are counted and skipped later. The mirror is compared whole,
    // so nothing else may be logged between switching it on and the loop.
    const auto before = logged(appLog()).size();
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        for (const auto& writer : writers) {
            writer.write(c.text);
            // Collected in the order of writing, all writers for one case and then the next case.
            // The check at the end depends on this order to find the case again.
            expected.push_back(writer.prefix + c.expected);
        }
    }
    // A console id from outside, cut to its first twenty characters before it is escaped.
    QuarnLog::info(LogTag::mainApp, "text", "con\nsole\x1b[1m\xff");
    expected.push_back("[info] [mainApp] [con\\nsole\\x1b[1m\\xff] text");

    const auto lines = logged(appLog());
    ASSERT_GE(lines.size(), before);
    const std::vector<std::string> written(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    EXPECT_THAT(written, ElementsAreArray(expected));
    EXPECT_THAT(bodies(readLines(mirror)), ElementsAreArray(expected));
    // Names the case and the writer behind a mismatch, which the array matcher gives only as an
    // index. With seven writers, index 9 is case 1 through writer 2, "info". The bound leaves out
    // the console id line, which belongs to no case, and also holds if too few lines were written.
    for (std::size_t i = 0; i < std::min(written.size(), std::size(cases) * std::size(writers)); ++i) {
        if (written[i] != expected[i]) {
            ADD_FAILURE() << "case " << cases[i / std::size(writers)].name << " through "
                          << writers[i % std::size(writers)].name;
        }
    }
}

// Log files name consoles, domains and files: 0600 whatever the umask, also a file found wider, the mirror
// and the files a rotation makes.
TEST_F(QuarnLogTest, EveryLogFileIsReadableByItsUserAlone) {
    // On failure the zeroed struct gives mode 0, which fails the comparison with 0600 as well.
    const auto modeOf = [](const std::filesystem::path& file) {
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
        return info.st_mode & 07777;
    };
    // Under this mask an ordinary new file would get 0644, so a mode of 0600 must come from the
    // log itself. The old mask is kept, as it applies to the whole process.
    const mode_t previousUmask = ::umask(022);
    folders().ensureStateDir();
    // Stands for a provider log left by an earlier run. The chmod sets the wide mode explicitly,
    // whatever mode the stream created it with.
    std::ofstream(providerLog()) << "an older line\n";
    ASSERT_EQ(::chmod(providerLog().c_str(), 0644), 0);

    QuarnLog::initialize(QuarnProcessType::mainApp, Level::info, false);
    QuarnLog::mirrorLogsForOVXExporter();
    // Past the 5 MiB at which the file is rotated.
    const std::string longText(4096, 'r');
    // 1400 lines of 4096 characters are 5,734,400 bytes of text, above the 5,242,880 bytes of 5
    // MiB.
    for (int i = 0; i < 1400; ++i) {
        QuarnLog::info(LogTag::mainApp, longText);
    }
    // The log has to be closed before it can start as the other process type.
    QuarnLog::shutdown();
    QuarnLog::initialize(QuarnProcessType::fileProviderExtension, Level::info, false);
    QuarnLog::info(LogTag::fileProvider, "a line");
    QuarnLog::shutdown();
    ::umask(previousUmask);

    const auto mirror =
        folders().groupDir(platform::Settings{}.identityAppGroup) / "Logs" / "orvex-quarn.log";
    const auto rotated = folders().stateDir() / "orvex-quarn.1.log";
    // Without this check, a run that did not rotate would fail below with a misleading message
    // about modes.
    ASSERT_TRUE(std::filesystem::exists(rotated)) << "the log was rotated";
    for (const auto& file : {appLog(), rotated, mirror, providerLog()}) {
        EXPECT_EQ(modeOf(file), 0600u) << file;
    }
    // Tightening the mode must not replace or empty the file.
    EXPECT_THAT(readLines(providerLog()), Contains("an older line")) << "the file found wider is kept";
}

TEST_F(QuarnLogTest, MirrorThatCannotBeMadeIsAWarningAndLoggingGoesOn) {
    // Only the data folder is made unusable. The main log lives under the state folder, so it can
    // still record the warning.
    xdg_.set("XDG_DATA_HOME", blocker().string());
    QuarnLog::initialize(QuarnProcessType::mainApp, Level::info, false);
    EXPECT_NO_THROW(QuarnLog::mirrorLogsForOVXExporter());
    QuarnLog::info(LogTag::mainApp, "still logging");
    const auto lines = logged(appLog());
    // Only the start of the line is compared, because the rest is the reason for the failure.
    EXPECT_THAT(lines, Contains(StartsWith("[warn] [mainApp] Cannot mirror the log for the exporter: ")));
    EXPECT_THAT(lines, Contains("[info] [mainApp] still logging"));
}

TEST_F(QuarnLogTest, LinesBeforeInitializeAndAfterShutdownAreDroppedAndShutdownIsIdempotent) {
    QuarnLog::info(LogTag::mainApp, "too early");
    QuarnLog::flush();
    // Not even the highest level is enabled while the log is closed, so callers that ask first can
    // skip building the text.
    EXPECT_FALSE(QuarnLog::isEnabled(Level::error));

    QuarnLog::initialize(QuarnProcessType::mainApp, Level::info, false);
    QuarnLog::info(LogTag::mainApp, "while running");
    QuarnLog::shutdown();
    QuarnLog::shutdown();
    QuarnLog::error(LogTag::mainApp, "too late");
    // A console logger does not keep the log open; its lines are dropped like the others.
    QuarnLog::ConsoleLogger("console-1").error(LogTag::mainApp, "too late from a console");
    QuarnLog::flush();
    EXPECT_FALSE(QuarnLog::isEnabled(Level::error));

    const auto lines = logged(appLog());
    EXPECT_THAT(lines, Contains("[info] [mainApp] while running"));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("too early"))));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("too late"))));
}

TEST_F(QuarnLogTest, InitializeWhileInitialisedIsIgnored) {
    QuarnLog::initialize(QuarnProcessType::mainApp, Level::info, false);
    QuarnLog::initialize(QuarnProcessType::fileProviderExtension, Level::trace, true);
    // The second call asked for trace. Debug staying off shows that the first level is still in
    // force.
    EXPECT_FALSE(QuarnLog::isEnabled(Level::debug));
    QuarnLog::info(LogTag::mainApp, "after the second call");
    EXPECT_THAT(logged(appLog()), Contains("[info] [mainApp] after the second call"));
    // The ignored call must not even have created the other process type's file.
    EXPECT_FALSE(std::filesystem::exists(providerLog()));
}

TEST_F(QuarnLogTest, ShutdownFromTwoThreadsWhileAThirdLogsIsHarmless) {
    QuarnLog::initialize(QuarnProcessType::mainApp, Level::info, false);
    ::testing::internal::CaptureStderr();  // diagnostics go back to standard error after shutdown
    // Counts completed passes of the writer, which lets the main thread wait for real progress
    // without sleeping.
    std::atomic<int> rounds{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Lives across the shutdown, so one logger object is used both before and after the log
        // closes.
        const QuarnLog::ConsoleLogger console("console-race");
        while (!stop.load()) {
            QuarnLog::info(LogTag::mainApp, "race line");
            console.warn(LogTag::fileProvider, "race console line");
            runtime::diagnostic(runtime::DiagnosticLevel::error, "race diagnostic");
            QuarnLog::flush();
            rounds.fetch_add(1);
        }
    });
    const auto waitForRounds = [&](int count) {
        while (rounds.load() < count) {
            std::this_thread::yield();
        }
    };
    // Makes sure lines are in the log before it is closed, since the expectations at the end need
    // some.
    waitForRounds(20);

    // Three arrivals are needed, two closers and this thread, so both shutdown calls start as
    // close together as possible.
    std::latch start(3);
    const auto closer = [&] {
        start.arrive_and_wait();
        QuarnLog::shutdown();
    };
    std::thread first(closer);
    std::thread second(closer);
    start.arrive_and_wait();
    first.join();
    second.join();
    // If logging into the closed log blocked or crashed, these further rounds would not complete.
    waitForRounds(rounds.load() + 20);  // keeps logging into the closed log
    stop.store(true);
    // Joined before the capture ends, because the writer's diagnostics go to standard error once
    // the log is closed.
    writer.join();
    ::testing::internal::GetCapturedStderr();

    // Reads without another flush, as the shutdown has already written out what was accepted.
    const auto lines = readLines(appLog());
    EXPECT_THAT(bodies(lines), Contains("[info] [mainApp] race line"));
    EXPECT_THAT(bodies(lines), Contains("[error] [mainApp] race diagnostic"));
    EXPECT_THAT(bodies(lines), Not(Contains(StartsWith("unexpected: "))));  // no torn or interleaved line
}

// Diagnostics name no tag of their own, so the process type decides: the provider's are marked
// fileProvider. The braces and "%s" in the message show that it is not used as a format either.
TEST_F(QuarnLogTest, DiagnosticsReachTheLogWithTheProcessTagUntilShutdown) {
    const struct {
        QuarnProcessType process;
        const char* fileName;
        std::string tag;
    } cases[] = {
        {QuarnProcessType::mainApp, "orvex-quarn.log", "[mainApp]"},
        {QuarnProcessType::fileProviderExtension, "orvex-quarn-provider.log", "[fileProvider]"},
    };
    for (const auto& c : cases) {
        QuarnLog::initialize(c.process, Level::debug, false);
        runtime::diagnostic(runtime::DiagnosticLevel::warn, "disk {} nearly full %s");
        runtime::diagnostic(runtime::DiagnosticLevel::debug, "probe sent");
        const auto lines = logged(folders().stateDir() / c.fileName);
        EXPECT_THAT(lines, Contains("[warn] " + c.tag + " disk {} nearly full %s"));
        EXPECT_THAT(lines, Contains("[debug] " + c.tag + " probe sent"));
        // Returns diagnostics to standard error. It comes before the capture, so only the message
        // below is expected there.
        QuarnLog::shutdown();

        ::testing::internal::CaptureStderr();
        runtime::diagnostic(runtime::DiagnosticLevel::info, "after shutdown");
        EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("after shutdown"));
        EXPECT_THAT(bodies(readLines(folders().stateDir() / c.fileName)),
                    Not(Contains(HasSubstr("after shutdown"))));
    }
}

TEST_F(QuarnLogTest, SettingsWarningsBecomeWarnLines) {
    // The value has the wrong type and the JSON is cut short.
    writeSettings(R"({"identityAppGroup": 7, )");
    // The expected texts come from the settings loader itself, so the test does not depend on
    // their wording.
    const auto expected = platform::loadSettings(folders().settingsFile()).warnings;
    // An empty list would let the loop below pass without checking anything.
    ASSERT_THAT(expected, Not(IsEmpty()));
    QuarnLog::initialize(QuarnProcessType::mainApp, Level::info, false);
    const auto lines = logged(appLog());
    for (const auto& warning : expected) {
        EXPECT_THAT(lines, Contains("[warn] [mainApp] " + warning));
    }
}

TEST_F(QuarnLogTest, UnusableStateFolderFallsBackToStandardErrorWithoutThrowing) {
    // The path leads through a regular file, so the state folder cannot be created.
    xdg_.set("XDG_STATE_HOME", (blocker() / "state").string());
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(QuarnLog::initialize(QuarnProcessType::mainApp, Level::info, false));
    QuarnLog::info(LogTag::mainApp, "written to standard error");
    QuarnLog::flush();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The failure is reported on standard error in the usual line layout, followed by the reason.
    EXPECT_THAT(err, HasSubstr("[error] [mainApp] Cannot write the log file, logging to standard error: "));
    EXPECT_THAT(err, HasSubstr("[info] [mainApp] written to standard error"));
}

TEST_F(QuarnLogTest, ConsoleOutputWritesToStandardErrorAsWellAsTheFile) {
    ::testing::internal::CaptureStderr();
    // The last argument switches on the copy to standard error. The capture is already running at
    // this point, so the log writes into it from the start.
    QuarnLog::initialize(QuarnProcessType::mainApp, Level::info, true);
    QuarnLog::info(LogTag::mainApp, "on both");
    QuarnLog::flush();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Includes the end of the timestamp and the newline, so the console copy must be a complete
    // line in the file's layout.
    EXPECT_THAT(err, HasSubstr("+0000 [info] [mainApp] on both\n"));
    EXPECT_THAT(logged(appLog()), Contains("[info] [mainApp] on both"));
}

// Needs no fixture, because the registry works without initialize and writes no file. Entries stay
// for the life of the process, which is why the first lookup uses a domain that is not registered
// here.
TEST(QuarnLogConsoleRegistryTest, DomainsMapToTheirLatestConsole) {
    EXPECT_EQ(QuarnLog::consoleForDomain("domain-unknown"), std::nullopt);
    QuarnLog::registerConsole("console-1", "domain-a");
    QuarnLog::registerConsole("console-2", "domain-b");
    EXPECT_EQ(QuarnLog::consoleForDomain("domain-a"), "console-1");
    // Registering a domain again replaces its console and leaves domain-b untouched.
    QuarnLog::registerConsole("console-3", "domain-a");
    EXPECT_EQ(QuarnLog::consoleForDomain("domain-a"), "console-3");
    EXPECT_EQ(QuarnLog::consoleForDomain("domain-b"), "console-2");
    // Lookups need the full name; a common prefix of registered domains finds nothing.
    EXPECT_EQ(QuarnLog::consoleForDomain("domain"), std::nullopt);
}

}  // namespace
}  // namespace quarn::common
