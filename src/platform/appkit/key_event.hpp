#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn::platform {

// The modifier keys held down with a key, as the bits of the event's modifier flags.
enum class ModifierFlags : std::uint64_t {
    none = 0,
    shift = 0x20000,
    control = 0x40000,
    option = 0x80000,
    command = 0x100000,
};

constexpr ModifierFlags operator|(ModifierFlags a, ModifierFlags b) {
    return static_cast<ModifierFlags>(static_cast<std::uint64_t>(a) | static_cast<std::uint64_t>(b));
}

constexpr ModifierFlags operator&(ModifierFlags a, ModifierFlags b) {
    return static_cast<ModifierFlags>(static_cast<std::uint64_t>(a) & static_cast<std::uint64_t>(b));
}

// Whether every bit of `flag` is set in `flags`.
constexpr bool contains(ModifierFlags flags, ModifierFlags flag) {
    return (flags & flag) == flag;
}

// The event mask that selects key-down events when a local monitor is added.
inline constexpr std::uint64_t keyDownEventMask = 1024;

// A key pressed in one of the application's windows.
struct KeyEvent {
    ModifierFlags modifierFlags = ModifierFlags::none;
    // The key's characters as if no modifier were held ("q" for Command-Shift-Q).
    std::string charactersIgnoringModifiers;

    bool operator==(const KeyEvent&) const = default;
};

// Names a monitor for removal. A default-constructed token names none.
struct MonitorToken {
    std::uint64_t id = 0;

    explicit operator bool() const { return id != 0; }
    bool operator==(const MonitorToken&) const = default;
};

// The application's local key-down monitors, run in the order they were added before an event is
// dispatched. Each monitor gets the event as the previous one left it and returns it (possibly changed), or
// nothing to swallow it; a swallowed event reaches no later monitor. Monitors may add and remove monitors
// while an event runs through them: a removed monitor that has not run yet does not run, one added meanwhile
// does not see that event. Main thread only.
class KeyDownMonitors {
  public:
    using Monitor = std::function<std::optional<KeyEvent>(const KeyEvent&)>;

    KeyDownMonitors() = default;
    KeyDownMonitors(const KeyDownMonitors&) = delete;
    KeyDownMonitors& operator=(const KeyDownMonitors&) = delete;

    MonitorToken add(Monitor monitor);
    // Unknown or already removed tokens are ignored.
    void remove(MonitorToken token);

    // The event as the last monitor returned it, or nothing when a monitor swallowed it.
    std::optional<KeyEvent> dispatch(const KeyEvent& event);

  private:
    struct Entry {
        std::uint64_t id = 0;
        Monitor monitor;
        bool removed = false;
    };

    std::uint64_t lastId_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace quarn::platform
