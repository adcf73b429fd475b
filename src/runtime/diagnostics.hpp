#pragma once

#include <functional>
#include <string_view>

namespace quarn::runtime {

// Lines from the layers below the application's log (runtime, platform stand-ins). The application's log
// installs itself as the sink once it is initialised; until then, and after it has shut down, lines go to
// standard error.
enum class DiagnosticLevel { debug, info, warn, error };

using DiagnosticSink = std::function<void(DiagnosticLevel, std::string_view)>;

// Replaces the sink; an empty function restores the standard-error sink. Safe from any thread.
void setDiagnosticSink(DiagnosticSink sink);

// Writes one line through the current sink. The text is written as it stands, never used as a format.
void diagnostic(DiagnosticLevel level, std::string_view text);

}  // namespace quarn::runtime
