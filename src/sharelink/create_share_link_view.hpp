#pragma once

#include <functional>

#include "common/service/quarn_share_link.hpp"
#include "platform/ui/view_state.hpp"
#include "runtime/wall_clock.hpp"
#include "sharelink/share_link_form_sections.hpp"

namespace quarn {

// The create form's local state.
struct CreateShareLinkState {
    bool enableExpiry = false;
    runtime::WallTime expiryDate;      // the expiry chosen in the calendar
    runtime::WallTime earliestExpiry;  // the first day the calendar offers
    ShareLinkFormFields fields;
};

// The form for a file without a public link: an optional expiry day, visit limit and password, and "Create
// and Copy Link", which hands them to `onCreate` as one parameter value; Cancel calls `onCancel`. A value
// view: its parent builds it anew at every rebuild, and its state belongs to its place in the tree (a form
// that leaves the tree and comes back starts from its initial values).
//
// Dates: "now" is the environment's wall clock and days are those of the environment's calendar. The
// initial expiry is now plus 7 calendar days at the same local time of day (now itself when the calendar
// gives no date); the first day offered is the start of the day after now (startOfNextDay). Before every
// creation, and at every activation of the application while the form is shown, clampedExpiryDate() moves
// the first day offered to the day after the current one, and a chosen expiry before it up to it, whether
// or not the expiry switch is on: a form left open over midnight never sends a day that has begun.
//
// The form sends: the clamped expiry as UTC text while its switch is on, else none; the stepper's value
// while its switch is on, else 0; the password exactly as typed while its switch is on, else none; no
// recipients. "Create and Copy Link" is disabled exactly while the password switch is on and the field is
// empty (a space is text). Main thread only; the actions are called synchronously from the buttons.
class CreateShareLinkView : public platform::ui::StatefulView<CreateShareLinkState> {
  public:
    using CreateAction = std::function<void(const common::QuarnShareLinkParams&)>;

    CreateShareLinkView(CreateAction onCreate, std::function<void()> onCancel);

    platform::ui::ViewNode body() override;

    // The expiry that a press now sends; moves the first day offered, and an earlier chosen expiry, forward
    // to the start of the day after the current one.
    runtime::WallTime clampedExpiryDate() const;
    // Builds the parameters and calls `onCreate` once.
    void createLink() const;

  protected:
    CreateShareLinkState initialState(const platform::ui::ViewEnvironment& environment) const override;

  private:
    static runtime::WallTime clamp(const platform::ui::StateHandle<CreateShareLinkState>& state,
                                   const platform::ui::ViewEnvironment& environment);
    static void create(const platform::ui::StateHandle<CreateShareLinkState>& state,
                       const platform::ui::ViewEnvironment& environment, const CreateAction& onCreate);

    platform::ui::ViewNode expirySection() const;

    CreateAction onCreate_;
    std::function<void()> onCancel_;
};

}  // namespace quarn
