/*
 * Passes each line to one replaceable sink, or to standard error while none is set. Setting and
 * writing meet in a single shared slot: a writer holds the shared lock just long enough to copy
 * the pointer, so the sink itself runs with no lock held.
 */
#include "runtime/diagnostics.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace quarn::runtime {
namespace {

std::string_view levelName(DiagnosticLevel level) {
    switch (level) {
        case DiagnosticLevel::debug:
            return "debug";
        case DiagnosticLevel::info:
            return "info";
        case DiagnosticLevel::warn:
            return "warn";
        case DiagnosticLevel::error:
            return "error";
    }
    return "?";
}

struct SinkSlot {
    std::shared_mutex mutex;
    std::shared_ptr<const DiagnosticSink> sink;
};

SinkSlot& slot() {
    static SinkSlot instance;
    return instance;
}

}  // namespace

void setDiagnosticSink(DiagnosticSink sink) {
    auto replacement = sink ? std::make_shared<const DiagnosticSink>(std::move(sink)) : nullptr;
    std::unique_lock lock(slot().mutex);
    slot().sink = std::move(replacement);
}

void diagnostic(DiagnosticLevel level, std::string_view text) {
    std::shared_ptr<const DiagnosticSink> sink;
    {
        // The copy keeps the sink alive through the call below even if it is replaced meanwhile,
        // so a replaced sink may still be running after setDiagnosticSink() returns.
        std::shared_lock lock(slot().mutex);
        sink = slot().sink;
    }
    if (sink) {
        (*sink)(level, text);
        return;
    }
    const auto name = levelName(level);
    // A string_view need not end in a null, so the precision carries each length.
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(text.size()), text.data());
}

}  // namespace quarn::runtime
