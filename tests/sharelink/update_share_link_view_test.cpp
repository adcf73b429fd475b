/*
 * Opens the update form of a share link in a hosted view tree, works its controls by key and
 * checks what the form would send, delete or cancel. The form reports through three callbacks,
 * which write into the fixture's record, and the tests compare that record with the controls on
 * show. Two tables cover the password and the visit limit, where a switch and its field or stepper
 * together decide the value sent. The other tests cover the locked expiry, the delete card laid
 * over the form, and the whole tree rendered as text.
 */
#include "sharelink/update_share_link_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view_query.hpp"
#include "platform/ui/view_text.hpp"
#include "sharelink/share_link_form_fixture.hpp"

namespace quarn {
namespace {

using common::QuarnShareLinkParams;
namespace ui = platform::ui;

// Records what the view reports, so that a test can tell an update from a delete or a cancel, and
// can also show that none of them happened.
class UpdateFormTest : public testing::HostedFormTest {
  public:
    // Resets the record before hosting a new view, so one test can open several forms in turn and
    // count from zero for each. A null expiry stands for a link without one, and a limit of 0 for
    // no limit.
    void open(std::optional<std::string> expiry, std::int64_t limit, bool hasPassword) {
        updates_.clear();
        deletes_ = 0;
        cancels_ = 0;
        host(std::make_shared<UpdateShareLinkView>(
            std::move(expiry), limit, hasPassword,
            [this](const QuarnShareLinkParams& params) { updates_.push_back(params); },
            [this] { ++deletes_; }, [this] { ++cancels_; }));
    }
    // Reads the button's state without pressing it, so it can be compared with what update() then
    // manages to send.
    bool updateEnabled() { return !node("updateLink").control.disabled; }
    // Presses "Update Link" and gives what it sent.
    std::optional<QuarnShareLinkParams> update() {
        // Counts first, because earlier sends may still be in updates_. Only a press that adds
        // exactly one entry gives a result: with 0 entries before, a size of 0 or 2 afterwards
        // yields nullopt.
        const auto before = updates_.size();
        if (!press("updateLink") || updates_.size() != before + 1) {
            return std::nullopt;
        }
        return updates_.back();
    }

