#pragma once

#include <atomic>
#include <chrono>

namespace quarn::runtime {

using WallTime = std::chrono::system_clock::time_point;

// Calendar time ("now" as a date), injected wherever a date is read so that tests can move it, for example
// to simulate a skewed clock.
class WallClock {
  public:
    virtual ~WallClock() = default;
    virtual WallTime now() const = 0;
};

class SystemWallClock final : public WallClock {
  public:
    WallTime now() const override { return std::chrono::system_clock::now(); }

    // The process-wide real clock, for code that is handed no other.
    static WallClock& instance();
};

// A clock that shows what the test set; safe to read from any thread while the test changes it.
class ManualWallClock final : public WallClock {
  public:
    explicit ManualWallClock(WallTime start = WallTime{std::chrono::seconds(1'800'000'000)}) : now_(start) {}

    WallTime now() const override { return now_.load(); }
    void set(WallTime time) { now_.store(time); }
    void advance(std::chrono::system_clock::duration delta) { now_.store(now_.load() + delta); }

  private:
    std::atomic<WallTime> now_;
};

}  // namespace quarn::runtime
