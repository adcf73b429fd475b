#include "common/log/quarn_log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

#include "common/log/log_text.hpp"
#include "platform/foundation/folders.hpp"
#include "platform/foundation/private_file.hpp"
#include "platform/foundation/settings.hpp"
#include "runtime/diagnostics.hpp"

namespace quarn::common {
namespace {

using Level = QuarnLog::Level;

constexpr std::size_t maxLogFileBytes = 5 * 1024 * 1024;
constexpr std::size_t keptLogFiles = 3;
constexpr mode_t logFileMode = 0600;
// spdlog writes the time in UTC; the message part is built by lineText().
constexpr const char* linePattern = "%Y-%m-%d %H:%M:%S.%e +0000 %v";
constexpr const char* loggerName = "orvex-quarn";

std::string_view levelName(Level level) {
    switch (level) {
        case Level::trace:
            return "trace";
        case Level::debug:
            return "debug";
        case Level::info:
            return "info";
        case Level::warn:
            return "warn";
        case Level::error:
            return "error";
    }
    return "?";
}

spdlog::level::level_enum spdlogLevel(Level level) {
    switch (level) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
    }
    return spdlog::level::err;
}

std::string_view tagName(LogTag tag) {
    switch (tag) {
        case LogTag::mainApp:
            return "mainApp";
        case LogTag::fileProvider:
            return "fileProvider";
    }
    return "?";
}

Level fromDiagnostic(runtime::DiagnosticLevel level) {
    switch (level) {
        case runtime::DiagnosticLevel::debug:
            return Level::debug;
        case runtime::DiagnosticLevel::info:
            return Level::info;
        case runtime::DiagnosticLevel::warn:
            return Level::warn;
        case runtime::DiagnosticLevel::error:
            return Level::error;
    }
    return Level::error;
}

std::string_view logFileName(QuarnProcessType process) {
    return process == QuarnProcessType::mainApp ? "orvex-quarn.log" : "orvex-quarn-provider.log";
}

// "[info] [mainApp] [console-abc] text": everything after the timestamp. The console id and the text may
// come from outside (names, ids, answers of peers): they are written as one line (LogText::oneLine), so no
// argument can end the line and start a forged one.
std::string lineText(Level level, LogTag tag, std::string_view message, std::string_view consoleId) {
    const std::string console = consoleId.empty() ? std::string() : LogText::consoleId(consoleId);
    const std::string_view levelText = levelName(level);
    const std::string_view tagText = tagName(tag);
    std::string text;
    text.reserve(levelText.size() + tagText.size() + console.size() + message.size() + 10);
    text.append("[").append(levelText).append("] [").append(tagText).append("] ");
    if (!console.empty()) {
        text.append("[");
        LogText::appendOneLine(text, console);
        text.append("] ");
    }
    LogText::appendOneLine(text, message);
    return text;
}

std::unique_ptr<spdlog::formatter> lineFormatter() {
    return std::make_unique<spdlog::pattern_formatter>(linePattern, spdlog::pattern_time_type::utc);
}

spdlog::sink_ptr withLineFormat(spdlog::sink_ptr sink) {
    sink->set_formatter(lineFormatter());
    return sink;
}

// Log files name consoles, domains and files: only their user reads them. spdlog opens them with the
// umask's mode, at first and after each rotation; each is made 0600 before it is opened, and narrowed (an
// older file may be wider) once it is.
spdlog::sink_ptr openFileSink(const std::filesystem::path& file) {
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& name) {
        platform::setPrivateFileMode(name, logFileMode, /*create=*/true);
    };
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
        ::fchmod(::fileno(stream), logFileMode);
    };
    return withLineFormat(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        file.string(), maxLogFileBytes, keptLogFiles, /*rotate_on_open=*/false, handlers));
}

// The logger in use, if any. Logging threads share the lock; installing, removing and changing sinks take
// it alone, so a line is either written completely or dropped while the log shuts down.
class LogCore {
  public:
    static LogCore& instance() {
        static LogCore core;
        return core;
    }

    bool isEnabled(Level level) const {
        return static_cast<int>(level) >= threshold_.load(std::memory_order_relaxed);
    }

    bool active() const {
        std::shared_lock lock(mutex_);
        return logger_ != nullptr;
    }

    void install(std::shared_ptr<spdlog::logger> logger, Level level) {
        std::unique_lock lock(mutex_);
        logger_ = std::move(logger);
        threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
    }

    std::shared_ptr<spdlog::logger> remove() {
        std::unique_lock lock(mutex_);
        threshold_.store(disabled, std::memory_order_relaxed);
        return std::move(logger_);
    }

    void addSink(spdlog::sink_ptr sink) {
        std::unique_lock lock(mutex_);
        if (logger_) {
            logger_->sinks().push_back(std::move(sink));
        }
    }

    void write(Level level, std::string_view text) const {
        std::shared_lock lock(mutex_);
        if (logger_) {
            // The plain-text overload: the line is never read as a format.
            logger_->log(spdlog::source_loc{}, spdlogLevel(level),
                         spdlog::string_view_t(text.data(), text.size()));
        }
    }

    void flush() const {
        std::shared_lock lock(mutex_);
        if (logger_) {
            logger_->flush();
        }
    }

  private:
    static constexpr int disabled = static_cast<int>(Level::error) + 1;

    mutable std::shared_mutex mutex_;
    std::shared_ptr<spdlog::logger> logger_;
    std::atomic<int> threshold_{disabled};
};

// What initialize() learnt that later calls need. Guarded by its mutex, which also keeps initialize(),
// mirrorLogsForOVXExporter() and shutdown() from overlapping.
struct Session {
    static Session& instance() {
        static Session session;
        return session;
    }

