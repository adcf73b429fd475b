/*
 * Hosts the share-link view in a window and checks what it shows, which heights it reports, and
 * when it retitles or closes that window. A test first sets the console's answers on service_,
 * then open() builds model, view, host and window, and the load starts once the loop runs. Presses
 * go in through the hosted tree, and results are read back from that tree, the window and the
 * model. Scripted answers are used once and in order, ahead of the defaults, so they must be
 * queued before the step that asks for them.
 */
#include "sharelink/share_link_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/service/quarn_types.hpp"
#include "platform/appkit/window.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "platform/ui/layout.hpp"
#include "platform/ui/view_query.hpp"
#include "share_link_fixture.hpp"
#include "sharelink/create_share_link_view.hpp"
#include "sharelink/share_link_display_view.hpp"
#include "sharelink/update_share_link_view.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using common::SDKError;
using common::SDKErrorCode;
using ::testing::ElementsAre;
using testing::jsonResponse;
using testing::Notice;
using testing::ScriptedOutcome;
namespace ui = platform::ui;

// kCreated spells the same id out inside its literal, so the two have to change together, or the
// created link would belong to another file than the one the window is open on.
constexpr const char* kViewFileId = "file-0123456789ABCDEFGHIJ";

ScriptedOutcome viewAnswer(int status, std::string body) {
    return ScriptedOutcome::answering(jsonResponse(status, std::move(body)));
}

// `extra` is spliced in right after the closing quote of fileId, so it has to bring its own
// leading comma: `, "accessLimit": 25` gives `"fileId": "file-...", "accessLimit": 25}]}`. Left
// empty, the link object simply closes there.
std::string viewLinkList(const std::string& extra = "") {
    return std::string(
               R"({"shares": [{"id": "link-1", "shareType": "public", "token": "tok-1", "fileId": ")") +
           kViewFileId + "\"" + extra + "}]}";
}

const char* const kCreated =
    R"({"shareType": "public", "id": "link-1", "fileId": "file-0123456789ABCDEFGHIJ", "token": "tok-1"})";

// The share-link window as the application shows it: the real view, hosted in a window of the test's
// application, on the fake console client and virtual time.
class ShareLinkViewTest : public testing::ShareLinkTest {
  protected:
    ShareLinkViewTest() {
        // Together these defaults describe a load that succeeds on a file without a link, which
        // ends on the create form. A test overrides just the answer it is about.
        service_->setDefault("getShareLinkInfo", viewAnswer(200, R"({"enabled": true})"));
        service_->setDefault("getItemMetadata", viewAnswer(200, R"({"id": "x", "name": "report.pdf"})"));
        service_->setDefault("getFileShareLinks", viewAnswer(200, R"({"shares": []})"));
    }

    // Detaching comes first because members are destroyed in reverse order and heights_ goes
    // before the window, host and view. The view's height callback writes to heights_, so the view
    // should leave the window while that vector still exists.
    ~ShareLinkViewTest() override {
        if (window_) {
            window_->setContentViewController(nullptr);
        }
    }

    // Opens the window (key and in front); the view starts its load, which runs once the loop does.
    void open() {
        model_ = std::make_shared<ShareLinkModel>(kViewFileId, service_, "console-1", bus_,
                                                  shareLinkEnvironment());
        view_ = std::make_shared<ShareLinkView>(kViewFileId, model_,
                                                [this](double height) { heights_.push_back(height); });
        host_ = std::make_shared<ui::HostingController>(view_);
        host_->environment().wallClock = &clock_.wallClock();
        window_ = openWindow("Share Link");
        window_->setContentViewController(host_);
        window_->makeKeyAndOrderFront();
    }

