#pragma once

namespace quarn::platform {

// Something whose descriptor becomes readable when the system's real-time clock has been set.
class ClockChangeSource {
  public:
    enum class Reading {
        clockChanged,  // the clock was set since the last reading
        nothing,       // a spurious wake-up: nothing to report
        failed,        // the source is broken: nothing more will come from it
    };

    virtual ~ClockChangeSource() = default;

    // The descriptor to wait on for readability; the source keeps owning it.
    virtual int descriptor() const = 0;
    // Reads what made the descriptor readable and re-arms the source for the next change.
    virtual Reading consume() = 0;
};

}  // namespace quarn::platform
