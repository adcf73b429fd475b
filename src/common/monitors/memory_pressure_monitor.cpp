/*
 * Samples one figure from the kernel's pressure file on a main loop timer and logs only when it
 * crosses the threshold. Starting probes the file, takes a sample and then arms the repeating
 * timer. Each sample reads the whole file, picks the figure out of its text and compares it with
 * the remembered state. Two flags carry over between samples: whether pressure was high, and
 * whether a read failure has already been logged.
 */
#include "common/monitors/memory_pressure_monitor.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "platform/foundation/environment.hpp"

namespace quarn::common {
namespace {

std::optional<std::string> readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

std::optional<double> parseNumber(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text, so "1.5x" and an empty text are refused. The negated
    // comparison also refuses NaN, which a plain test for value < 0 would let through.
    if (error != std::errc() || end != text.data() + text.size() || !(value >= 0.0)) {
        return std::nullopt;
    }
    return value;
}

// The value of `key=` among the space-separated fields of one line.
std::optional<std::string_view> field(std::string_view line, std::string_view key) {
    while (!line.empty()) {
        const auto space = line.find(' ');
        const auto word = line.substr(0, space);
        // The size test keeps the index in range, and the "=" right after the key stops "avg10"
        // from matching a field such as "avg100=2".
        if (word.size() > key.size() && word.starts_with(key) && word[key.size()] == '=') {
            return word.substr(key.size() + 1);
        }
        if (space == std::string_view::npos) {
            break;
        }
        line.remove_prefix(space + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> parseMemoryPressureSomeAvg10(std::string_view text) {
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const auto line = text.substr(0, newline);
        if (line.starts_with("some ")) {
            const auto value = field(line.substr(5), "avg10");
            // The first "some" line decides: when its figure is absent or malformed, later lines
            // are not tried.
            return value ? parseNumber(*value) : std::nullopt;
        }
        if (newline == std::string_view::npos) {
            break;
        }
        text.remove_prefix(newline + 1);
    }
    return std::nullopt;
}

MemoryPressureMonitor& MemoryPressureMonitor::shared() {
    // Never destroyed: a destructor run at exit would stop a timer whose service may already be gone.
    static MemoryPressureMonitor* const monitor =
        std::make_unique<MemoryPressureMonitor>(Options{}).release();
    return *monitor;
}

MemoryPressureMonitor::MemoryPressureMonitor(Options options) : options_(std::move(options)) {}

MemoryPressureMonitor::~MemoryPressureMonitor() {
    stop();
}

void MemoryPressureMonitor::start(const platform::Environment& environment) {
    if (started_) {
        return;
    }
    // Set before the file is probed, so a failed probe is logged once and not repeated until
    // stop() clears the flag.
    started_ = true;
    if (!readFile(options_.file)) {
        QuarnLog::info(LogTag::mainApp, LogText::join("Memory pressure information unavailable (",
                                                      options_.file, "): not monitoring"));
        return;
    }
    sample();
    // The callback holds a bare this pointer, so the timer must not outlive the monitor; the
    // destructor calls stop() for that reason.
    timer_ = runtime::Timer::onMainLoop(environment.mainLoop, options_.interval, true,
                                        runtime::RunLoopModes::common, [this] { sample(); });
}

void MemoryPressureMonitor::stop() {
    // The high and failure flags are kept, so a restart while pressure is still high doesn't log
    // the same warning again.
    started_ = false;
    if (timer_) {
        timer_.invalidate();
        timer_ = runtime::Timer();
    }
}

bool MemoryPressureMonitor::sample() {
    const auto text = readFile(options_.file);
    const auto avg10 = text ? parseMemoryPressureSomeAvg10(*text) : std::nullopt;
    if (!avg10) {
        // One warning per run of failures; the next good sample rearms it. A failed sample leaves
        // the high flag as it was.
        if (!readFailureLogged_) {
            readFailureLogged_ = true;
            QuarnLog::warn(LogTag::mainApp,
                           LogText::join("Memory pressure information unreadable (", options_.file, ")"));
        }
        return false;
    }
    readFailureLogged_ = false;
    // With a threshold of 10, the samples 9.9, 10.0, 12.0 and 3.0 log a warning at 10.0 and the
    // return to normal at 3.0, nothing at the others.
    const bool high = *avg10 >= options_.highThreshold;
    if (high && !high_) {
        QuarnLog::warn(LogTag::mainApp, LogText::join("Memory pressure high: some avg10=", *avg10,
                                                      " (threshold ", options_.highThreshold, ")"));
    } else if (!high && high_) {
        QuarnLog::info(LogTag::mainApp, LogText::join("Memory pressure back to normal: some avg10=", *avg10));
    }
    high_ = high;
    return true;
}

}  // namespace quarn::common
