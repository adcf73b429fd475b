#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/foundation/calendar.hpp"
#include "platform/ui/view.hpp"
#include "runtime/wall_clock.hpp"

namespace quarn::platform {
class Window;
}

namespace quarn::platform::ui {

// What a host hands every view of its tree. The host owns it and keeps it current: a view that reads it
// later (from an action) sees the host's values at that moment.
struct ViewEnvironment {
    // The window that shows the tree; empty while the host is in no window.
    std::weak_ptr<Window> hostingWindow;
    // "Now" as a date, and the calendar that turns it into days and times of day.
    const runtime::WallClock* wallClock = &runtime::SystemWallClock::instance();
    const Calendar* calendar = &Calendar::current();
};

// The storage of one view's local state at one place of one tree. The host keeps it while a view of the
// same type stays at that place, and drops it (detaches it) when the view leaves: a view that comes back
// starts afresh.
class ViewStateSlot {
  public:
    virtual ~ViewStateSlot() = default;
    ViewStateSlot(const ViewStateSlot&) = delete;
    ViewStateSlot& operator=(const ViewStateSlot&) = delete;

    bool isAttached() const { return !rebuild_.expired(); }

    // Called by the host.
    void attach(std::weak_ptr<const std::function<void()>> rebuild) { rebuild_ = std::move(rebuild); }
    void detach() { rebuild_.reset(); }

  protected:
    ViewStateSlot() = default;

    // Builds the host's tree again; nothing once the slot is detached or the host is gone.
    void didChange() const {
        if (const auto rebuild = rebuild_.lock()) {
            (*rebuild)();
        }
    }

  private:
    std::weak_ptr<const std::function<void()>> rebuild_;
};

template <class State>
class TypedViewStateSlot final : public ViewStateSlot {
  public:
    explicit TypedViewStateSlot(State initial) : value_(std::move(initial)) {}

    const State& value() const { return value_; }

    // Applies `change` and builds the tree again. Does nothing (and answers false) once the view has left
    // its tree or its host is gone: a late write from a task outlives nothing.
    bool update(const std::function<void(State&)>& change) {
        if (!isAttached()) {
            return false;
        }
        change(value_);
        didChange();
        return true;
    }

  private:
    State value_;
};

// A weak reference to a view's local state, for actions and tasks: it never keeps the state, its view or
// its host alive.
template <class State>
class StateHandle {
  public:
    StateHandle() = default;
    explicit StateHandle(std::weak_ptr<TypedViewStateSlot<State>> slot) : slot_(std::move(slot)) {}

    // The state as it stands; nothing once the view has left its tree.
    std::optional<State> get() const {
        const auto slot = slot_.lock();
        if (!slot || !slot->isAttached()) {
            return std::nullopt;
        }
        return slot->value();
    }

    // See TypedViewStateSlot::update().
    bool update(const std::function<void(State&)>& change) const {
        const auto slot = slot_.lock();
        return slot && slot->update(change);
    }

  private:
    std::weak_ptr<TypedViewStateSlot<State>> slot_;
};

// What the host asks of a view that has local state (see StatefulView).
class StatefulViewBase {
  public:
    virtual ~StatefulViewBase() = default;

    // A slot holding the view's initial state, for a view that enters its tree.
    virtual std::shared_ptr<ViewStateSlot> makeStateSlot(const ViewEnvironment& environment) const = 0;
    // Gives the view its slot and the host's environment before its body is built. A slot made by another
    // type of view is never passed.
    virtual void bindState(std::shared_ptr<ViewStateSlot> slot,
                           std::shared_ptr<const ViewEnvironment> environment) = 0;

  protected:
    StatefulViewBase() = default;
    StatefulViewBase(const StatefulViewBase&) = default;
    StatefulViewBase& operator=(const StatefulViewBase&) = default;
};

// A view with local state that survives the rebuilds of its tree. The state belongs to the view's place in
// the tree and the view's type: the host makes it with initialState() when the view first appears at that
// place, keeps it while a view of that type is built there again, and drops it when the place holds
// something else or nothing. Views are values: a parent builds a new one at every rebuild, with the
// parameters of the moment, and the host binds it to the state of its place.
//
// body() reads state(); actions and tasks change it through stateHandle(), which refers to it weakly.
// Main thread only.
template <class State>
class StatefulView : public View, public StatefulViewBase {
  public:
    std::shared_ptr<ViewStateSlot> makeStateSlot(const ViewEnvironment& environment) const final {
        return std::make_shared<TypedViewStateSlot<State>>(initialState(environment));
    }

    void bindState(std::shared_ptr<ViewStateSlot> slot,
                   std::shared_ptr<const ViewEnvironment> environment) final {
        slot_ = std::static_pointer_cast<TypedViewStateSlot<State>>(std::move(slot));
        environment_ = std::move(environment);
    }

  protected:
    StatefulView() = default;

    virtual State initialState(const ViewEnvironment& environment) const = 0;

    // The state of the view's place. Throws std::logic_error before the host has bound the view.
    const State& state() const {
        if (!slot_) {
            throw std::logic_error("a view's state is read before its host bound it");
        }
        return slot_->value();
    }
    StateHandle<State> stateHandle() const { return StateHandle<State>(slot_); }
    // The host's environment; the defaults before the host has bound the view.
    const ViewEnvironment& environment() const {
        static const ViewEnvironment defaults;
        return environment_ ? *environment_ : defaults;
    }
    std::shared_ptr<const ViewEnvironment> sharedEnvironment() const { return environment_; }

  private:
    std::shared_ptr<TypedViewStateSlot<State>> slot_;
    std::shared_ptr<const ViewEnvironment> environment_;
};

}  // namespace quarn::platform::ui
