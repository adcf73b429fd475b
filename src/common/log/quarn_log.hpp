#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::common {

// Which part of the system a line comes from.
enum class LogTag { mainApp, fileProvider };

// The program that owns the log: it names the log file and tags the lines of the layers below.
enum class QuarnProcessType { mainApp, fileProviderExtension };

// The tag of a process's own lines.
LogTag tagFor(QuarnProcessType process);

// The application's log: one per process, written to a rotating file in the state folder
// (orvex-quarn.log for the application, orvex-quarn-provider.log for the extension), optionally to standard
// error, and optionally mirrored into the identity app's group folder for its log exporter. Every log file
// is 0600 (an existing wider one is narrowed when opened).
//
// Line layout (timestamps in UTC, console id cut to its first 20 characters and left out when empty):
//   2026-12-17 04:41:54.123 +0000 [info] [mainApp] [console-abc] text
//
// Every member is safe from any thread. Messages are written as given, never read as a format. Lines logged
// before initialize() or after shutdown() are dropped.
class QuarnLog {
  public:
    // In order of severity; lines below the level given to initialize() are dropped.
    enum class Level { trace, debug, info, warn, error };

    QuarnLog() = delete;

    // Creates the state folder and opens the log file there, plus a standard-error sink when consoleOutput
    // is true; then logs each warning from loading the settings, and routes runtime::diagnostic() lines into
    // this log. When the folder or the file cannot be made, logs to standard error instead (with an error
    // line saying why). Never throws. A call while the log is already initialised is ignored; call
    // shutdown() first to start again with other arguments.
    static void initialize(QuarnProcessType process, Level level, bool consoleOutput);

    // Also writes every following line to Logs/<log file name> in the identity app's group folder, where its
    // log exporter collects it. A failure is logged as a warning and leaves the log as it was. Does nothing
    // when the log is not initialised or already mirrored.
    static void mirrorLogsForOVXExporter();

    // Flushes and closes every sink and hands runtime diagnostics back to their default sink. Idempotent.
    static void shutdown();

    static bool isEnabled(Level level);
    // An empty consoleId means the line belongs to no console.
    static void log(Level level, LogTag tag, std::string_view message, std::string_view consoleId = {});
    static void debug(LogTag tag, std::string_view message, std::string_view consoleId = {});
    static void info(LogTag tag, std::string_view message, std::string_view consoleId = {});
    static void warn(LogTag tag, std::string_view message, std::string_view consoleId = {});
    static void error(LogTag tag, std::string_view message, std::string_view consoleId = {});
    static void flush();

    // Which console serves a File Provider domain, so that lines about a domain can name its console.
    // Registering a domain again replaces its console. Independent of initialize() and shutdown().
    static void registerConsole(std::string_view consoleId, std::string_view domainId);
    static std::optional<std::string> consoleForDomain(std::string_view domainId);

    // Logs every line with one console's id.
    class ConsoleLogger {
      public:
        explicit ConsoleLogger(std::string consoleId) : consoleId_(std::move(consoleId)) {}

        const std::string& consoleId() const { return consoleId_; }

        void debug(LogTag tag, std::string_view message) const {
            log(Level::debug, tag, message, consoleId_);
        }
        void info(LogTag tag, std::string_view message) const { log(Level::info, tag, message, consoleId_); }
        void warn(LogTag tag, std::string_view message) const { log(Level::warn, tag, message, consoleId_); }
        void error(LogTag tag, std::string_view message) const {
            log(Level::error, tag, message, consoleId_);
        }

      private:
        std::string consoleId_;
    };
};

}  // namespace quarn::common