    // The new window becomes key, taking that from whichever window had it. The tests about key
    // windows rely on this when they open a second one.
    std::shared_ptr<platform::Window> openWindow(const std::string& title) {
        auto window =
            platform::Window::make(application_, ui::Rect{{0, 0}, {480, 420}},
                                   platform::WindowStyleMask::titled | platform::WindowStyleMask::closable,
                                   platform::BackingStoreType::buffered, false);
        window->setTitle(title);
        window->makeKeyAndOrderFront();
        return window;
    }

    // Advances virtual time a second at a time until `done` holds (the console's answers come on the pool,
    // so a scripted delay starts when the pool gets there).
    bool advanceUntil(const std::function<bool()>& done) {
        // Five steps give at most five seconds of virtual time, enough for the one and two second
        // delays scripted here. A longer delay needs its own clock_.advance, as in the
        // cancellation test.
        for (int step = 0; step < 5; ++step) {
            clock_.advance(1s);
            if (clock_.runUntil(done, 200ms)) {
                return true;
            }
        }
        return false;
    }

    // Opens the window on a file whose link the console lists (with `extra` members), and waits for the
    // display.
    void openOnLink(const std::string& extra = "") {
        // A default and not a one-time answer, because the model lists the links again after an
        // update and must still find this one.
        service_->setDefault("getFileShareLinks", viewAnswer(200, viewLinkList(extra)));
        open();
        ASSERT_TRUE(waitFor("display"));
    }

    const ui::ViewNode& tree() { return host_->tree(); }
    const ui::ViewNode* byKey(std::string_view key) { return ui::ViewQuery::byKey(tree(), key); }

    // What the window shows under its overlay: "spinner", "create", "update", "display" or "?".
    std::string shown() {
        // Anything but exactly one child gives "?", which matches none of the names the tests wait
        // for, so a half-built or doubled content makes a wait fail instead of passing by
        // accident.
        const auto* content = byKey("shareLinkContent");
        if (content == nullptr || content->children.size() != 1) {
            return "?";
        }
        const auto& node = content->children.front();
        // The spinner is a plain progress node, recognised by key and kind. The three other
        // contents are views of their own and are told apart by their type.
        if (node.key == "loading" && node.kind == ui::NodeKind::progress) {
            return "spinner";
        }
        if (std::dynamic_pointer_cast<CreateShareLinkView>(node.view)) {
            return "create";
        }
        if (std::dynamic_pointer_cast<UpdateShareLinkView>(node.view)) {
            return "update";
        }
        if (std::dynamic_pointer_cast<ShareLinkDisplayView>(node.view)) {
            return "display";
        }
        return "?";
    }
    // The title of the error card that shows, if one does.
    std::optional<std::string> card() {
        const auto* title = byKey("errorTitle");
        return title ? std::optional<std::string>(title->text) : std::nullopt;
    }
    // Finds the control by its key, whereas host_->pressButton goes by the visible label. A
    // missing node gives false, so ASSERT_TRUE on the result also checks that the control is on
    // screen.
    bool press(std::string_view key) {
        const auto* node = byKey(key);
        return node != nullptr && node->press();
    }

    // Runs the loop until the window shows `content` with the model at rest, then lets the tasks that
    // awaited the model go on to their ends.
    bool waitFor(const std::string& content) {
        // The content alone is not enough: it can already be the expected one while a call is
        // still running, and a step taken then would race with the model's next change.
        return settle([&] { return shown() == content && !model_->isLoading(); });
    }
    // Waits for the load that the window started when it opened.
    bool waitForLoad() {
        // isLoading() is also false before the load has begun, when the create form already shows,
        // so waitFor("create") could return at once. Counting the last kind of call the load makes
        // proves that it really ran. The count runs from the last clearCalls().
        return settle([&] { return service_->callCount("getFileShareLinks") > 0 && !model_->isLoading(); });
    }
    bool waitForCard() {
        return settle([&] { return card().has_value() && !model_->isLoading(); });
    }
    bool settle(const std::function<bool()>& done) {
        const bool reached = clock_.runUntil(done);
        // Runs even when the condition was not reached. The result tells whether `done` held at
        // some moment, not that it still holds after the remaining tasks have finished.
        clock_.runUntilIdle();
        return reached;
    }
    // The content's own height as the window lays it out now.
    double contentHeight() {
        // Measured at the window's width of 480 with no limit on height, so the result is what the
        // content asks for and not what the window happens to give it.
        return ui::Layout::measure(*byKey("shareLinkContent"), {480, ui::unbounded}).height;
    }

