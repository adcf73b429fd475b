/*
 * Drives the share link view through its body tree and its copy and download methods, and observes
 * the results in a scripted pasteboard, save panel and notice list. Downloads run in two stages:
 * the call only queues work, and the test clock must run until idle before the panel, the file and
 * the notice can be checked. The later tests cover how item names become file names that stay
 * within one folder and 255 bytes.
 */
#include "sharelink/share_link_display_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/png_codec.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "platform/ui/view_query.hpp"
#include "share_link_fixture.hpp"
#include "sharelink/qr_code.hpp"

namespace quarn {
namespace {

namespace ui = platform::ui;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Notice;
using Answer = testing::ScriptedSavePanelPresenter::Answer;

constexpr const char* kUrl = "https://share.example.test/s/Tok3n";

class ShareLinkDisplayViewTest : public testing::ShareLinkTest {
  protected:
    // The edit callback captures the fixture, which outlives the views made here, and counts
    // presses so that a test can tell one call from none.
    std::shared_ptr<ShareLinkDisplayView> makeView(std::optional<std::string> itemName) {
        return std::make_shared<ShareLinkDisplayView>(
            kUrl, std::move(itemName), [this] { ++editRequests_; }, common::OVXNotificationSender(bus_),
            shareLinkEnvironment());
    }

    // Lists one level only and includes folders, so a leftover temporary file or an unexpected
    // directory shows up in the comparison.
    std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            files.push_back(entry.path());
        }
        return files;
    }

    std::filesystem::path makeFolder(const std::string& name) {
        const auto folder = xdg_.root() / name;
        std::filesystem::create_directories(folder);
        return folder;
    }

    int editRequests_ = 0;
};

TEST_F(ShareLinkDisplayViewTest, LaysOutTheLinkTheCodeAndTheActions) {
    const auto view = makeView("report.pdf");
    const auto tree = view->body();
    const auto* url = ui::ViewQuery::byKey(tree, "shareURL");
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->text, kUrl);
    EXPECT_EQ(url->look.lineLimit, 1);
    EXPECT_EQ(url->look.truncationMode, "middle");
    EXPECT_EQ(ui::ViewQuery::byKey(tree, "copyLink")->look.help, "Copy link");
    const auto* code = ui::ViewQuery::byKey(tree, "qrCode");
    ASSERT_NE(code, nullptr);
    EXPECT_FALSE(code->look.interpolated) << "the code is drawn without smoothing";
    EXPECT_EQ(code->layout.width, 250);
    EXPECT_EQ(code->layout.height, 250);
    ASSERT_TRUE(code->image.bitmap);
    EXPECT_EQ(code->image.bitmap->pointSize, (ui::Size{250, 250}));
    // The copy-link button adds no entry to this list; its wording is checked through the help
    // text above.
    EXPECT_THAT(ui::ViewQuery::texts(tree),
                ElementsAre("Share Link", kUrl, "QR Code", "Copy QR Code", "Download QR Code", "Edit Link"));

    ui::ViewQuery::byKey(tree, "editLink")->press();
    EXPECT_EQ(editRequests_, 1);
}

TEST_F(ShareLinkDisplayViewTest, CopiesTheLinkAndTheCodeWithTheirNotices) {
    // Content placed beforehand shows that a copy replaces the pasteboard instead of adding to it.
    copyEarlierContents();
    const auto view = makeView("report.pdf");

    view->copyLink();
    ASSERT_EQ(pasteboard_.items().size(), 1u) << "the earlier image is cleared too";
    EXPECT_EQ(pasteboard_.stringForType(), kUrl);

    view->copyQRCode();
    ASSERT_EQ(pasteboard_.items().size(), 1u) << "exactly one object after a copy of the code";
    const auto& image = pasteboard_.items().front().image;
    ASSERT_TRUE(image.bitmap);
    EXPECT_EQ(image.bitmap->pointSize, (ui::Size{500, 500}));
    // The code is copied as an image alone, so the link must not be left behind as text.
    EXPECT_EQ(pasteboard_.stringForType(), std::nullopt);
    copyEarlierContents();
    view->copyQRCode();
    EXPECT_EQ(pasteboard_.items().size(), 1u) << "the earlier text and image are cleared";

    const auto nameless = makeView(std::nullopt);
    nameless->copyLink();
    // The name fills the placeholder once, as it stands.
    makeView("50%@ off %%.pdf")->copyLink();
    // Without a name the placeholder becomes empty and the space after it stays, which gives the
    // leading blank in the fourth notice.
    EXPECT_THAT(notices(), ElementsAre(Notice{"Quarn Test", "report.pdf Link Copied."},
                                       Notice{"Quarn Test", "report.pdf QR Code Copied."},
                                       Notice{"Quarn Test", "report.pdf QR Code Copied."},
                                       Notice{"Quarn Test", " Link Copied."},
                                       Notice{"Quarn Test", "50%@ off %%.pdf Link Copied."}));
}