    std::mutex mutex;
    QuarnProcessType process = QuarnProcessType::mainApp;
    std::optional<platform::Folders> folders;
    platform::Settings settings;
    bool mirrored = false;
};

class ConsoleRegistry {
  public:
    static ConsoleRegistry& instance() {
        static ConsoleRegistry registry;
        return registry;
    }

    void add(std::string_view consoleId, std::string_view domainId) {
        std::lock_guard lock(mutex_);
        consoles_.insert_or_assign(std::string(domainId), std::string(consoleId));
    }

    std::optional<std::string> find(std::string_view domainId) const {
        std::lock_guard lock(mutex_);
        const auto found = consoles_.find(domainId);
        return found == consoles_.end() ? std::nullopt : std::optional<std::string>(found->second);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> consoles_;
};

struct PendingLine {
    Level level;
    std::string text;
};

}  // namespace

void QuarnLog::initialize(QuarnProcessType process, Level level, bool consoleOutput) {
    Session& session = Session::instance();
    std::lock_guard lifecycle(session.mutex);
    if (LogCore::instance().active()) {
        return;
    }

    // Lines met before the logger exists; written once it does.
    std::vector<PendingLine> pending;
    std::vector<spdlog::sink_ptr> sinks;
    std::optional<platform::Folders> folders;
    try {
        folders = platform::Folders::fromEnvironment();
        sinks.push_back(openFileSink(folders->ensureStateDir() / logFileName(process)));
    } catch (const std::exception& failure) {
        pending.push_back(
            {Level::error,
             LogText::join("Cannot write the log file, logging to standard error: ", failure.what())});
    }
    if (consoleOutput || sinks.empty()) {
        sinks.push_back(withLineFormat(std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    }

    platform::Settings settings;
    if (folders) {
        auto loaded = platform::loadSettings(folders->settingsFile());
        settings = std::move(loaded.settings);
        for (auto& warning : loaded.warnings) {
            pending.push_back({Level::warn, std::move(warning)});
        }
    }

    // Made directly and never registered with spdlog, so that a later initialize() cannot clash by name.
    auto logger = std::make_shared<spdlog::logger>(loggerName, sinks.begin(), sinks.end());
    logger->set_level(spdlogLevel(level));
    // Every line reaches the file at once: a crash or a kill must not take the last lines with it.
    logger->flush_on(spdlog::level::trace);

    session.process = process;
    session.folders = std::move(folders);
    session.settings = std::move(settings);
    session.mirrored = false;
    LogCore::instance().install(std::move(logger), level);

    const LogTag tag = tagFor(process);
    runtime::setDiagnosticSink([tag](runtime::DiagnosticLevel diagnosticLevel, std::string_view text) {
        QuarnLog::log(fromDiagnostic(diagnosticLevel), tag, text);
    });
    for (const auto& line : pending) {
        log(line.level, tag, line.text);
    }
}

void QuarnLog::mirrorLogsForOVXExporter() {
    Session& session = Session::instance();
    std::lock_guard lifecycle(session.mutex);
    if (session.mirrored || !LogCore::instance().active()) {
        return;
    }
    try {
        if (!session.folders) {
            throw std::runtime_error("the folders of this user are not known");
        }
        const auto logs = session.folders->ensureGroupDir(session.settings.identityAppGroup) / "Logs";
        platform::Folders::ensurePrivateDirectory(logs);
        LogCore::instance().addSink(openFileSink(logs / logFileName(session.process)));
        session.mirrored = true;
    } catch (const std::exception& failure) {
        warn(tagFor(session.process),
             LogText::join("Cannot mirror the log for the exporter: ", failure.what()));
    }
}

void QuarnLog::shutdown() {
    Session& session = Session::instance();
    std::lock_guard lifecycle(session.mutex);
    if (!LogCore::instance().active()) {
        return;
    }
    // Lines from the layers below go back to standard error rather than being lost.
    runtime::setDiagnosticSink({});
    if (const auto logger = LogCore::instance().remove()) {
        logger->flush();
    }
    session.folders.reset();
    session.settings = {};
    session.mirrored = false;
}

bool QuarnLog::isEnabled(Level level) {
    return LogCore::instance().isEnabled(level);
}

void QuarnLog::log(Level level, LogTag tag, std::string_view message, std::string_view consoleId) {
    if (!isEnabled(level)) {
        return;
    }
    LogCore::instance().write(level, lineText(level, tag, message, consoleId));
}

void QuarnLog::debug(LogTag tag, std::string_view message, std::string_view consoleId) {
    log(Level::debug, tag, message, consoleId);
}

void QuarnLog::info(LogTag tag, std::string_view message, std::string_view consoleId) {
    log(Level::info, tag, message, consoleId);
}

void QuarnLog::warn(LogTag tag, std::string_view message, std::string_view consoleId) {
    log(Level::warn, tag, message, consoleId);
}

void QuarnLog::error(LogTag tag, std::string_view message, std::string_view consoleId) {
    log(Level::error, tag, message, consoleId);
}

void QuarnLog::flush() {
    LogCore::instance().flush();
}

void QuarnLog::registerConsole(std::string_view consoleId, std::string_view domainId) {
    ConsoleRegistry::instance().add(consoleId, domainId);
}

std::optional<std::string> QuarnLog::consoleForDomain(std::string_view domainId) {
    return ConsoleRegistry::instance().find(domainId);
}

LogTag tagFor(QuarnProcessType process) {
    return process == QuarnProcessType::mainApp ? LogTag::mainApp : LogTag::fileProvider;
}

}  // namespace quarn::common