    // The hosted tree shares ownership of the view, and the view that of the model. A test that
    // wants them gone has to detach the content and then reset host_, view_ and model_ as well.
    std::shared_ptr<ShareLinkModel> model_;
    std::shared_ptr<ShareLinkView> view_;
    std::shared_ptr<ui::HostingController> host_;
    std::shared_ptr<platform::Window> window_;
    // Filled by the callback given to the view in open(), oldest first. It is not emptied by
    // open(), so a loop over cases has to clear it.
    std::vector<double> heights_;
};

TEST_F(ShareLinkViewTest, TheSpinnerShowsWhileTheLoadRunsThenTheCreateFormOrTheDisplay) {
    struct Case {
        const char* name;
        std::string links;
        const char* after;
    };
    const std::vector<Case> cases{
        {"a file without a link", R"({"shares": []})", "create"},
        {"a file with a link", viewLinkList(), "display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heights_.clear();
        // The one second delay holds the load open, so that the spinner can be seen before virtual
        // time moves on.
        service_->script("getFileShareLinks", viewAnswer(200, c.links).after(1s));
        open();
        EXPECT_EQ(shown(), "create") << "the model is not busy before the load has begun";
        ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("getFileShareLinks") > 0; }));
        EXPECT_EQ(shown(), "spinner");
        EXPECT_EQ(contentHeight(), ShareLinkView::kSpinnerHeight);
        EXPECT_EQ(card(), std::nullopt);

        ASSERT_TRUE(advanceUntil([&] { return shown() == c.after && !model_->isLoading(); }));
        EXPECT_EQ(window_->title(), "Share report.pdf");
        EXPECT_EQ(byKey("shareLinkContent")->layout.width, 480);
        ASSERT_FALSE(heights_.empty());
        EXPECT_EQ(heights_.back(), contentHeight());
        // Neighbours are compared, not the whole list, since a height may properly come back
        // later, for example after the spinner has gone.
        for (std::size_t i = 1; i < heights_.size(); ++i) {
            EXPECT_NE(heights_[i], heights_[i - 1]) << "a height is reported only when it changed";
        }
        EXPECT_NE(std::find(heights_.begin(), heights_.end(), ShareLinkView::kSpinnerHeight), heights_.end());

        // A publish that changes nothing the window shows reports nothing.
        const auto reported = heights_.size();
        // The error is already empty here, so this publishes the same value again and the view has
        // to notice that its height stayed as it was.
        model_->setLinkError(std::nullopt);
        EXPECT_EQ(heights_.size(), reported);
        window_->setContentViewController(nullptr);
        // Without this the next case's wait for callCount above zero would pass at once on the
        // calls of this case.
        service_->clearCalls();
    }
}

