/*
 * Covers the pasteboard's items and change count, the save panel's way from begin to its
 * completion handler, and the PNG codec's round trip. A save panel is shown, and its response
 * delivered, by jobs of the main loop, so the tests call runUntilIdle after begin and again after
 * a reply given later. The scripted presenter either answers at once through its hook or keeps the
 * reply for the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/pasteboard.hpp"
#include "platform/appkit/png_codec.hpp"
#include "platform/appkit/save_panel.hpp"
#include "runtime/diagnostics.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Makes a square image of one-byte pixels, all 255, at one point per pixel. The number of pixels
// must be width times height, so grey(2) holds four.
ui::Image grey(std::size_t side) {
    auto bitmap = std::make_shared<ui::Bitmap>();
    bitmap->width = side;
    bitmap->height = side;
    bitmap->pixels.assign(side * side, 255);
    bitmap->pointSize = ui::Size{static_cast<double>(side), static_cast<double>(side)};
    return ui::Image::ofBitmap(std::move(bitmap));
}

TEST(PasteboardTest, HoldsTextAndImagesAndCountsEveryChange) {
    Pasteboard pasteboard;
    EXPECT_EQ(pasteboard.changeCount(), 0);
    EXPECT_EQ(pasteboard.clearContents(), 1);
    pasteboard.setString("first");
    pasteboard.setString("second");
    EXPECT_EQ(pasteboard.items().size(), 1u) << "a string replaces the item of its type";
    EXPECT_EQ(pasteboard.stringForType(), "second");
    // Clearing counted as 1, "first" as 2 and "second" as 3: replacing an item is a change
    // although the number of items stays the same.
    EXPECT_EQ(pasteboard.changeCount(), 3);

    // The image joins the string instead of replacing it, and the whole call counts as one change.
    EXPECT_TRUE(pasteboard.writeObjects({grey(2)}));
    EXPECT_EQ(pasteboard.items().size(), 2u);
    // The good image ahead of the empty one is not written either, so both the items and the count
    // stay as they were.
    EXPECT_FALSE(pasteboard.writeObjects({grey(2), ui::Image{}})) << "an empty image is refused whole";
    EXPECT_EQ(pasteboard.items().size(), 2u);
    EXPECT_EQ(pasteboard.changeCount(), 4);

    pasteboard.clearContents();
    EXPECT_THAT(pasteboard.items(), IsEmpty());
    EXPECT_EQ(pasteboard.stringForType(), std::nullopt);
    EXPECT_EQ(pasteboard.changeCount(), 5);
}

class SavePanelTest : public testing::ManualClockTest {};

// Answers each panel as the test says, and remembers what it was shown.
class TestSavePanelPresenter : public SavePanelPresenter {
  public:
    void present(const SavePanel& panel, SavePanelReply reply) override {
        shown.push_back(panel.nameFieldStringValue());
        if (answer) {
            answer(reply);
        } else {
            // Leaves the panel open; the test answers it later through this copy.
            held.push_back(reply);
        }
    }

    std::function<void(const SavePanelReply&)> answer;
    std::vector<std::string> shown;
    std::vector<SavePanelReply> held;
};

TEST_F(SavePanelTest, AnswersLaterExactlyOnceAndKeepsItselfAliveUntilThen) {
    const auto presenter = std::make_shared<TestSavePanelPresenter>();
    std::vector<ModalResponse> responses;
    std::optional<std::filesystem::path> chosen;
    std::weak_ptr<SavePanel> weak;
    {
        // The test's only owning pointer ends with this block. From then on the panel has to be
        // kept alive from elsewhere until it is answered.
        const auto panel = SavePanel::make(clock_.loop(), presenter);
        weak = panel;
        panel->setAllowedContentTypes({"png"});
        panel->setNameFieldStringValue("code.png");
        // The handler gets a weak pointer, because an owning one could let the panel hold itself
        // through its own handler and would spoil the lifetime checks.
        panel->begin([&, weakPanel = std::weak_ptr<SavePanel>(panel)](ModalResponse response) {
            responses.push_back(response);
            chosen = weakPanel.lock()->url();
        });
        EXPECT_THAT(presenter->shown, IsEmpty()) << "begin returns before the panel is shown";
    }
    clock_.runUntilIdle();
    ASSERT_THAT(presenter->shown, ElementsAre("code.png"));
    ASSERT_FALSE(weak.expired()) << "the shown panel lives until answered";

    presenter->held.front().ok("/tmp/chosen/report");
    EXPECT_THAT(responses, IsEmpty()) << "never answered inside the reply";
    // The first answer counts. This cancel comes before the handler has run and must still not
    // replace the ok or add a second response.
    presenter->held.front().cancel();
    clock_.runUntilIdle();
    EXPECT_THAT(responses, ElementsAre(ModalResponseCode::ok));
    EXPECT_EQ(chosen, std::filesystem::path("/tmp/chosen/report.png")) << "the allowed extension is added";
    // The kept reply may still refer to the panel, so it is dropped before checking that nothing
    // else holds on to it.
    presenter->held.clear();
    EXPECT_TRUE(weak.expired());
}

TEST_F(SavePanelTest, KeepsAnAllowedExtensionInAnyCaseAndReportsOkWithoutAFileAndCancel) {
    const auto presenter = std::make_shared<TestSavePanelPresenter>();
    struct Case {
        std::function<void(const SavePanelReply&)> answer;
        ModalResponse response;
        std::optional<std::filesystem::path> url;
    };
    // Only the last extension counts, and case is ignored: code.PNG is left alone, while
    // code.png.txt ends in .txt and gets .png added. An ok may also come without a file, so a
    // caller has to check url() as well as the response.
    const std::vector<Case> cases{
        {[](const SavePanelReply& r) { r.ok("/x/code.PNG"); }, ModalResponseCode::ok, "/x/code.PNG"},
        {[](const SavePanelReply& r) { r.ok("/x/code.png.txt"); }, ModalResponseCode::ok,
         "/x/code.png.txt.png"},
        {[](const SavePanelReply& r) { r.okWithoutFile(); }, ModalResponseCode::ok, std::nullopt},
        {[](const SavePanelReply& r) { r.cancel(); }, ModalResponseCode::cancel, std::nullopt},
    };
    for (const auto& c : cases) {
        presenter->answer = c.answer;
        const auto panel = SavePanel::make(clock_.loop(), presenter);
        panel->setAllowedContentTypes({"png"});
        std::optional<ModalResponse> response;
        panel->begin([&](ModalResponse r) { response = r; });
        clock_.runUntilIdle();
        EXPECT_EQ(response, c.response);
        EXPECT_EQ(panel->url(), c.url);
    }
}

TEST_F(SavePanelTest, WithoutAPresenterItLogsTheNameAndCancels) {
    std::vector<std::string> lines;
    runtime::setDiagnosticSink(
        [&](runtime::DiagnosticLevel, std::string_view line) { lines.emplace_back(line); });
    // No presenter is passed, so the panel answers itself. The handler still runs, with cancel,
    // and the caller is not left waiting.
    const auto panel = SavePanel::make(clock_.loop());
    panel->setNameFieldStringValue("report.pdf_X.png");
    std::optional<ModalResponse> response;
    panel->begin([&](ModalResponse r) { response = r; });
    clock_.runUntilIdle();
    // The sink refers to the local `lines`, so it is removed before the test returns.
    runtime::setDiagnosticSink({});
    EXPECT_EQ(response, ModalResponseCode::cancel);
    EXPECT_THAT(lines, ElementsAre("Save panel \"report.pdf_X.png\" — cancelled (no user to answer)"));
}

TEST(PngCodecTest, WritesEightBitGreyThatReadsBack) {
    ui::Bitmap bitmap;
    bitmap.width = 3;
    bitmap.height = 2;
    // Six one-byte pixels for three by two. The 128 shows that shades between black and white
    // survive the round trip as well.
    bitmap.pixels = {0, 255, 0, 255, 0, 128};
    const auto png = pngData(bitmap);
    ASSERT_TRUE(png);
    const auto back = bitmapFromPng(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 3u);
    EXPECT_EQ(back->height, 2u);
    EXPECT_EQ(back->pixels, bitmap.pixels);

    // Five pixels no longer fill three by two. This, a bitmap without any size and bytes that are
    // no PNG all give an empty result rather than an exception.
    bitmap.pixels.pop_back();
    EXPECT_FALSE(pngData(bitmap)) << "pixels that do not fill the size";
    EXPECT_FALSE(pngData(ui::Bitmap{}));
    const std::vector<std::uint8_t> notPng{1, 2, 3};
    EXPECT_FALSE(bitmapFromPng(notPng));
}

}  // namespace
}  // namespace quarn::platform
