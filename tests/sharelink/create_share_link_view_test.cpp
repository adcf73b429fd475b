/*
 * Uses the share link form as a person would: a test opens it at a set wall time, finds controls
 * by key or label in the hosted tree, flips switches, types and presses, and compares the
 * parameters that reach the create callback. Two themes run through it: a switched-off section
 * keeps its value but does not send it, and expiry days follow the local calendar while the sent
 * text is in UTC. Where an expected date depends on the zone, a ScopedTimeZone is set before the
 * form opens. The last tests call the date helpers directly, without a form.
 */
#include "sharelink/create_share_link_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/log/localized_text.hpp"
#include "platform/appkit/application.hpp"
#include "platform/ui/view_text.hpp"
#include "sharelink/share_link_form_dates.hpp"
#include "sharelink/share_link_form_fixture.hpp"
#include "support/scoped_time_zone.hpp"

namespace quarn {
namespace {

using common::QuarnShareLinkParams;
using testing::utcMoment;
namespace ui = platform::ui;

// A POSIX zone rule, which spells out its own changes: UTC-5 in winter and UTC-4 from the second
// Sunday in March to the first Sunday in November, changing at 02:00 local time.
constexpr const char* kCreateFormEastern = "EST5EDT,M3.2.0,M11.1.0";
// Three hours west; forward at midnight on 18 October 2026, a day that begins at 01:00.
constexpr const char* kCreateFormSkipsMidnight = "<-03>3<-02>,M10.3.0/0,M2.3.0/0";

// Hosts one form and records what its two callbacks deliver. open() can be called again within a
// test: it builds a fresh view, but created_ and cancels_ keep their contents, so a test that
// counts entries clears created_ first.
class CreateFormTest : public testing::HostedFormTest {
  public:
    void open(runtime::WallTime now) {
        // Set before the view is made, so that whatever time the form reads while it is built is
        // already `now`.
        clock_.set(now);
        view_ = std::make_shared<CreateShareLinkView>(
            [this](const QuarnShareLinkParams& params) { created_.push_back(params); },
            [this] { ++cancels_; });
        host(view_);
    }
    // Gives false both when the button is not in the tree and when the press is refused, as it is
    // for a disabled button. A true answer therefore means that the press was taken.
    bool pressCreate() {
        const auto* create = buttonLabelled("Create and Copy Link");
        return create != nullptr && create->press();
    }
    bool createEnabled() {
        const auto* create = buttonLabelled("Create and Copy Link");
        return create != nullptr && !create->control.disabled;
    }
    // Plays the app coming to the front, which the form listens for. It gives the form a reason to
    // look at the clock again without any control being used.
    void activate() {
        center_.post(platform::Notification(std::string(platform::applicationDidBecomeActiveNotification)));
    }
    // Reads the first day on offer as the text the calendar node carries, such as 2026-12-18. An
    // empty answer means that the node has no minimum.
    std::string calendarMinimum() {
        for (const auto& [name, value] : node("expiryCalendar").look.attributes) {
            if (name == "minimum") {
                return value;
            }
        }
        return "";
    }