// Every card, over the content it belongs to, and what its one button does.
TEST_F(ShareLinkViewTest, EachErrorShowsItsCardOverTheContentAndItsButtonClearsItFirst) {
    // What the window does after the card's button. `stays` covers "Retry" as well as "OK": Retry
    // only takes the card away and leaves the form for the user to press again, so no call is
    // repeated.
    enum class Then { stays, closes, showsTheLink };
    struct Case {
        const char* name;
        std::function<void()> script;  // what the console answers, before the window opens
        bool byCreating;               // the card follows a press of "Create and Copy Link"
        const char* title;
        const char* button;
        Then then;
    };
    const auto createAnswers = [this](ScriptedOutcome outcome) {
        // The outcome is captured by value because this lambda runs later, in the loop over the
        // cases, when createAnswers has long returned.
        return [this, outcome] { service_->script("createShareLink", outcome); };
    };
    const std::vector<Case> cases{
        {"share links are off",
         [this] { service_->script("getShareLinkInfo", viewAnswer(200, R"({"enabled": false})")); }, false,
         "Failed to Create Share Link", "OK", Then::stays},
        {"not found", createAnswers(viewAnswer(404, "{}")), true, "File Not Found", "OK", Then::closes},
        {"already exists",
         [this] {
             service_->script("createShareLink", viewAnswer(409, R"({"error": "exists"})"));
             // The pre-check of the create finds nothing; the reload after the card finds the link.
             service_->script("getFileShareLinks", viewAnswer(200, R"({"shares": []})"));
             // The answers go out in order: the window's own load takes the first empty list, the
             // create's pre-check takes this one, and the reload behind "View Link" takes the list
             // with the link.
             service_->script("getFileShareLinks", viewAnswer(200, R"({"shares": []})"));
             service_->script("getFileShareLinks", viewAnswer(200, viewLinkList()));
         },
         true, "Share Link Already Exists", "View Link", Then::showsTheLink},
        {"server error", createAnswers(viewAnswer(500, "{}")), true, "System Error", "Retry", Then::stays},
        {"time-out", createAnswers(ScriptedOutcome::failing(SDKError(SDKErrorCode::timeout, "late"))), true,
         "Connection Timed Out", "Retry", Then::stays},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heights_.clear();
        c.script();
        open();
        // With byCreating false the load itself raises the card, so there is no form to press.
        // Otherwise the load has to end first, so that its result cannot mix with that of the
        // create.
        if (c.byCreating) {
            ASSERT_TRUE(waitForLoad());
            EXPECT_EQ(shown(), "create");
            ASSERT_TRUE(host_->pressButton("Create and Copy Link"));
        }
        ASSERT_TRUE(waitForCard());
        EXPECT_EQ(card(), c.title);
        EXPECT_EQ(shown(), "create") << "a failed create shows the create form under the card";
        EXPECT_GE(heights_.back(), ShareLinkView::kErrorMinHeight);
        // The lookup by label and the lookup by key must give the same node, which ties the
        // expected wording to the card's own button and not to one in the form below.
        EXPECT_EQ(ui::ViewQuery::button(tree(), c.button), byKey("errorPrimary"));
        const auto callsBefore = service_->calls().size();

        ASSERT_TRUE(host_->pressButton(c.button));
        EXPECT_EQ(model_->linkError(), std::nullopt) << "the button clears the error at once";
        switch (c.then) {
            case Then::stays:
                clock_.runUntilIdle();
                EXPECT_EQ(card(), std::nullopt);
                EXPECT_EQ(shown(), "create");
                EXPECT_EQ(service_->calls().size(), callsBefore) << "the button calls nothing";
                EXPECT_TRUE(window_->isVisible());
                EXPECT_LT(heights_.back(), ShareLinkView::kErrorMinHeight);
                EXPECT_EQ(heights_.back(), contentHeight()) << "the content's own height again";
                break;
            case Then::closes:
                // No loop run is needed before this check: the window closes within the press
                // itself.
                EXPECT_FALSE(window_->isVisible());
                break;
            case Then::showsTheLink:
                ASSERT_TRUE(waitFor("display"));
                EXPECT_EQ(card(), std::nullopt);
                EXPECT_EQ(byKey("shareURL")->text, "https://share.example.test/s/tok-1");
                break;
        }
        window_->setContentViewController(nullptr);
        service_->clearCalls();
    }
}

