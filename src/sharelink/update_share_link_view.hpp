#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/service/quarn_share_link.hpp"
#include "platform/ui/view_state.hpp"
#include "sharelink/share_link_form_sections.hpp"

namespace quarn {

// The update form's local state.
struct UpdateShareLinkState {
    ShareLinkFormFields fields;
    bool showDeleteConfirm = false;
};

// The form for editing a file's existing public link: the expiry shown locked (it cannot change), the visit
// limit and the password, a delete button with its confirmation card, Cancel and "Update Link". A value
// view whose state belongs to its place in the tree (see CreateShareLinkView).
//
// Initial state: the visit-limit switch on when the link has a limit (> 0), the stepper at that limit
// (kept as it is, above 9999 too) or at 10; the password switch on when the link has a password, the field
// empty; the card hidden.
//
// "Update Link" hands `onUpdate` one value: never an expiry (the link keeps its own); the stepper's value
// while its switch is on, else 0 (no limit); the password as typed when its switch is on and the field is
// not empty, none (kept) when the switch is on and the field empty, the empty text (removed) when the switch
// is off and the link had a password, none otherwise. It is disabled exactly while a password is required,
// none is typed and the link had none. The card's Cancel hides the card; its Delete hides it and then calls
// `onDelete` once; the action row's Cancel calls `onCancel` only. Main thread only.
class UpdateShareLinkView : public platform::ui::StatefulView<UpdateShareLinkState> {
  public:
    using UpdateAction = std::function<void(const common::QuarnShareLinkParams&)>;

    UpdateShareLinkView(std::optional<std::string> existingExpiry, std::int64_t initialAccessLimit,
                        bool hasExistingPassword, UpdateAction onUpdate, std::function<void()> onDelete,
                        std::function<void()> onCancel);

    platform::ui::ViewNode body() override;

    // Builds the parameters and calls `onUpdate` once.
    void updateLink() const;

    // The parameters the form's state gives (see the class comment).
    static common::QuarnShareLinkParams parameters(const UpdateShareLinkState& state,
                                                   bool hasExistingPassword);

  protected:
    UpdateShareLinkState initialState(const platform::ui::ViewEnvironment& environment) const override;

  private:
    platform::ui::ViewNode expirySection() const;
    platform::ui::ViewNode deleteConfirmation() const;

    std::optional<std::string> existingExpiry_;
    std::int64_t initialAccessLimit_;
    bool hasExistingPassword_;
    UpdateAction onUpdate_;
    std::function<void()> onDelete_;
    std::function<void()> onCancel_;
};

}  // namespace quarn