    std::shared_ptr<CreateShareLinkView> view_;
    std::vector<QuarnShareLinkParams> created_;
    int cancels_ = 0;
};

// Builds the expected parameters of a case. No expiry and no password are empty optionals, while
// no visit limit is the number 0; the last member stays empty throughout.
QuarnShareLinkParams createParams(std::optional<std::string> expiresAt, std::int64_t accessLimit,
                                  std::optional<std::string> password) {
    return QuarnShareLinkParams{std::move(expiresAt), accessLimit, std::move(password), {}};
}

TEST_F(CreateFormTest, WhatEachSwitchSends) {
    const testing::ScopedTimeZone zone("UTC0");
    using Steps = std::function<void(CreateFormTest&)>;
    // `steps` works on a form that has just been opened with its switches off; the loop below
    // presses the create button afterwards, so a case lists only what differs from an untouched
    // form.
    struct Case {
        const char* name;
        Steps steps;
        QuarnShareLinkParams expected;
    };
    const std::vector<Case> cases{
        {"all off", [](CreateFormTest&) {}, createParams(std::nullopt, 0, std::nullopt)},
        {"expiry on, calendar untouched: 7 days ahead at the time of creation, seconds cut",
         [](CreateFormTest& t) { t.setOn("expiryToggle", true); },
         createParams("2026-12-24T17:36:42Z", 0, std::nullopt)},
        {"expiry chosen, then switched off: not sent",
         [](CreateFormTest& t) {
             t.setOn("expiryToggle", true);
             // A day is really chosen before the switch goes off, which shows that the switch
             // decides what is sent, not whether a choice was made.
             t.node("expiryCalendar").chooseDay({2027, 1, 2});
             t.setOn("expiryToggle", false);
         },
         createParams(std::nullopt, 0, std::nullopt)},
        {"limit on: minus once from 10",
         [](CreateFormTest& t) {
             t.setOn("accessLimitToggle", true);
             t.press("accessLimitDecrease");
         },
         createParams(std::nullopt, 9, std::nullopt)},
        {"limit at 1: minus keeps 1",
         [](CreateFormTest& t) {
             t.setOn("accessLimitToggle", true);
             // Nine presses lead from 10 down to 1, and the remaining three must leave it there,
             // because 0 is what a switched-off limit sends.
             for (int i = 0; i < 12; ++i) {
                 t.press("accessLimitDecrease");
             }
         },
         createParams(std::nullopt, 1, std::nullopt)},
        {"limit set, then switched off: 0",
         [](CreateFormTest& t) {
             t.setOn("accessLimitToggle", true);
             t.press("accessLimitIncrease");
             t.setOn("accessLimitToggle", false);
         },
         createParams(std::nullopt, 0, std::nullopt)},
        {"a single space is a password",
         [](CreateFormTest& t) {
             t.setOn("passwordToggle", true);
             // The text is neither trimmed nor taken for empty. The last case shows the same for
             // spaces around words.
             t.type("passwordField", " ");
         },
         createParams(std::nullopt, 0, " ")},
        {"password typed, then switched off: not sent",
         [](CreateFormTest& t) {
             t.setOn("passwordToggle", true);
             t.type("passwordField", "s3cret");
             t.setOn("passwordToggle", false);
         },
         createParams(std::nullopt, 0, std::nullopt)},
        {"all on",
         [](CreateFormTest& t) {
             t.setOn("expiryToggle", true);
             t.setOn("accessLimitToggle", true);
             t.setOn("passwordToggle", true);
             t.type("passwordField", " two words ");
         },
         createParams("2026-12-24T17:36:42Z", 10, " two words ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the entry of the previous case has to go before the size
        // is checked.
        created_.clear();
        // The extra 900 ms would turn :42 into :43 if the time were rounded. The expected default,
        // seven days later, ends in :42, so the fraction is cut.
        open(utcMoment(2026, 12, 17, 17, 36, 42) + std::chrono::milliseconds(900));
        c.steps(*this);
        ASSERT_TRUE(pressCreate());
        ASSERT_EQ(created_.size(), 1u);
        EXPECT_EQ(created_.front(), c.expected);
        // Never reset between the cases, so a stray cancel in an earlier one would show here too.
        EXPECT_EQ(cancels_, 0);
    }
}

TEST_F(CreateFormTest, TheButtonIsDisabledExactlyWhileARequiredPasswordIsEmpty) {
    open(utcMoment(2026, 12, 17, 12, 0));
    EXPECT_TRUE(createEnabled());
    setOn("passwordToggle", true);
    EXPECT_FALSE(createEnabled());
    // Pressed as well as inspected: the disabled state must stop the action and not just change
    // how the button looks.
    EXPECT_FALSE(pressCreate());
    EXPECT_TRUE(created_.empty());
    type("passwordField", " ");
    EXPECT_TRUE(createEnabled());
    type("passwordField", "");
    EXPECT_FALSE(createEnabled());
    // The field is empty at this point, but with the switch off no password is asked for, so the
    // form can be sent again.
    setOn("passwordToggle", false);
    EXPECT_TRUE(createEnabled());
}

TEST_F(CreateFormTest, SwitchedOffValuesStayAndThePasswordNeverReachesTheTreesText) {
    open(utcMoment(2026, 12, 17, 12, 0));
    setOn("accessLimitToggle", true);
    press("accessLimitIncrease");
    setOn("accessLimitToggle", false);
    // The stepper leaves the tree while the number stays with the form: after 10 + 1 the value
    // shown on switching back is 11, not the initial 10.
    EXPECT_FALSE(has("accessLimitStepper"));
    setOn("accessLimitToggle", true);
    EXPECT_EQ(node("accessLimitValue").text, "11");

    setOn("passwordToggle", true);
    type("passwordField", "hunter2");
    EXPECT_EQ(node("passwordField").kind, ui::NodeKind::secureField);
    EXPECT_EQ(node("passwordVisibility").children.front().image.name, "eye");
    // Searches the whole rendering, not just the field's line. The node itself does hold the
    // password in control.value, as the check after the next press shows, so the masking happens
    // while rendering.
    EXPECT_EQ(ui::ViewText::render(host_->tree()).find("hunter2"), std::string::npos);

    press("passwordVisibility");
    EXPECT_EQ(node("passwordField").kind, ui::NodeKind::textField);
    EXPECT_EQ(node("passwordField").control.value, "hunter2") << "the same text, shown";
    EXPECT_EQ(node("passwordVisibility").children.front().image.name, "eye.slash");
    EXPECT_EQ(ui::ViewText::render(host_->tree()).find("hunter2"), std::string::npos)
        << "shown as plain text, the field still renders a mask";

    setOn("passwordToggle", false);
    EXPECT_FALSE(has("passwordField"));
    setOn("passwordToggle", true);
    // Hiding the section takes the field out of the tree but does not clear the text, in line with
    // the visit limit above.
    EXPECT_EQ(node("passwordField").control.value, "hunter2");
}

TEST_F(CreateFormTest, CancelOnlyCallsOnCancel) {
    open(utcMoment(2026, 12, 17, 12, 0));
    ASSERT_TRUE(buttonLabelled("Cancel")->press());
    EXPECT_EQ(cancels_, 1);
    EXPECT_TRUE(created_.empty());
}

TEST_F(CreateFormTest, TheLayoutAsData) {
    const testing::ScopedTimeZone zone("UTC0");
    open(utcMoment(2026, 12, 17, 12, 0));
    // All three switches go on so that each optional part appears in the tree. The password is
    // left empty, which is why the last button is expected to be disabled.
    setOn("expiryToggle", true);
    setOn("accessLimitToggle", true);
    setOn("passwordToggle", true);
    // Compared as one string, so a change in nesting, order, spacing or animation shows up as well
    // as a change of text. Opened on 17 December, the calendar starts at the 18th and holds the
    // 24th, seven days ahead. The field writes that day as 24/12/2026, the picker as 2026-12-24.
    EXPECT_EQ(
        ui::ViewText::render(host_->tree()),
        "VStack spacing=0 maxWidth=inf background=.windowBackgroundColor ignoresSafeArea=all "
        "onReceive=applicationDidBecomeActive\n"
        "  VStack spacing=0 alignment=leading padding=(16, 0, 16, 0)\n"
        "    VStack spacing=10 alignment=leading padding=(12, 20, 12, 20) animation=easeInOut(duration: "
        "0.2), value: enableExpiry\n"
        "      Toggle \"Set Link Expiration\" key=expiryToggle font=system 13 regular toggleStyle=checkbox "
        "isOn=true\n"
        "      Overlay key=expiryDateField padding=(8, 12, 8, 12) border=accentColor 1.5 inside "
        "roundedRectangle(6, continuous) transition=opacity\n"
        "        Text \"24/12/2026\" maxWidth=inf font=system 13 regular foreground=.primary\n"
        "        HStack\n"
        "          Spacer\n"
        "          Image image=symbol(calendar) font=system 13 regular foreground=.secondary\n"
        "      HStack maxWidth=inf transition=move(edge: top) + opacity\n"
        "        Spacer minLength=0\n"
        "        DatePicker key=expiryCalendar minimum=2026-12-18 datePickerStyle=graphical "
        "displayedComponents=date labelsHidden=true value=\"2026-12-24\"\n"
        "        Spacer minLength=0\n"
        "    Divider padding=(0, 20, 0, 20)\n"
        "    VStack spacing=10 alignment=leading padding=(12, 20, 12, 20)\n"
        "      Toggle \"Max Visits Limit\" key=accessLimitToggle font=system 13 regular toggleStyle=checkbox "
        "animation=easeInOut(duration: 0.18) isOn=true\n"
        "      HStack key=accessLimitStepper spacing=0 background=.controlBackgroundColor "
        "clip=roundedRectangle(8, continuous) transition=move(edge: top) + opacity\n"
        "        Button key=accessLimitDecrease foreground=.primary buttonStyle=plain\n"
        "          Image image=symbol(minus) frame=(36, 36) contentShape=rectangle\n"
        "        Text \"10\" key=accessLimitValue minFrame=(44, -) font=system 13 regular "
        "monospacedDigit=true\n"
        "        Button key=accessLimitIncrease foreground=.primary buttonStyle=plain\n"
        "          Image image=symbol(plus) frame=(36, 36) contentShape=rectangle\n"
        "    Divider padding=(0, 20, 0, 20)\n"
        "    VStack spacing=10 alignment=leading padding=(12, 20, 12, 20)\n"
        "      Toggle \"Require Password\" key=passwordToggle font=system 13 regular toggleStyle=checkbox "
        "animation=easeInOut(duration: 0.18) isOn=true\n"
        "      HStack key=passwordRow padding=(8, 12, 8, 12) border=separatorColor 1 inside "
        "roundedRectangle(6, continuous) transition=move(edge: top) + opacity\n"
        "        SecureField \"Enter password\" key=passwordField font=system 13 regular "
        "textFieldStyle=plain value=\"\"\n"
        "        Button key=passwordVisibility buttonStyle=plain\n"
        "          Image image=symbol(eye) font=system 13 regular foreground=.secondary\n"
        "  Divider\n"
        "  HStack key=actionRow padding=(12, 20, 12, 20)\n"
        "    Button buttonStyle=bordered\n"
        "      Text \"Cancel\"\n"
        "    Spacer\n"
        "    Button buttonStyle=borderedProminent disabled=true\n"
        "      Text \"Create and Copy Link\"\n");
}

// The form opened at 23:59:59 local time on 17 December 2026 and used after midnight, in several zones.
TEST_F(CreateFormTest, AFormLeftOpenOverMidnightNeverSendsADayThatHasBegun) {
    struct Case {
        const char* zone;
        runtime::WallTime opened;       // 23:59:59 local on 17 December
        const char* sentAfterMidnight;  // local midnight at the start of 19 December, in UTC
        const char* sentForThirtieth;   // local midnight at the start of 30 December, in UTC
    };
    // POSIX writes offsets with the sign reversed, so "<+14>-14" is 14 hours ahead of UTC and
    // "<-12>12" is 12 hours behind. The same local second, 23:59:59 on the 17th, is 09:59:59 UTC
    // that day in the first and 11:59:59 UTC on the 18th in the second. A form that took its days
    // from UTC would fail in one or the other.
    const std::vector<Case> cases{
        {"UTC0", utcMoment(2026, 12, 17, 23, 59, 59), "2026-12-19T00:00:00Z", "2026-12-30T00:00:00Z"},
        {"<+14>-14", utcMoment(2026, 12, 17, 9, 59, 59), "2026-12-18T10:00:00Z", "2026-12-29T10:00:00Z"},
        {"<-12>12", utcMoment(2026, 12, 18, 11, 59, 59), "2026-12-19T12:00:00Z", "2026-12-30T12:00:00Z"},
        {kCreateFormEastern, utcMoment(2026, 12, 18, 4, 59, 59), "2026-12-19T05:00:00Z",
         "2026-12-30T05:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // Stands before open() because the form works out its first day and its choice in local
        // time. The scope ends with the iteration, so each case starts with its own zone.
        const testing::ScopedTimeZone zone(c.zone);

        // Pressed at 00:00:01: the first day offered (the 18th, kept time 23:59:59) has begun.
        created_.clear();
        open(c.opened);
        setOn("expiryToggle", true);
        EXPECT_EQ(calendarMinimum(), "2026-12-18");
        ASSERT_TRUE(node("expiryCalendar").chooseDay({2026, 12, 18}));
        EXPECT_EQ(node("expiryDateField").children.front().text, "18/12/2026");
        // Moves the clock to 00:00:01 on the 18th without posting an activation, so the press
        // alone has to notice that the day has changed.
        clock_.advance(std::chrono::seconds(2));
        ASSERT_TRUE(pressCreate());
        ASSERT_EQ(created_.size(), 1u);
        // The kept choice, 23:59:59 on the 18th, still lies ahead of the clock, but its day has
        // begun. Days are what counts, so the choice is raised to the start of the 19th.
        EXPECT_EQ(created_.front().expiresAt, c.sentAfterMidnight);
        // The press corrects the form's own state too, not just the value it sends, so the
        // calendar and the field agree with what was created.
        EXPECT_EQ(calendarMinimum(), "2026-12-19") << "the calendar no longer offers the day that began";
        EXPECT_EQ(node("expiryDateField").children.front().text, "19/12/2026");

        // A later choice is sent as it is (at the time of day the clamped choice had).
        ASSERT_TRUE(node("expiryCalendar").chooseDay({2026, 12, 30}));
        ASSERT_TRUE(pressCreate());
        // created_ was not cleared before this press and now has two entries, of which the last is
        // the one meant.
        EXPECT_EQ(created_.back().expiresAt, c.sentForThirtieth);

        // An activation after midnight with the switch off moves the first day and the choice as well.
        open(c.opened);
        setOn("expiryToggle", true);
        ASSERT_TRUE(node("expiryCalendar").chooseDay({2026, 12, 18}));
        setOn("expiryToggle", false);
        // open() has put the clock back to 23:59:59, so these two seconds cross the same midnight
        // again, this time with a new form.
        clock_.advance(std::chrono::seconds(2));
        // Nothing is pressed in this half, so the new first day can come from the activation or
        // from switching on again, and must be in place by the time the calendar is read.
        activate();
        setOn("expiryToggle", true);
        EXPECT_EQ(calendarMinimum(), "2026-12-19");
        EXPECT_EQ(node("expiryDateField").children.front().text, "19/12/2026");
    }
}

TEST_F(CreateFormTest, TheInitialExpiryIsSevenCalendarDaysAtTheSameLocalTime) {
    const testing::ScopedTimeZone zone(kCreateFormEastern);
    struct Case {
        const char* name;
        runtime::WallTime opened;
        const char* sent;
    };
    // Seven days are counted on the calendar and not as 168 hours. Across the change forward the
    // two UTC times lie 167 hours apart, across the change back 169, and the local clock reads
    // 14:30 on both ends.
    const std::vector<Case> cases{
        // 14:30 EST to 14:30 EDT.
        {"across the change forward", utcMoment(2026, 3, 5, 19, 30), "2026-03-12T18:30:00Z"},
        // 14:30 EDT to 14:30 EST.
        {"across the change back", utcMoment(2026, 10, 29, 18, 30), "2026-11-05T19:30:00Z"},
        // 02:30 EST; 02:30 on 8 March is skipped: 03:30 EDT.
        {"onto a skipped time", utcMoment(2026, 3, 1, 7, 30), "2026-03-08T07:30:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        created_.clear();
        open(c.opened);
        // The calendar is left alone, so what is sent is the initial choice and not a day picked
        // in the test.
        setOn("expiryToggle", true);
        ASSERT_TRUE(pressCreate());
        ASSERT_EQ(created_.size(), 1u);
        EXPECT_EQ(created_.front().expiresAt, c.sent);
    }
}

TEST(ShareLinkFormDatesTest, StartOfNextDayFollowsTheCalendarAndFallsBackADayAfterTheMoment) {
    struct Case {
        const char* name;
        const char* zone;
        runtime::WallTime moment;
        runtime::WallTime expected;
    };
    // Eastern midnight is 05:00 UTC on 8 March and 04:00 UTC on 9 March, as the clocks go forward
    // in between. Adding 24 hours to the start of the 8th would give 05:00 on the 9th, an hour
    // late.
    const std::vector<Case> cases{
        {"UTC", "UTC0", utcMoment(2026, 12, 17, 23, 59, 59), utcMoment(2026, 12, 18, 0, 0)},
        {"a 23-hour day", kCreateFormEastern, utcMoment(2026, 3, 7, 12, 0), utcMoment(2026, 3, 8, 5, 0)},
        {"after a 23-hour day", kCreateFormEastern, utcMoment(2026, 3, 8, 12, 0),
         utcMoment(2026, 3, 9, 4, 0)},
        // The 17th's next midnight is skipped: the 18th begins at 01:00 (-02:00).
        {"before a skipped midnight", kCreateFormSkipsMidnight, utcMoment(2026, 10, 17, 15, 0),
         utcMoment(2026, 10, 18, 3, 0)},
        // The 18th began at 01:00; one day later keeps that hour: 01:00 on the 19th.
        {"on the day without midnight", kCreateFormSkipsMidnight, utcMoment(2026, 10, 18, 15, 0),
         utcMoment(2026, 10, 19, 3, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes what the default calendar of startOfNextDay() sees, so it has to be alive during
        // the call below.
        const testing::ScopedTimeZone zone(c.zone);
        EXPECT_EQ(startOfNextDay(c.moment), c.expected);
    }

    // A calendar that gives no date: the moment itself plus 86,400 seconds, not the start of its day.
    class NoDates final : public platform::Calendar {
      public:
        // Both conversions fail, so neither the local day of a moment nor the start of that day
        // can be found.
        std::optional<platform::LocalDateTime> localDateTime(runtime::WallTime) const override {
            return std::nullopt;
        }
        std::optional<runtime::WallTime> date(const platform::LocalDateTime&) const override {
            return std::nullopt;
        }
    };
    const auto moment = utcMoment(2026, 12, 17, 15, 4, 5);
    // The calls above leave out the calendar and follow the scoped zone; here one is passed in to
    // reach the fallback. 15:04:05 on the 17th gives 15:04:05 on the 18th.
    EXPECT_EQ(startOfNextDay(moment, NoDates{}), moment + std::chrono::seconds(86'400));
}

TEST(ShareLinkFormDatesTest, TheFieldAndTheSentTextAreFixedPatterns) {
    const testing::ScopedTimeZone zone("<+14>-14");
    // At 14 hours ahead this is 12:00:59 on 3 June, so the two texts must differ in their day: the
    // sent one stays on the 2nd in UTC and the field shows the 3rd. Day and month are both small,
    // so swapping them would give 06/03/2026 and fail.
    const auto moment = utcMoment(2026, 6, 2, 22, 0, 59) + std::chrono::milliseconds(999);
    EXPECT_EQ(shareLinkFormISOText(moment), "2026-06-02T22:00:59Z");
    EXPECT_EQ(shareLinkFormDateText(moment, platform::Calendar::current()), "03/06/2026") << "local day";
    // Half a second before 1970 the time since the epoch is -0.5 s. Cutting towards zero would
    // give 1970-01-01T00:00:00Z, so the helper has to round down and not just drop the fraction.
    EXPECT_EQ(shareLinkFormISOText(utcMoment(1969, 12, 31, 23, 59, 59) + std::chrono::milliseconds(500)),
              "1969-12-31T23:59:59Z")
        << "fractions are cut towards the past";
}

}  // namespace
}  // namespace quarn