TEST_F(ShareLinkViewTest, EditUpdateAndDeleteMoveBetweenTheDisplayAndTheUpdateForm) {
    // Edit refused: the card for the update operation over the display.
    openOnLink(R"(, "accessLimit": 25, "hasPassword": true)");
    // Edit asks again whether sharing is enabled. This refusal is used up by the first press, so
    // the second press below gets the enabled default and reaches the form.
    service_->script("getShareLinkInfo", viewAnswer(200, R"({"enabled": false})"));
    ASSERT_TRUE(press("editLink"));
    ASSERT_TRUE(waitForCard());
    EXPECT_EQ(card(), "Failed to Update Share Link");
    EXPECT_EQ(shown(), "display");
    ASSERT_TRUE(press("errorPrimary"));
    EXPECT_EQ(shown(), "display");

    // Edit: the update form with the link's values.
    ASSERT_TRUE(press("editLink"));
    ASSERT_TRUE(waitFor("update"));
    // 25 and the password flag come from the members passed to openOnLink, so the form is filled
    // from the listed link and not from blank defaults.
    EXPECT_TRUE(byKey("accessLimitToggle")->control.isOn);
    EXPECT_EQ(byKey("accessLimitValue")->text, "25");
    EXPECT_TRUE(byKey("passwordToggle")->control.isOn);

    // Its Cancel returns to the display at once, without a console call.
    service_->clearCalls();
    ASSERT_TRUE(press("cancel"));
    EXPECT_EQ(shown(), "display");
    EXPECT_TRUE(service_->calls().empty());

    // A failed update keeps the update form, with what was typed, under the card.
    ASSERT_TRUE(press("editLink"));
    ASSERT_TRUE(waitFor("update"));
    ASSERT_TRUE(byKey("passwordField")->type("typed secret"));
    service_->script("updateShareLink", viewAnswer(500, "{}"));
    ASSERT_TRUE(press("updateLink"));
    ASSERT_TRUE(waitForCard());
    EXPECT_EQ(card(), "System Error");
    EXPECT_EQ(shown(), "update");
    // The typed text survives only if the form keeps its state while the spinner and then the card
    // come and go. A form built anew would show an empty field.
    EXPECT_EQ(byKey("passwordField")->control.value, "typed secret");
    ASSERT_TRUE(press("errorPrimary"));
    EXPECT_EQ(shown(), "update");
    EXPECT_EQ(byKey("passwordField")->control.value, "typed secret");

    // A successful update returns to the display after the model's reload.
    ASSERT_TRUE(press("updateLink"));
    ASSERT_TRUE(waitFor("display"));
    EXPECT_EQ(service_->callCount("updateShareLink"), 2u);
    EXPECT_EQ(card(), std::nullopt);

    // A failed delete stays in edit mode with the card; the window stays.
    ASSERT_TRUE(press("editLink"));
    ASSERT_TRUE(waitFor("update"));
    service_->script("deleteShareLink", viewAnswer(500, "{}"));
    ASSERT_TRUE(press("deleteLink"));
    ASSERT_TRUE(press("deleteConfirm"));
    ASSERT_TRUE(waitForCard());
    EXPECT_EQ(shown(), "update");
    EXPECT_TRUE(window_->isVisible());
    ASSERT_TRUE(press("errorPrimary"));

    // A successful delete leaves edit mode and closes the window.
    ASSERT_TRUE(press("deleteLink"));
    ASSERT_TRUE(press("deleteConfirm"));
    ASSERT_TRUE(clock_.runUntil([&] { return !window_->isVisible(); }));
    // The default listing still names the link, so a reload would bring the display back. The
    // create form shows because the model dropped its link after the delete.
    EXPECT_EQ(shown(), "create");
    EXPECT_EQ(model_->linkError(), std::nullopt);
    EXPECT_EQ(service_->callCount("deleteShareLink"), 2u);
}

// On the create form Cancel closes the window, while on the update form the same button only goes
// back to the display.
TEST_F(ShareLinkViewTest, CancelOnTheCreateFormClosesTheWindow) {
    open();
    ASSERT_TRUE(waitForLoad());
    EXPECT_EQ(shown(), "create");
    ASSERT_TRUE(host_->pressButton("Cancel"));
    EXPECT_FALSE(window_->isVisible());
}

