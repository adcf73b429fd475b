/*
 * Checks view trees built from chained modifiers by their printed text, their measured sizes and
 * the nodes that queries find in them, with no window involved. The later tests put a view in a
 * hosting controller and drive it through a shared counter model: a change to the model makes the
 * host call body() again, measure the new tree and, if asked to, publish its size. The view
 * records its builds, lifecycle events and measured heights, and the tests compare those records
 * with what the host reports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/hosting_controller.hpp"
#include "platform/ui/layout.hpp"
#include "platform/ui/view.hpp"
#include "platform/ui/view_node.hpp"
#include "platform/ui/view_query.hpp"
#include "platform/ui/view_text.hpp"

namespace quarn::platform::ui {
namespace {

using ::testing::ElementsAre;

TEST(ViewTreeTest, TextRenderingShowsKindsTextsAndEveryAttributeSet) {
    const auto label = text("OK")
                           .font(Font::system(13, FontWeight::medium))
                           .foreground(Color::white())
                           .fillWidth(36)
                           .background(Color{0, 0.5, 1, 1})
                           .clip(Shape::roundedRectangle(8));
    // The label becomes a child of the button, so it is expected one indent level deeper, while
    // the toggle's title is expected on the toggle's own line.
    const auto tree =
        vstack({image(Image::systemSymbol("exclamationmark.triangle.fill"))
                    .font(Font::system(48))
                    .symbolRenderingMode("multicolor"),
                text("Say \"hi\"").multilineTextAlignment(TextAlignment::center).padding(Edge::bottom, 8),
                button(label, [] {}).buttonStyle("plain").keyboardShortcut("defaultAction").id("ok"),
                toggle("Pinned", true, [](bool) {}), progressView(0.25)},
               0)
            .frame(260, std::nullopt)
            .background(Paint::ultraThinMaterial(), Shape::roundedRectangle(12));

    // Attributes are expected in a fixed order, not in the order of the modifier calls: the label
    // sets its font before its width, yet its frame is printed first. A dimension left unset
    // prints as "-", and the bottom padding of 8 is the third of the four numbers.
    EXPECT_EQ(ViewText::render(tree),
              "VStack spacing=0 frame=(260, -) background=material ultraThinMaterial in roundedRectangle(12, "
              "continuous)\n"
              "  Image image=symbol(exclamationmark.triangle.fill) font=system 48 regular "
              "symbolRenderingMode=multicolor\n"
              "  Text \"Say \\\"hi\\\"\" padding=(0, 0, 8, 0) multilineTextAlignment=center\n"
              "  Button key=ok buttonStyle=plain keyboardShortcut=defaultAction\n"
              "    Text \"OK\" frame=(-, 36) maxWidth=inf font=system 13 medium foreground=rgba(1, 1, 1, 1) "
              "background=rgba(0, 0.5, 1, 1) clip=roundedRectangle(8, continuous)\n"
              "  Toggle \"Pinned\" isOn=true\n"
              "  ProgressView fraction=0.25\n");
}

TEST(ViewTreeTest, TextRenderingShowsTextLimitsTooltipsBordersAndBitmaps) {
    auto pixels = std::make_shared<Bitmap>();
    pixels->width = 500;
    pixels->height = 500;
    pixels->pixels.assign(500 * 500, 255);
    // The point size differs from the pixel size so that the expected text shows both are printed,
    // 500x500 px against 250x250 pt.
    pixels->pointSize = Size{250, 250};
    const auto tree = vstack({text("https://example.test/a/very/long/link")
                                  .lineLimit(1)
                                  .truncationMode("middle")
                                  .help("Copy \"it\""),
                              image(Image::ofBitmap(pixels)).interpolation(false).resizable()},
                             16)
                          .border(Paint::semantic("separatorColor"), 1, Shape::roundedRectangle(12));

    EXPECT_EQ(ViewText::render(tree),
              "VStack spacing=16 border=.separatorColor 1 in roundedRectangle(12, continuous)\n"
              "  Text \"https://example.test/a/very/long/link\" lineLimit=1 truncationMode=middle "
              "help=\"Copy \\\"it\\\"\"\n"
              "  Image image=bitmap(500x500 px, 250x250 pt) resizable=true interpolation=none\n");
}

TEST(ViewTreeTest, LayoutMeasuresFromTheTreesData) {
    struct Case {
        const char* name;
        ViewNode node;
        Size proposal;
        Size expected;
    };
    // The sizes can be worked out by hand. At width 30 four characters fit (26 points), so ten
    // need three lines of 16, which is 48, and the width reported is the proposed 30. The vertical
    // stack is 10 + 5 + 20 = 35 high and as wide as its widest row; the horizontal one is 10 + 2 +
    // 20 = 32 wide. Padding adds 20 on both sides, giving 50. The filled width is 220 inside that
    // padding, 260 with it. The bezel adds 16 to the width and 6 to the height.
    const std::vector<Case> cases{
        // 10 characters of 6.5 points, one line of ceil(13 * 1.2).
        {"text", text("0123456789"), {unbounded, unbounded}, {65, 16}},
        {"text wraps at the proposed width", text("0123456789"), {30, unbounded}, {30, 48}},
        {"symbol at its font's size",
         image(Image::systemSymbol("x")).font(Font::system(48)),
         {unbounded, unbounded},
         {48, 48}},
        {"resizable image takes its frame",
         image(Image::applicationIcon()).resizable().frame(24, 24),
         {unbounded, unbounded},
         {24, 24}},
        {"vertical stack adds rows and spacing",
         vstack({text("ab").frame(10, 10), text("abc").frame(20, 20)}, 5),
         {unbounded, unbounded},
         {20, 35}},
        {"horizontal stack adds columns",
         hstack({text("").frame(10, 10), text("").frame(20, 5)}, 2),
         {unbounded, unbounded},
         {32, 10}},
        {"padding is outside the frame",
         text("x").frame(10, 10).padding(Edge::horizontal, 20).padding(Edge::top, 3),
         {unbounded, unbounded},
         {50, 13}},
        {"filling the width takes a bounded proposal less the padding",
         text("x").fillWidth(36).padding(Edge::horizontal, 20),
         {260, unbounded},
         {260, 36}},
        {"plain buttons are their label",
         button(text("").frame(10, 10), [] {}).buttonStyle("plain"),
         {unbounded, unbounded},
         {10, 10}},
        {"other buttons add their bezel",
         button(text("").frame(10, 10), [] {}),
         {unbounded, unbounded},
         {26, 16}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Layout::measure(c.node, c.proposal), c.expected) << c.name;
    }
}

TEST(ViewTreeTest, QueriesFindNodesAndPressOnlyEnabledButtons) {
    // The two actions add different amounts, so the final count tells which ran: 1 means "Go" once
    // and "Stop" not at all, while a press that got through to "Stop" would add 10.
    int presses = 0;
    const auto tree = vstack({text("Title").id("title"), button("Go", [&] { ++presses; }),
                              button("Stop", [&] { presses += 10; }).disabled(), text("Footer")});

    EXPECT_EQ(ViewQuery::byKey(tree, "title")->text, "Title");
    EXPECT_EQ(ViewQuery::text(tree, "Missing"), nullptr);
    // Button labels count as texts too, and the result follows the order of the tree.
    EXPECT_THAT(ViewQuery::texts(tree), ElementsAre("Title", "Go", "Stop", "Footer"));
    EXPECT_TRUE(ViewQuery::button(tree, "Go")->press());
    EXPECT_FALSE(ViewQuery::button(tree, "Stop")->press());
    // A node without an action reports false, just as a disabled button does.
    EXPECT_FALSE(ViewQuery::text(tree, "Footer")->press());
    EXPECT_EQ(presses, 1);
}

class Counter : public ObservableObject {
  public:
    void increment() {
        // The value must change before observers are told, because a host that rebuilds during the
        // notification reads it in body().
        ++value;
        objectDidChange();
    }
    int value = 0;
};

// One text row per count, so that the tree grows as the counter does.
class CounterView : public View {
  public:
    explicit CounterView(std::shared_ptr<Counter> counter) : counter_(std::move(counter)) {}

    // With n rows the tree is 10 * n points high plus the button, since the stack has no spacing;
    // the host tests rely on this sum.
    ViewNode body() override {
        ++builds;
        std::vector<ViewNode> rows;
        for (int row = 0; row < counter_->value; ++row) {
            rows.push_back(text("row").frame(100, 10));
        }
        // The action holds the counter itself and not the view, so a tree kept longer than the
        // view can still run it.
        rows.push_back(button("More", [counter = counter_] { counter->increment(); }));
        return vstack(std::move(rows), 0);
    }
    std::vector<std::shared_ptr<ObservableObject>> observedObjects() const override { return {counter_}; }
    void onAppear() override { events.push_back("appear"); }
    void onDisappear() override { events.push_back("disappear"); }
    void layoutDidChange(Size size) override { measured.push_back(size.height); }

    int builds = 0;
    std::vector<std::string> events;
    std::vector<double> measured;

  private:
    std::shared_ptr<Counter> counter_;
};

TEST(HostingControllerTest, RebuildsOnChangesAndPublishesNewPreferredSizesOnly) {
    const auto counter = std::make_shared<Counter>();
    const auto view = std::make_shared<CounterView>(counter);
    HostingController host(view);
    std::vector<double> published;
    auto observation =
        host.observePreferredContentSize([&](const Size& size) { published.push_back(size.height); });

    // This raises the count to 1 before the sizing option is set, so the first size published
    // later already includes one row.
    counter->increment();
    EXPECT_TRUE(published.empty()) << "without the sizing option nothing is published";
    EXPECT_EQ(host.preferredContentSize(), Size{});

    host.setSizingOptions(SizingOptions::preferredContentSize);
    // One line of label text, 16 points, plus the 6 points the bezel adds to the height.
    const double button = 16 + 6;
    EXPECT_THAT(published, ElementsAre(10 + button)) << "the size it had when the option was set";

    // The press runs the whole chain before it returns: the action increments the counter, the
    // host rebuilds, and the height goes from 32 to 42. Nothing here waits, so the checks below
    // depend on that.
    ASSERT_TRUE(host.pressButton("More"));
    EXPECT_THAT(published, ElementsAre(10 + button, 20 + button));
    EXPECT_EQ(host.sizeThatFits(Size{480, unbounded}).height, 20 + button);
    // Two rows and the button's own label make three text nodes.
    EXPECT_EQ(ViewQuery::ofKind(host.tree(), NodeKind::text).size(), 3u);
    EXPECT_EQ(view->measured.back(), 20 + button);

    observation.cancel();
    counter->increment();
    EXPECT_EQ(published.size(), 2u) << "a cancelled observation hears nothing";
    // Cancelling stops only the callback. The host goes on rebuilding, and its preferred height is
    // now 30 + 22 = 52.
    EXPECT_EQ(host.preferredContentSize().height, 30 + button);
}

TEST(HostingControllerTest, ViewAppearsAndDisappearsOnceEachAndOutlivedModelsAreSafe) {
    auto counter = std::make_shared<Counter>();
    const auto view = std::make_shared<CounterView>(counter);
    {
        // The inner scope destroys the host while the view and the counter live on, which the last
        // check needs.
        HostingController host(view);
        host.viewDidAppear();
        // Repeated calls must not add a second event, so each pair leaves a single entry.
        host.viewDidAppear();
        host.viewDidDisappear();
        host.viewDidDisappear();
        EXPECT_THAT(view->events, ElementsAre("appear", "disappear"));
    }
    // Taken after the host is gone, so a rebuild caused by a leftover registration would show as a
    // higher count.
    const int builds = view->builds;
    counter->increment();
    EXPECT_EQ(view->builds, builds) << "the destroyed host no longer observes the model";
}

}  // namespace
}  // namespace quarn::platform::ui
