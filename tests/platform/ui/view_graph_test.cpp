/*
 * Exercises HostingController and the view trees it builds: state kept for nested views,
 * notification receivers, preferences, rendering and layout, day choice and the link to a window.
 * Several small views read an ObservableObject model and list it in observedObjects; a setter on
 * the model leads to a rebuild, and the test then looks at the texts or at what a handler
 * recorded. State handles are passed out through a sink, so that a test can write to them after
 * their view or host is gone. Two tests work on nodes without a host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/application.hpp"
#include "platform/appkit/window.hpp"
#include "platform/foundation/calendar.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "platform/ui/layout.hpp"
#include "platform/ui/view_query.hpp"
#include "platform/ui/view_state.hpp"
#include "platform/ui/view_text.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/scoped_time_zone.hpp"

namespace quarn::platform::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct TallyState {
    int count = 0;
};

// A nested view with a counter; it hands its state handle to `sink` at each build.
class TallyView : public StatefulView<TallyState> {
  public:
    TallyView(std::string label, std::function<void(StateHandle<TallyState>)> sink = {})
        : label_(std::move(label)), sink_(std::move(sink)) {}

    ViewNode body() override {
        const auto handle = stateHandle();
        if (sink_) {
            sink_(handle);
        }
        // The button captures the handle and not this: a parent that embeds a TallyView makes a
        // new object at each build, while the count lives behind the handle.
        return vstack({text(label_ + " " + std::to_string(state().count)),
                       button("+", [handle] { handle.update([](TallyState& s) { ++s.count; }); })});
    }

  protected:
    TallyState initialState(const ViewEnvironment&) const override { return {}; }

  private:
    std::string label_;
    std::function<void(StateHandle<TallyState>)> sink_;
};

// The same, as another type.
class OtherTallyView final : public TallyView {
  public:
    using TallyView::TallyView;
};

// What the parent shows at the place of its nested view.
class PlaceChoice : public ObservableObject {
  public:
    enum class Show { tally, otherTally, plainText };

    void set(Show show, std::string label = "tally") {
        // The fields change before objectDidChange, so that a rebuild it starts reads the new
        // values. A call without a label puts the label back to tally.
        show_ = show;
        label_ = std::move(label);
        objectDidChange();
    }
    Show show() const { return show_; }
    const std::string& label() const { return label_; }

  private:
    Show show_ = Show::tally;
    std::string label_ = "tally";
};

class PlaceParentView : public View {
  public:
    explicit PlaceParentView(std::shared_ptr<PlaceChoice> choice) : choice_(std::move(choice)) {}

    ViewNode body() override {
        ViewNode place = text("nothing here");
        switch (choice_->show()) {
            case PlaceChoice::Show::tally:
                // A new object at each build, so a count that survives cannot have been kept in
                // the view object.
                place = embed(std::make_shared<TallyView>(choice_->label(), sink));
                break;
            case PlaceChoice::Show::otherTally:
                place = embed(std::make_shared<OtherTallyView>(choice_->label(), sink));
                break;
            case PlaceChoice::Show::plainText:
                break;
        }
        return vstack({text("header"), place});
    }
    std::vector<std::shared_ptr<ObservableObject>> observedObjects() const override { return {choice_}; }

    // Read at each build, so a test may set it after construction, before the host first asks for
    // the tree.
    std::function<void(StateHandle<TallyState>)> sink;

  private:
    std::shared_ptr<PlaceChoice> choice_;
};

// Button titles count as texts too, hence the + in the expected lists.
std::vector<std::string> textsOf(HostingController& host) {
    return ViewQuery::texts(host.tree());
}

TEST(ViewGraphTest, LocalStateBelongsToThePlaceAndTypeOfItsViewAndLateWritesAreNoOps) {
    const auto choice = std::make_shared<PlaceChoice>();
    const auto parent = std::make_shared<PlaceParentView>(choice);
    std::optional<StateHandle<TallyState>> latest;
    parent->sink = [&](StateHandle<TallyState> handle) { latest = handle; };
    HostingController host(parent);

    EXPECT_THAT(textsOf(host), ElementsAre("header", "tally 0", "+"));
    ASSERT_TRUE(host.pressButton("+"));
    ASSERT_TRUE(host.pressButton("+"));
    EXPECT_THAT(textsOf(host), ElementsAre("header", "tally 2", "+"));

    // A rebuild with new parameters keeps the state of the place.
    choice->set(PlaceChoice::Show::tally, "renamed");
    EXPECT_THAT(textsOf(host), ElementsAre("header", "renamed 2", "+"));
    const auto first = *latest;

    // Another type at the place starts afresh, and the first view's state is gone for good.
    choice->set(PlaceChoice::Show::otherTally);
    EXPECT_THAT(textsOf(host), ElementsAre("header", "tally 0", "+"));
    // The old handle reports its end through get() and update(), and the 99 must not turn up in
    // the view that took the place.
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(first.update([](TallyState& s) { s.count = 99; }));
    EXPECT_THAT(textsOf(host), ElementsAre("header", "tally 0", "+"));

    // Leaving the tree and coming back starts afresh too.
    ASSERT_TRUE(host.pressButton("+"));
    choice->set(PlaceChoice::Show::plainText);
    EXPECT_THAT(textsOf(host), ElementsAre("header", "nothing here"));
    choice->set(PlaceChoice::Show::otherTally);
    // The count was 1 before the plain text came, and the same type is back, so 0 shows that
    // leaving the tree dropped the state.
    EXPECT_THAT(textsOf(host), ElementsAre("header", "tally 0", "+"));

    // The tree renders the nested view as a node of its own.
    EXPECT_EQ(ViewText::line(*ViewQuery::ofKind(host.tree(), NodeKind::view).front()),
              "View \"OtherTallyView\"");
}

TEST(ViewGraphTest, AWriteAfterTheHostIsGoneDoesNothing) {
    std::optional<StateHandle<TallyState>> handle;
    {
        HostingController host(
            std::make_shared<TallyView>("root", [&](StateHandle<TallyState> h) { handle = h; }));
        // Building the tree runs body(), which is what passes the handle to the sink.
        host.tree();
        ASSERT_TRUE(handle);
        EXPECT_TRUE(handle->update([](TallyState& s) { s.count = 1; }));
        EXPECT_THAT(textsOf(host), ElementsAre("root 1", "+"));
    }
    EXPECT_FALSE(handle->update([](TallyState& s) { s.count = 2; }));
    EXPECT_FALSE(handle->get());
}

// A view with one receiver on a child node that can be taken out of the tree.
class ReceiverModel : public ObservableObject {
  public:
    void set(bool present, std::string tag) {
        present_ = present;
        tag_ = std::move(tag);
        objectDidChange();
    }
    bool present() const { return present_; }
    const std::string& tag() const { return tag_; }

  private:
    bool present_ = true;
    std::string tag_ = "first";
};

class ReceiverView : public View {
  public:
    explicit ReceiverView(std::shared_ptr<ReceiverModel> model) : model_(std::move(model)) {}

    ViewNode body() override {
        std::vector<ViewNode> rows{text("header")};
        if (model_->present()) {
            auto row = text("listening");
            // The tag is copied when the tree is built, so heard tells which build's handler ran;
            // reading the model in the handler would hide a stale one.
            row.onReceive("ping", [this, tag = model_->tag()](const Notification&) { heard.push_back(tag); });
            rows.push_back(std::move(row));
        }
        return vstack(std::move(rows));
    }
    std::vector<std::shared_ptr<ObservableObject>> observedObjects() const override { return {model_}; }

    std::vector<std::string> heard;

  private:
    std::shared_ptr<ReceiverModel> model_;
};

TEST(ViewGraphTest, AReceiverObservesExactlyWhileItsNodeIsShownWithTheLatestHandler) {
    NotificationCenter center;
    const auto model = std::make_shared<ReceiverModel>();
    const auto view = std::make_shared<ReceiverView>(model);
    {
        HostingController host(view);
        // No window is needed: the center is handed over directly, and the test calls the appear
        // and disappear methods itself.
        host.setHostingWindow({}, &center);
        host.tree();
        center.post(Notification("ping"));
        EXPECT_THAT(view->heard, IsEmpty()) << "not shown yet";

        host.viewDidAppear();
        center.post(Notification("ping"));
        center.post(Notification("other"));
        // The second build must replace the first handler: the ping that follows adds only second,
        // not first again.
        model->set(true, "second");
        center.post(Notification("ping"));
        EXPECT_THAT(view->heard, ElementsAre("first", "second"));

        // Of the next four pings, the first finds no node and the third comes while the host is
        // off screen. The second and fourth reach the handler tagged third, giving four entries in
        // total.
        model->set(false, "second");
        center.post(Notification("ping"));
        model->set(true, "third");
        center.post(Notification("ping"));
        host.viewDidDisappear();
        center.post(Notification("ping"));
        host.viewDidAppear();
        center.post(Notification("ping"));
        EXPECT_THAT(view->heard, ElementsAre("first", "second", "third", "third"));
    }
    // The center and the view are declared outside the block, so a handler left registered would
    // still run and add a fifth entry.
    center.post(Notification("ping"));
    EXPECT_EQ(view->heard.size(), 4u) << "a destroyed host observes nothing";
}

class HeightModel : public ObservableObject {
  public:
    void set(double height) {
        height_ = height;
        objectDidChange();
    }
    double height() const { return height_; }

  private:
    double height_ = 100;
};

class HeightView : public View {
  public:
    explicit HeightView(std::shared_ptr<HeightModel> model) : model_(std::move(model)) {}

    ViewNode body() override {
        auto content = text("content");
        // Both calls change content in place. The frame takes the model's height, so the test
        // decides which value is measured and published.
        content.frame(480, model_->height()).publishHeight("height");
        // Published under another key, which the height handler must not hear.
        auto root = vstack({content, text("other").publishHeight("unrelated")});
        root.onPreferenceChange("height", [this](double value) { heard.push_back(value); });
        return root;
    }
    std::vector<std::shared_ptr<ObservableObject>> observedObjects() const override { return {model_}; }

    std::vector<double> heard;

  private:
    std::shared_ptr<HeightModel> model_;
};

TEST(ViewGraphTest, APreferenceCarriesAMeasuredHeightUpTheTreeWhenItChanges) {
    const auto model = std::make_shared<HeightModel>();
    const auto view = std::make_shared<HeightView>(model);
    HostingController host(view);
    host.tree();
    // Eight values give six reports: 100, 250, 0, NaN, unbounded, 250. The repeated 250 is silent,
    // and so must be the repeated NaN, which a plain != would take for a change since NaN differs
    // from itself. The first 100 equals the model's starting height and counts once.
    for (const double height : {100.0, 250.0, 250.0, 0.0, std::nan(""), std::nan(""), unbounded, 250.0}) {
        model->set(height);
    }
    ASSERT_EQ(view->heard.size(), 6u);
    EXPECT_EQ(view->heard[0], 100);
    EXPECT_EQ(view->heard[1], 250);
    EXPECT_EQ(view->heard[2], 0);
    EXPECT_TRUE(std::isnan(view->heard[3]));
    EXPECT_EQ(view->heard[4], unbounded);
    EXPECT_EQ(view->heard[5], 250);
}

TEST(ViewGraphTest, OverlaysSecureFieldsAndDatePickersAsData) {
    // In UTC the local calendar day is the day of the UTC midnights used below, whatever zone the
    // machine has.
    const testing::ScopedTimeZone zone("UTC0");
    const auto day = std::chrono::sys_days{std::chrono::year{2026} / 12 / 24};
    auto card = button("Close", [] {});
    card.id("close");
    auto tree = vstack({secureField("Enter password", "hunter2", [](const std::string&) {}),
                        textField("Enter password", "hunter2", [](const std::string&) {}).privacySensitive(),
                        secureField("Enter password", "", [](const std::string&) {}),
                        datePicker(
                            "", runtime::WallTime{day.time_since_epoch()},
                            runtime::WallTime{(day - std::chrono::days{6}).time_since_epoch()},
                            [](runtime::WallTime) {}, Calendar::current())
                            .attribute("datePickerStyle", "graphical")},
                       0);
    tree.frame(480, 300).overlay(card);

    // The mask has eight bullets for the seven characters of the value, so it does not show the
    // length; an empty value has no mask. The minimum is 24 - 6 = 18 December.
    EXPECT_EQ(ViewText::render(tree),
              "Overlay\n"
              "  VStack spacing=0 frame=(480, 300)\n"
              "    SecureField \"Enter password\" value=\"••••••••\"\n"
              "    TextField \"Enter password\" value=\"••••••••\"\n"
              "    SecureField \"Enter password\" value=\"\"\n"
              "    DatePicker minimum=2026-12-18 datePickerStyle=graphical value=\"2026-12-24\"\n"
              "  Button key=close\n"
              "    Text \"Close\"\n");
    EXPECT_EQ(Layout::measure(tree, Size{unbounded, unbounded}), (Size{480, 300}))
        << "an overlay takes its content's size";
    ASSERT_NE(ViewQuery::byKey(tree, "close"), nullptr) << "the layer's nodes are found and pressed";
    EXPECT_TRUE(ViewQuery::byKey(tree, "close")->press());
}

TEST(ViewGraphTest, ChoosingADayKeepsTheLocalTimeOfDayAndRefusesDaysBeforeTheFirst) {
    // Five hours behind UTC in winter and four in summer, changing on the second Sunday of March,
    // 8 March in 2026. The same 14:30 is thus 19:30 UTC on 5 March and 18:30 UTC on 12 March.
    const testing::ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    using namespace std::chrono;
    auto utcTime = [](int y, unsigned mo, unsigned d, unsigned h, unsigned mi) {
        return runtime::WallTime{sys_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} +
                                 minutes{mi}};
    };
    // 14:30 EST on 5 March; the first moment offered is 16:00 on 4 March.
    const auto selection = utcTime(2026, 3, 5, 19, 30);
    const auto minimum = utcTime(2026, 3, 4, 21, 0);

    struct Case {
        const char* name;
        CalendarDay day;
        std::optional<runtime::WallTime> chosen;
    };
    // On 4 March 14:30 EST is 19:30 UTC, before the minimum of 21:00 UTC, so the minimum is
    // chosen. 3 March is refused instead of being moved up to it.
    const std::vector<Case> cases{
        {"after the change forward: 14:30 EDT", {2026, 3, 12}, utcTime(2026, 3, 12, 18, 30)},
        {"the first day: its time of day is before the minimum, which wins", {2026, 3, 4}, minimum},
        {"a day before the first is refused", {2026, 3, 3}, std::nullopt},
        {"no such day", {2026, 2, 30}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<runtime::WallTime> chosen;
        const auto picker = datePicker(
            "", selection, minimum, [&](runtime::WallTime value) { chosen = value; }, Calendar::current());
        // The return value and the callback must agree: a refused day leaves chosen empty.
        EXPECT_EQ(picker.chooseDay(c.day), c.chosen.has_value());
        EXPECT_EQ(chosen, c.chosen);
    }
}

class WindowedHostTest : public testing::ManualClockTest {
  protected:
    // Declared before app_, which is constructed with it and is therefore destroyed first.
    NotificationCenter center_;
    Application app_{clock_.loop(), center_, [](int) {}};
};

TEST_F(WindowedHostTest, TheWindowGivesItsTreeAWeakReferenceAndAPressMakesItKey) {
    std::optional<StateHandle<TallyState>> handle;
    const auto host = std::make_shared<HostingController>(
        std::make_shared<TallyView>("root", [&](StateHandle<TallyState> h) { handle = h; }));
    auto window = Window::make(app_, Rect{{0, 0}, {480, 420}}, WindowStyleMask::titled,
                               BackingStoreType::buffered, false);
    auto other = Window::make(app_, Rect{{0, 0}, {480, 420}}, WindowStyleMask::titled,
                              BackingStoreType::buffered, false);
    window->setContentViewController(host);
    EXPECT_EQ(host->hostingWindow(), window);
    EXPECT_EQ(host->environment().hostingWindow.lock(), window);

    window->makeKeyAndOrderFront();
    // Takes the key status away from window, so that the press below has something to change.
    other->makeKeyAndOrderFront();
    ASSERT_TRUE(host->pressButton("+"));
    EXPECT_TRUE(window->isKeyWindow()) << "a click makes its window key first";

    window->setContentViewController(nullptr);
    EXPECT_EQ(host->hostingWindow(), nullptr) << "a controller taken out of its window has none";
    window->setContentViewController(host);
    // Closed, the window is no longer kept by the application either.
    window->close();
    // The test's own shared_ptr goes too, and the loop then runs what is still pending, so a
    // strong reference kept by the host would show as a window that is still there.
    window.reset();
    clock_.runUntilIdle();
    EXPECT_EQ(host->hostingWindow(), nullptr) << "the tree does not keep its window alive";
}

}  // namespace
}  // namespace quarn::platform::ui
