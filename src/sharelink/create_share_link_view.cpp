/*
 * Builds the form that creates a share link and turns its state into the parameters for the create
 * action. body() lays out the sections, whose controls write to the state through a handle, and
 * expirySection() reads that state to show or drop the date rows. The create button runs create(),
 * which first calls clamp() and then reads the state, so a date sent lies no earlier than the
 * start of the next day. Activation of the application runs clamp() as well, which keeps the
 * offered days current while the form stays open.
 */
#include "sharelink/create_share_link_view.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/appkit/application.hpp"
#include "sharelink/share_link_form_dates.hpp"

namespace quarn {

namespace ui = platform::ui;
namespace texts = share_link_form_texts;
using common::LocalizedText;

CreateShareLinkView::CreateShareLinkView(CreateAction onCreate, std::function<void()> onCancel)
    : onCreate_(std::move(onCreate)), onCancel_(std::move(onCancel)) {}

// Both dates derive from one reading of the clock. Opened on 10 March at 15:00, the form starts
// with 17 March 15:00 as the expiry and 11 March 00:00 as the first day offered. Without a date
// from the calendar the expiry is now, which stays before the first day offered until clamp()
// raises it.
CreateShareLinkState CreateShareLinkView::initialState(const ui::ViewEnvironment& environment) const {
    const auto now = environment.wallClock->now();
    CreateShareLinkState state;
    state.expiryDate = environment.calendar->addingDays(7, now).value_or(now);
    state.earliestExpiry = startOfNextDay(now, *environment.calendar);
    return state;
}

// Static, because the closures that call it hold a handle and an environment, not the view. With
// 17 March 15:00 chosen and the clock at 17 March 09:00, the earliest becomes 18 March 00:00 and
// the choice moves up to it; a choice of 20 March stays.
runtime::WallTime CreateShareLinkView::clamp(const ui::StateHandle<CreateShareLinkState>& state,
                                             const ui::ViewEnvironment& environment) {
    const auto earliest = startOfNextDay(environment.wallClock->now(), *environment.calendar);
    // This is the result if the update does not run its change. The change writes to it by
    // reference, so it must run before update() returns.
    runtime::WallTime expiry = earliest;
    state.update([&](CreateShareLinkState& s) {
        s.earliestExpiry = earliest;
        if (s.expiryDate < earliest) {
            s.expiryDate = earliest;
        }
        expiry = s.expiryDate;
    });
    return std::max(expiry, earliest);
}

void CreateShareLinkView::create(const ui::StateHandle<CreateShareLinkState>& state,
                                 const ui::ViewEnvironment& environment, const CreateAction& onCreate) {
    // Clamp before taking the snapshot, so that the snapshot is read after any stored date has
    // moved.
    const auto expiry = clamp(state, environment);
    const auto current = state.get();
    // Without a state there are no fields to send, and the action is not called.
    if (!current) {
        return;
    }
    common::QuarnShareLinkParams params;
    // The date is kept in the state while the switch is off, so the switch decides here and not
    // the date.
    if (current->enableExpiry) {
        params.expiresAt = shareLinkFormISOText(expiry);
    }
    const auto& fields = current->fields;
    params.accessLimit = fields.enableAccessLimit ? fields.accessLimit : 0;
    // The text is not checked here; it is the button's disabled state in body() that holds back an
    // empty password.
    if (fields.enablePassword) {
        params.password = fields.password;
    }
    if (onCreate) {
        onCreate(params);
    }
}

runtime::WallTime CreateShareLinkView::clampedExpiryDate() const {
    return clamp(stateHandle(), environment());
}

void CreateShareLinkView::createLink() const {
    create(stateHandle(), environment(), onCreate_);
}

ui::ViewNode CreateShareLinkView::expirySection() const {
    const auto& s = state();
    const auto handle = stateHandle();
    const auto& calendar = *environment().calendar;
    std::vector<ui::ViewNode> rows;

    auto toggle = ui::toggle(LocalizedText::localized(texts::expiry), s.enableExpiry, [handle](bool on) {
        handle.update([on](CreateShareLinkState& state) { state.enableExpiry = on; });
    });
    toggle.font(ui::Font::system(13)).attribute("toggleStyle", "checkbox").id("expiryToggle");
    rows.push_back(std::move(toggle));

    // The date rows exist just while the switch is on. Switching it off leaves expiryDate alone,
    // so the earlier choice shows again when it is switched back on.
    if (s.enableExpiry) {
        auto date = ui::text(shareLinkFormDateText(s.expiryDate, calendar));
        date.font(ui::Font::system(13)).foreground(ui::Paint::primary()).fillWidth();
        auto symbol = ui::image(ui::Image::systemSymbol("calendar"));
        symbol.font(ui::Font::system(13)).foreground(ui::Paint::secondary());
        date.overlay(ui::hstack({ui::spacer(), std::move(symbol)}));
        date.padding(ui::Edge::horizontal, 12)
            .padding(ui::Edge::vertical, 8)
            .attribute("border", "accentColor 1.5 inside roundedRectangle(6, continuous)")
            .attribute("transition", "opacity")
            .id("expiryDateField");
        rows.push_back(std::move(date));

        auto picker = ui::datePicker(
            "", s.expiryDate, s.earliestExpiry,
            [handle](runtime::WallTime chosen) {
                // Stored as picked; clamp() compares it with the current day later, when the link
                // is created.
                handle.update([chosen](CreateShareLinkState& state) { state.expiryDate = chosen; });
            },
            calendar);
        picker.attribute("datePickerStyle", "graphical")
            .attribute("displayedComponents", "date")
            .attribute("labelsHidden", "true")
            .id("expiryCalendar");
        auto leading = ui::spacer();
        leading.attribute("minLength", "0");
        auto trailing = ui::spacer();
        trailing.attribute("minLength", "0");
        auto row = ui::hstack({std::move(leading), std::move(picker), std::move(trailing)});
        row.fillWidth().attribute("transition", "move(edge: top) + opacity");
        rows.push_back(std::move(row));
    }
    auto section = ShareLinkFormSections::section(std::move(rows));
    section.attribute("animation", "easeInOut(duration: 0.2), value: enableExpiry");
    return section;
}

ui::ViewNode CreateShareLinkView::body() {
    const auto& s = state();
    const auto handle = stateHandle();
    // Shared ownership, since the closures below run after this call has returned and clamp() and
    // create() take the environment by reference.
    const auto environment = sharedEnvironment();
    // The inner lambda holds the change by reference, so the update must apply it before it
    // returns.
    const ShareLinkFieldsWriter write = [handle](const std::function<void(ShareLinkFormFields&)>& change) {
        handle.update([&change](CreateShareLinkState& state) { change(state.fields); });
    };

    // The closure takes a copy of the callback, so a press does not depend on this view value,
    // which the parent replaces at a rebuild.
    auto cancel = ui::button(LocalizedText::localized(texts::cancel), [onCancel = onCancel_] {
        if (onCancel) {
            onCancel();
        }
    });
    cancel.buttonStyle("bordered");
    auto create = ui::button(LocalizedText::localized(texts::createAndCopy),
                             [handle, environment, onCreate = onCreate_] {
                                 if (environment) {
                                     CreateShareLinkView::create(handle, *environment, onCreate);
                                 }
                             });
    create.buttonStyle("borderedProminent").disabled(s.fields.enablePassword && s.fields.password.empty());

    auto form = ShareLinkFormSections::form(
        ShareLinkFormSections::settings(
            expirySection(), ShareLinkFormSections::accessLimitSection(s.fields, write),
            ShareLinkFormSections::passwordSection(s.fields, write, ShareLinkPasswordRowStyle::outlined)),
        ShareLinkFormSections::actionRow({std::move(cancel), ui::spacer(), std::move(create)}));
    // Each activation of the application moves the first day offered (and an outdated choice) forward.
    form.onReceive(std::string(platform::applicationDidBecomeActiveNotification),
                   [handle, environment](const platform::Notification&) {
                       if (environment) {
                           CreateShareLinkView::clamp(handle, *environment);
                       }
                   });
    return form;
}

}  // namespace quarn