TEST_F(ShareLinkDisplayViewTest, ButtonsOfATreeThatOutlivesItsViewDoNothing) {
    // The temporary shared pointer ends with this statement, so the view is gone while its tree
    // and button actions live on. An action that held a raw pointer to the view would use freed
    // memory when pressed.
    const auto tree = makeView("report.pdf")->body();
    for (const char* key : {"copyLink", "copyQR", "downloadQR", "editLink"}) {
        SCOPED_TRACE(key);
        const auto* button = ui::ViewQuery::byKey(tree, key);
        ASSERT_NE(button, nullptr);
        button->press();
    }
    // Queued work gets its chance to run first; otherwise a late save panel would go unnoticed by
    // the checks below.
    clock_.runUntilIdle();
    EXPECT_THAT(pasteboard_.items(), IsEmpty());
    EXPECT_THAT(savePanels_->shownNames, IsEmpty());
    EXPECT_EQ(editRequests_, 0);
    EXPECT_THAT(notices(), IsEmpty());
}

TEST_F(ShareLinkDisplayViewTest, SavesTheCodeAsAThousandPixelPngAfterTheUserAnswers) {
    const auto folder = makeFolder("chosen");
    savePanels_->answer = Answer::okInFolder;
    savePanels_->folder = folder;
    // The view is released as soon as this statement ends, so the queued save has to work without
    // the caller keeping the view alive.
    makeView("report.pdf")->downloadQRCode();
    EXPECT_THAT(savePanels_->shownNames, IsEmpty()) << "the panel is shown after the call returned";
    EXPECT_THAT(filesIn(folder), IsEmpty());

    clock_.runUntilIdle();
    ASSERT_EQ(savePanels_->shownNames.size(), 1u);
    EXPECT_THAT(savePanels_->allowedTypes, ElementsAre("png"));
    const auto& name = savePanels_->shownNames.front();
    // The item name is followed by an underscore and an upper-case version 4 UUID: the third group
    // starts with 4 and the fourth with 8, 9, A or B.
    EXPECT_THAT(name,
                ::testing::MatchesRegex("report\\.pdf_[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                        "[0-9A-F]{12}\\.png"));
    const auto files = filesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.front().filename(), name);
    std::ifstream in(files.front(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const auto png = platform::bitmapFromPng(bytes);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 1000u);
    EXPECT_EQ(png->height, 1000u);
    // Decoded pixels are compared rather than file bytes, so the result does not hang on how the
    // PNG was compressed.
    EXPECT_EQ(png->pixels, makeQRCode(kUrl, 1000)->bitmap->pixels);
    EXPECT_THAT(notices(), ElementsAre(Notice{"Quarn Test", "report.pdf QR Code Downloaded."}));
}

TEST_F(ShareLinkDisplayViewTest, ANamelessItemProposesTheUuidAlone) {
    makeView(std::nullopt)->downloadQRCode();
    clock_.runUntilIdle();
    ASSERT_EQ(savePanels_->shownNames.size(), 1u);
    // The class has no underscore, so a separator left over from the absent name would fail the
    // match.
    EXPECT_THAT(savePanels_->shownNames.front(), ::testing::MatchesRegex("[0-9A-F-]{36}\\.png"));
}

TEST_F(ShareLinkDisplayViewTest, CancelOkWithoutAFileAndAFailedWriteWriteNothingAndPostNothing) {
    const auto folder = makeFolder("chosen");
    // Two ways to end without a target: the user cancels, or confirms while the panel gives no
    // file.
    for (const auto answer : {Answer::cancel, Answer::okWithoutFile}) {
        savePanels_->answer = answer;
        makeView("report.pdf")->downloadQRCode();
        clock_.runUntilIdle();
    }
    // A folder that does not exist, and a name taken by a folder that the file cannot replace.
    savePanels_->answer = Answer::okInFolder;
    savePanels_->folder = folder / "missing";
    makeView("report.pdf")->downloadQRCode();
    clock_.runUntilIdle();

    // Holding the answer lets the test read the proposed name first and then block exactly that
    // path.
    savePanels_->answer = Answer::hold;
    makeView("report.pdf")->downloadQRCode();
    clock_.runUntilIdle();
    ASSERT_EQ(savePanels_->held.size(), 1u);
    const auto taken = folder / savePanels_->shownNames.back();
    // The folder is not empty, so neither a rename over it nor a plain removal can succeed.
    std::filesystem::create_directories(taken / "inside");
    savePanels_->held.front().ok(taken);
    // A second answer from the same panel must be ignored; a file by this name would break the
    // folder listing below.
    savePanels_->held.front().ok(folder / "second-answer.png");
    clock_.runUntilIdle();

    EXPECT_THAT(filesIn(folder), ElementsAre(taken)) << "no partial or temporary file";
    EXPECT_TRUE(std::filesystem::is_directory(taken / "inside")) << "what was there is kept";
    // One panel each for cancel, no file, the missing folder and the held answer; the list grows
    // across all four downloads.
    EXPECT_EQ(savePanels_->shownNames.size(), 4u);
    EXPECT_THAT(notices(), IsEmpty());
}

TEST_F(ShareLinkDisplayViewTest, AFailedReplaceKeepsTheEarlierFile) {
    const auto folder = makeFolder("chosen");
    savePanels_->answer = Answer::hold;
    makeView("report.pdf")->downloadQRCode();
    clock_.runUntilIdle();
    // The inner scope on the next line closes the stream, so the earlier text is on disk before
    // the size limit applies.
    const auto target = folder / "code.png";
    { std::ofstream(target) << "earlier"; }
    // A file size limit stands for a full disk: the temporary file cannot take the code.
    struct rlimit before {};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails with
    // an error that the code can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = before;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard
    // limit again afterwards.
    limit.rlim_cur = 512;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    savePanels_->held.front().ok(target);
    // The write happens in here, so the limit must stay in force until the queue is empty. It is
    // lifted before the checks, as it holds for the whole process.
    clock_.runUntilIdle();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    // The target alone remains, which also shows that the unfinished temporary file was removed.
    EXPECT_THAT(filesIn(folder), ElementsAre(target));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
    EXPECT_THAT(notices(), IsEmpty());
}

// An item name that is unfit as a file name, with the start its written file must have; the UUID
// after it differs on each run.
struct HostileName {
    std::string name;
    std::string expectedStart;
};

// Reuses the view fixture and its scripted panel, and adds the parameter through
// WithParamInterface because the base is not a parameterised test.
class HostileNameTest : public ShareLinkDisplayViewTest, public ::testing::WithParamInterface<HostileName> {};

TEST_P(HostileNameTest, GiveOneFileInsideTheChosenFolder) {
    const auto folder = makeFolder("chosen");
    savePanels_->answer = Answer::okInFolder;
    savePanels_->folder = folder;
    makeView(GetParam().name)->downloadQRCode();
    clock_.runUntilIdle();

    const auto files = filesIn(folder);
    // A slash left in the name would point into another folder, and the chosen one would then not
    // hold exactly one file.
    ASSERT_EQ(files.size(), 1u);
    const auto written = files.front().filename().string();
    EXPECT_TRUE(written.starts_with(GetParam().expectedStart)) << written;
    EXPECT_LE(written.size(), 255u);
    EXPECT_TRUE(written.ends_with(".png"));
    EXPECT_THAT(filesIn(folder.parent_path()), ::testing::Contains(folder));
}

// Slashes and control characters each become one underscore, while dots stay: "../x" gives ".._x".
// The NUL case passes its length of 8, since a plain literal would end at "nul".
INSTANTIATE_TEST_SUITE_P(Names, HostileNameTest,
                         ::testing::Values(HostileName{"../x", ".._x_"}, HostileName{"a/b", "a_b_"},
                                           HostileName{"line\nbreak", "line_break_"},
                                           HostileName{std::string("nul\0byte", 8), "nul_byte_"},
                                           HostileName{std::string(300, 'n'), std::string(214, 'n') + "_"}));

struct FileNameCase {
    std::optional<std::string> itemName;
    std::string expected;
};

class ProposedFileNameTest : public ::testing::TestWithParam<FileNameCase> {};

// Calls the naming function directly with a fixed UUID, so whole names can be compared instead of
// patterns.
TEST_P(ProposedFileNameTest, KeepsOrdinaryNamesAndFitsTheRestIn255Bytes) {
    const std::string uuid = "0123ABCD-0000-4000-8000-000000000000";
    const auto name = proposedQRFileName(GetParam().itemName, uuid);
    EXPECT_EQ(name, GetParam().expected);
    EXPECT_LE(name.size(), 255u);
}

const std::string kUuid = "0123ABCD-0000-4000-8000-000000000000";
// 107 two-byte characters (214 bytes) fill the room; one more is cut whole, never in half.
const std::string kAccents = [] {
    std::string text;
    for (int i = 0; i < 108; ++i) {
        text += "\xC3\xA9";
    }
    return text;
}();

// The room for the item name is 255 - 1 - 36 - 4 = 214 bytes, after the underscore, the UUID and
// ".png". With a leading "x", 213 bytes are left for two-byte characters, so 106 of them fit: 212
// bytes, and one byte stays unused.
INSTANTIATE_TEST_SUITE_P(
    Names, ProposedFileNameTest,
    ::testing::Values(FileNameCase{"report.pdf", "report.pdf_" + kUuid + ".png"},
                      FileNameCase{std::nullopt, kUuid + ".png"},
                      FileNameCase{"tab\there\x7f", "tab_here__" + kUuid + ".png"},
                      FileNameCase{std::string(214, 'a'), std::string(214, 'a') + "_" + kUuid + ".png"},
                      FileNameCase{std::string(215, 'a'), std::string(214, 'a') + "_" + kUuid + ".png"},
                      FileNameCase{kAccents, kAccents.substr(0, 214) + "_" + kUuid + ".png"},
                      FileNameCase{"x" + kAccents, "x" + kAccents.substr(0, 212) + "_" + kUuid + ".png"}));

}  // namespace
}  // namespace quarn