// The title follows the item's name after its first value, never twice for the same value.
TEST_F(ShareLinkViewTest, TheTitleFollowsEachNewItemName) {
    service_->script("getItemMetadata", viewAnswer(500, "{}"));
    open();
    ASSERT_TRUE(waitForLoad());
    EXPECT_EQ(shown(), "create");
    EXPECT_EQ(window_->title(), "Share Link") << "a name that never arrives leaves the owner's title";

    // Loading through the model directly shows that the title follows the published name, whoever
    // started the load.
    runOnMain(model_->load());
    EXPECT_EQ(window_->title(), "Share report.pdf");

    window_->setTitle("Renamed by hand");
    runOnMain(model_->load());
    EXPECT_EQ(window_->title(), "Renamed by hand") << "the same name again is no change";

    service_->script("getItemMetadata", viewAnswer(200, R"({"id": "x", "name": "%@ 100%.pdf"})"));
    runOnMain(model_->load());
    // Percent signs and format specifiers in a file name have to reach the title unchanged, so the
    // name must not be used as a format string.
    EXPECT_EQ(window_->title(), "Share %@ 100%.pdf");
}

// A load or a delete that ends while the user works in another window, or in another application.
TEST_F(ShareLinkViewTest, OnlyItsOwnKeyWindowIsClosedOrRetitledWhenALoadOrADeleteEnds) {
    enum class KeyAtTheEnd { own, another, none };
    struct Case {
        const char* name;
        KeyAtTheEnd key;
    };
    const std::vector<Case> cases{
        {"its own window is key", KeyAtTheEnd::own},
        {"another window of the application is key", KeyAtTheEnd::another},
        {"no window is key", KeyAtTheEnd::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The load: its name arrives a second after the window opened.
        service_->script("getItemMetadata",
                         viewAnswer(200, R"({"id": "x", "name": "report.pdf"})").after(1s));
        service_->setDefault("getFileShareLinks", viewAnswer(200, viewLinkList()));
        open();
        // The request has to be under way before the key window changes. Otherwise the case would
        // test a load that began with another window in front.
        ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("getItemMetadata") > 0; }));
        const auto other = openWindow("Release Offline Storage");
        // `another` needs no branch, because openWindow has just made the other window key.
        if (c.key == KeyAtTheEnd::own) {
            window_->makeKey();
        } else if (c.key == KeyAtTheEnd::none) {
            application_.setKeyWindow(nullptr);
        }
        ASSERT_TRUE(advanceUntil([&] { return shown() == "display" && !model_->isLoading(); }));
        clock_.runUntilIdle();
        EXPECT_EQ(window_->title(), c.key == KeyAtTheEnd::own ? "Share report.pdf" : "Share Link");
        EXPECT_EQ(other->title(), "Release Offline Storage");

        // The delete: it ends a second after its confirmation.
        window_->makeKey();
        ASSERT_TRUE(press("editLink"));
        ASSERT_TRUE(waitFor("update"));
        service_->script("deleteShareLink", viewAnswer(200, "{}").after(1s));
        ASSERT_TRUE(press("deleteLink"));
        ASSERT_TRUE(press("deleteConfirm"));
        ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("deleteShareLink") > 0; }));
        if (c.key == KeyAtTheEnd::another) {
            other->makeKey();
        } else if (c.key == KeyAtTheEnd::none) {
            application_.setKeyWindow(nullptr);
        }
        // Waits on the model and not on the window, which stays open in two of the three cases.
        ASSERT_TRUE(advanceUntil([&] { return !model_->shareLink() && !model_->isLoading(); }));
        clock_.runUntilIdle();
        EXPECT_EQ(window_->isVisible(), c.key != KeyAtTheEnd::own);
        EXPECT_TRUE(other->isVisible()) << "another window is never closed";
        EXPECT_EQ(shown(), "create") << "edit mode ends all the same";

        other->close();
        window_->setContentViewController(nullptr);
        // In those two cases the window is still open, so it is closed here before the next case
        // opens its own.
        window_->close();
        service_->clearCalls();
    }
}