    // Holds what was sent since the last open(), oldest first. Tests also assert that it is empty,
    // where a delete or cancel must not save the form.
    std::vector<QuarnShareLinkParams> updates_;
    // A count rather than a flag, so a callback that fires twice shows up as 2.
    int deletes_ = 0;
    int cancels_ = 0;
};

// The sent password has three meanings: nullopt leaves things as they are, an empty string removes
// the password, and other text sets it. Mixing up the first two would either wipe a password the
// user kept or keep one the user removed.
TEST_F(UpdateFormTest, ThePasswordTable) {
    struct Case {
        bool hadPassword;
        bool switchOn;
        const char* field;
        std::optional<std::string> sent;  // irrelevant when disabled
        bool enabled;
    };
    // Covers the four combinations of hadPassword and switchOn, once with an empty field and once
    // with text in it. Only one of the eight rows disables the button: no password before, switch
    // on, nothing typed.
    const std::vector<Case> cases{
        {true, true, "", std::nullopt, true},         // kept
        {true, true, " new ", " new ", true},         // set, as typed
        {true, false, "", std::string(), true},       // removed
        {true, false, "typed", std::string(), true},  // removed, the typed text is not sent
        {false, true, "", std::nullopt, false},       // a password is required and none is typed
        {false, true, "new", "new", true},           {false, false, "", std::nullopt, true},
        {false, false, "typed", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("had=") + (c.hadPassword ? "yes" : "no") +
                     " on=" + (c.switchOn ? "yes" : "no") + " field='" + c.field + "'");
        // Expiry and limit are the same for all rows, so a difference in the outcome can only come
        // from the password inputs.
        open("31/12/2026", 0, c.hadPassword);
        EXPECT_EQ(node("passwordToggle").control.isOn, c.hadPassword);
        // Without an earlier password the switch starts off, as just checked, so the field's
        // starting value is only asked for when there was one.
        if (c.hadPassword) {
            EXPECT_EQ(node("passwordField").control.value, "") << "the field starts empty";
        }
        // Turns the switch on before typing, whatever the row says, and applies the row's own
        // position last. In the row {true, false, "typed"} the text is therefore already in the
        // form when the switch goes off, which shows that it is dropped in favour of a removal.
        setOn("passwordToggle", true);
        type("passwordField", c.field);
        setOn("passwordToggle", c.switchOn);

        EXPECT_EQ(updateEnabled(), c.enabled);
        const auto sent = update();
        // A disabled button makes update() give nullopt, so this checks that the button's
        // behaviour agrees with its disabled flag.
        ASSERT_EQ(sent.has_value(), c.enabled);
        if (sent) {
            EXPECT_EQ(sent->password, c.sent);
            // The form was opened with an expiry, yet the update leaves it out.
            EXPECT_EQ(sent->expiresAt, std::nullopt);
            EXPECT_TRUE(sent->recipients.empty());
        }
    }
}

TEST_F(UpdateFormTest, TheVisitLimitTable) {
    using Steps = std::function<void(UpdateFormTest&)>;
    struct Case {
        const char* name;
        std::int64_t initial;
        bool switchOnAtFirst;
        const char* shownAtFirst;  // empty: no stepper
        Steps steps;
        // 0 means no limit, both for a form that never had one and for one whose limit was
        // switched off.
        std::int64_t sent;
    };
    // Stepping stays within 1 to 9999, but an opening value above that range is not clamped. With
    // 10000, an untouched form sends 10000, plus changes nothing, and minus gives 9999. A negative
    // opening value is treated like 0.
    const std::vector<Case> cases{
        {"no limit, untouched", 0, false, "", [](UpdateFormTest&) {}, 0},
        {"no limit, switched on: 10", 0, false, "",
         [](UpdateFormTest& t) { t.setOn("accessLimitToggle", true); }, 10},
        {"a limit of 25, untouched", 25, true, "25", [](UpdateFormTest&) {}, 25},
        {"a limit of 25, switched off: the limit is removed", 25, true, "25",
         [](UpdateFormTest& t) { t.setOn("accessLimitToggle", false); }, 0},
        {"a limit of 25, off and on again", 25, true, "25",
         [](UpdateFormTest& t) {
             // Goes from 25 to 26 before the switch is turned off and on. Sending 26 shows that
             // the stepped value survives; 25 would mean a return to the opening value, and 10 the
             // default of a newly switched on limit.
             t.press("accessLimitIncrease");
             t.setOn("accessLimitToggle", false);
             t.setOn("accessLimitToggle", true);
         },
         26},
        {"a limit of 10000 is kept", 10000, true, "10000", [](UpdateFormTest&) {}, 10000},
        {"a limit of 10000: plus does nothing", 10000, true, "10000",
         [](UpdateFormTest& t) { t.press("accessLimitIncrease"); }, 10000},
        {"a limit of 10000: minus lowers it by one", 10000, true, "10000",
         [](UpdateFormTest& t) { t.press("accessLimitDecrease"); }, 9999},
        {"a limit of 1: minus does nothing", 1, true, "1",
         [](UpdateFormTest& t) { t.press("accessLimitDecrease"); }, 1},
        {"a limit of 9998: plus twice stops at 9999", 9998, true, "9998",
         [](UpdateFormTest& t) {
             t.press("accessLimitIncrease");
             t.press("accessLimitIncrease");
         },
         9999},
        {"a console's limit below 0 shows as none", -5, false, "", [](UpdateFormTest&) {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(std::nullopt, c.initial, false);
        EXPECT_EQ(node("accessLimitToggle").control.isOn, c.switchOnAtFirst);
        // An empty string marks the rows where the whole stepper must be absent, so there is no
        // value node to read.
        if (*c.shownAtFirst != '\0') {
            EXPECT_EQ(node("accessLimitValue").text, c.shownAtFirst);
        } else {
            EXPECT_FALSE(has("accessLimitStepper"));
        }
        // The steps run after the opening checks, because they change the switch and the number
        // those checks read.
        c.steps(*this);
        const auto sent = update();
        // Stops here if nothing was sent, since the lines below dereference the optional.
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->accessLimit, c.sent);
        EXPECT_EQ(sent->expiresAt, std::nullopt);
        EXPECT_EQ(sent->password, std::nullopt);
    }
}

TEST_F(UpdateFormTest, TheExpiryIsShownLockedAndNeverSent) {
    open("31/12/2026", 0, false);
    EXPECT_TRUE(node("expiryToggle").control.isOn);
    EXPECT_TRUE(node("expiryToggle").control.disabled);
    // setOn gives false when the control takes no click, so the lock is checked by behaviour as
    // well as by the disabled flag.
    EXPECT_FALSE(setOn("expiryToggle", false)) << "no click changes it";
    // The text is the field's first child; the calendar image sits in a stack after it.
    EXPECT_EQ(node("expiryField").children.front().text, "31/12/2026");
    EXPECT_EQ(
        node("expiryLockedNote").text,
        "The expiration date cannot be modified. You need to delete the existing link and create a new one.");
    EXPECT_EQ(update()->expiresAt, std::nullopt);

    // Without an expiry the date field goes away, but the note about the lock stays.
    open(std::nullopt, 0, false);
    EXPECT_FALSE(node("expiryToggle").control.isOn);
    EXPECT_FALSE(has("expiryField"));
    EXPECT_TRUE(has("expiryLockedNote"));
    const auto sent = update();
    ASSERT_TRUE(sent);
    // Compares the whole struct, so a value slipping into any of its members from an untouched
    // form fails the test.
    EXPECT_EQ(*sent, (QuarnShareLinkParams{std::nullopt, 0, std::nullopt, {}}));
}

// Opens the card twice over a form with unsent text: once to back out, once to confirm. Neither
// way may send an update.
TEST_F(UpdateFormTest, TheDeleteCardCancelsWithoutACallOrDeletesOnce) {
    open("31/12/2026", 25, true);
    setOn("passwordToggle", true);
    type("passwordField", "typed");
    EXPECT_FALSE(has("deleteConfirmation"));

    ASSERT_TRUE(press("deleteLink"));
    ASSERT_TRUE(has("deleteConfirmation"));
    // Texts come in tree order, and ElementsAre fixes both order and number, so an additional text
    // on the card fails too.
    const auto texts = ui::ViewQuery::texts(node("deleteConfirmation"));
    EXPECT_THAT(texts, ::testing::ElementsAre(
                           "Delete Share Link",
                           "This link will no longer be available to anyone it's been shared with.", "Cancel",
                           "Delete"));
    // This is the card's own cancel. It closes the card only, so cancels_ stays at 0 until the
    // form's cancel is pressed at the end.
    ASSERT_TRUE(press("deleteCancel"));
    EXPECT_FALSE(has("deleteConfirmation"));
    EXPECT_EQ(deletes_, 0);
    EXPECT_EQ(cancels_, 0);
    EXPECT_TRUE(updates_.empty());
    EXPECT_EQ(node("passwordField").control.value, "typed") << "the form is as before";

    // The card has to be opened again, because cancelling removed it from the tree.
    ASSERT_TRUE(press("deleteLink"));
    ASSERT_TRUE(press("deleteConfirm"));
    EXPECT_FALSE(has("deleteConfirmation"));
    EXPECT_EQ(deletes_, 1);
    EXPECT_EQ(cancels_, 0);
    EXPECT_TRUE(updates_.empty());

    // The form still answers after the delete was reported, and its cancel adds to cancels_ alone.
    ASSERT_TRUE(press("cancel"));
    EXPECT_EQ(cancels_, 1);
    EXPECT_EQ(deletes_, 1);
    EXPECT_TRUE(updates_.empty());
}

// Opens with a password and presses delete so that the password row and the card are both in the
// rendering. The limit of 0 leaves the stepper out.
TEST_F(UpdateFormTest, TheLayoutAsData) {
    open("31/12/2026", 0, true);
    ASSERT_TRUE(press("deleteLink"));
    // Adjacent literals join into one string, so a rendered line ends only where \n is written; a
    // literal broken after "foreground=." continues the same value. Two spaces of indent are one
    // level of nesting, which makes a moved node fail as surely as a changed attribute.
    EXPECT_EQ(
        ui::ViewText::render(host_->tree()),
        "Overlay\n"
        "  VStack spacing=0 maxWidth=inf background=.windowBackgroundColor ignoresSafeArea=all\n"
        "    VStack spacing=0 alignment=leading padding=(16, 0, 16, 0)\n"
        "      VStack spacing=10 alignment=leading padding=(12, 20, 12, 20)\n"
        "        Toggle \"Set Link Expiration\" key=expiryToggle font=system 13 regular foreground=."
        "secondary "
        "toggleStyle=checkbox disabled=true isOn=true\n"
        "        Overlay key=expiryField padding=(8, 12, 8, 12) background=.controlBackgroundColor "
        "clip=roundedRectangle(6, continuous)\n"
        "          Text \"31/12/2026\" maxWidth=inf font=system 13 regular foreground=.secondary\n"
        "          HStack\n"
        "            Spacer\n"
        "            Image image=symbol(calendar) font=system 13 regular foreground=."
        "tertiaryLabelColor\n"
        "        Text \"The expiration date cannot be modified. You need to delete the existing link and "
        "create a "
        "new one.\" key=expiryLockedNote font=system 12 regular foreground=.secondary "
        "fixedSize=horizontal: false, vertical: true\n"
        "      Divider padding=(0, 20, 0, 20)\n"
        "      VStack spacing=10 alignment=leading padding=(12, 20, 12, 20)\n"
        "        Toggle \"Max Visits Limit\" key=accessLimitToggle font=system 13 regular "
        "toggleStyle=checkbox "
        "animation=easeInOut(duration: 0.18) isOn=false\n"
        "      Divider padding=(0, 20, 0, 20)\n"
        "      VStack spacing=10 alignment=leading padding=(12, 20, 12, 20)\n"
        "        Toggle \"Require Password\" key=passwordToggle font=system 13 regular toggleStyle=checkbox "
        "animation=easeInOut(duration: 0.18) isOn=true\n"
        "        HStack key=passwordRow padding=(8, 12, 8, 12) background=.controlBackgroundColor "
        "clip=roundedRectangle(6, continuous) transition=move(edge: top) + opacity\n"
        "          SecureField \"Enter password\" key=passwordField font=system 13 regular "
        "textFieldStyle=plain "
        "value=\"\"\n"
        "          Button key=passwordVisibility buttonStyle=plain\n"
        "            Image image=symbol(eye) font=system 13 regular foreground=.secondary\n"
        "    Divider\n"
        "    HStack key=actionRow padding=(12, 20, 12, 20)\n"
        "      Button key=deleteLink buttonStyle=plain\n"
        "        Text \"Delete Link\" font=system 13 regular foreground=.systemRed\n"
        "      Spacer\n"
        "      Button key=cancel buttonStyle=bordered\n"
        "        Text \"Cancel\"\n"
        "      Button key=updateLink buttonStyle=borderedProminent\n"
        "        Text \"Update Link\"\n"
        "  ZStack key=deleteConfirmation\n"
        "    ZStack key=cardBackdrop maxWidth=inf background=rgba(0, 0, 0, 0.25) maxHeight=inf "
        "ignoresSafeArea=all\n"
        "    VStack key=card spacing=0 frame=(280, -) background=.windowBackgroundColor in "
        "roundedRectangle(16, continuous) clip=roundedRectangle(16, continuous) shadow=true "
        "backgroundIgnoresSafeArea=all shadowStyle=black 0.2, radius 20, offset (0, 8)\n"
        "      ZStack key=cardIcon alignment=bottomTrailing padding=(24, 0, 14, 0)\n"
        "        Image image=symbol(exclamationmark.triangle.fill) font=system 44 regular "
        "foreground=."
        "systemYellow\n"
        "        Image image=applicationIcon frame=(22, 22) offset=(4, 4) clip=roundedRectangle(5, "
        "continuous) "
        "resizable=true\n"
        "      Text \"Delete Share Link\" padding=(0, 20, 0, 20) font=system 14 bold "
        "multilineTextAlignment=center\n"
        "      Text \"This link will no longer be available to anyone it's been shared with.\" padding=(6, "
        "20, 20, "
        "20) font=system 12 regular foreground=.secondary multilineTextAlignment=center\n"
        "      HStack spacing=12 padding=(0, 20, 20, 20)\n"
        "        Button key=deleteCancel buttonStyle=plain\n"
        "          Text \"Cancel\" maxWidth=inf font=system 13 regular\n"
        "        Button key=deleteConfirm buttonStyle=borderedProminent\n"
        "          Text \"Delete\" maxWidth=inf font=system 13 medium\n");
}

}  // namespace
}  // namespace quarn