TEST_F(ShareLinkViewTest, TwoPressesOfCreateMakeTwoCallsOneLinkAndTheExistingCard) {
    open();
    ASSERT_TRUE(waitForLoad());
    EXPECT_EQ(shown(), "create");
    service_->script("createShareLink", viewAnswer(201, kCreated).after(1s));
    // The later answer comes a second after the first. By then the first create has put its link
    // in the model, so the card for the 409 appears over the display and not over the form.
    service_->script("createShareLink", viewAnswer(409, R"({"error": "exists"})").after(2s));
    ASSERT_TRUE(host_->pressButton("Create and Copy Link"));
    ASSERT_TRUE(host_->pressButton("Create and Copy Link")) << "the view adds no guard";
    ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("createShareLink") == 2; }));
    ASSERT_TRUE(advanceUntil([&] { return card().has_value() && !model_->isLoading(); }));
    EXPECT_EQ(card(), "Share Link Already Exists");
    EXPECT_EQ(shown(), "display");
    EXPECT_EQ(byKey("shareURL")->text, "https://share.example.test/s/tok-1");
    // Only the create that succeeded copies the link and posts a notice. The refused one adds
    // none.
    EXPECT_THAT(notices(), ElementsAre(Notice{"Quarn Test", "report.pdf Link Created and Copied."}));
}

TEST_F(ShareLinkViewTest, AWindowClosedMidCreateStillCreatesWithoutTouchingItsGoneTree) {
    open();
    ASSERT_TRUE(waitForLoad());
    EXPECT_EQ(shown(), "create");
    service_->script("createShareLink", viewAnswer(201, kCreated).after(1s));
    ASSERT_TRUE(host_->pressButton("Create and Copy Link"));
    ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("createShareLink") == 1; }));

    // A weak pointer watches the view without keeping it alive. If the running create held on to
    // the view, the check below would fail.
    const std::weak_ptr<ShareLinkView> weakView = view_;
    window_->close();
    window_->setContentViewController(nullptr);
    host_.reset();
    view_.reset();
    model_.reset();
    EXPECT_TRUE(weakView.expired()) << "the tree and its view are gone";

    // The create has to finish without the test's model or view, so its effects are looked for
    // outside the window: on the pasteboard and in the notices.
    ASSERT_TRUE(
        advanceUntil([&] { return pasteboard_.stringForType() == "https://share.example.test/s/tok-1"; }));
    EXPECT_THAT(notices(), ElementsAre(Notice{"Quarn Test", "report.pdf Link Created and Copied."}));
}

TEST_F(ShareLinkViewTest, TheLoadIsCancelledWhenTheWindowCloses) {
    service_->script("getShareLinkInfo", viewAnswer(200, R"({"enabled": true})").after(10s));
    open();
    ASSERT_TRUE(clock_.runUntil([&] { return service_->callCount("getShareLinkInfo") == 1; }));
    window_->close();
    // Virtual time has not moved yet, so the ten second answer cannot be what ended the load.
    // Closing the window did.
    ASSERT_TRUE(clock_.runUntil([&] { return !model_->isLoading(); }));
    // Lets the delayed answer fall due, to show that even then the load does not go on to its next
    // calls.
    clock_.advance(10s);
    clock_.runUntilIdle();
    EXPECT_EQ(service_->callCount("getItemMetadata"), 0u) << "the load went no further";
    EXPECT_EQ(service_->callCount("getFileShareLinks"), 0u);

    window_->makeKeyAndOrderFront();
    clock_.runUntilIdle();
    EXPECT_EQ(service_->callCount("getShareLinkInfo"), 1u) << "only the first showing starts a load";
}

}  // namespace
}  // namespace quarn
