/*
 * Exercises file transfers confined to one shared directory, using real files and descriptors. A
 * download is written through its descriptor and takes the target's name on commit; going out of
 * scope without one discards the data. The tests list the directory afterwards to catch leftover
 * temporary files, and expect invalidArgument for refused paths.
 */
#include "common/console_client/transfer_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/service/quarn_types.hpp"
#include "support/environment_fixture.hpp"

namespace quarn::common {
namespace {

// Sorted because directory iteration has no fixed order and callers compare the list as a whole.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An empty result means nothing was thrown. An exception other than SDKError passes through and
// fails the test.
std::optional<SDKErrorCode> errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SDKError& error) {
        return error.code();
    }
    return std::nullopt;
}

class TransferFilesTest : public testing::EnvironmentTest {
  protected:
    TransferFilesTest() { std::filesystem::create_directories(area_.directory() / "op"); }

    SharedTransferPaths area_{environment_};
};

TEST_F(TransferFilesTest, ADownloadReplacesItsTargetOnlyWhenCommitted) {
    const auto target = area_.directory() / "op" / "file.bin";
    std::ofstream(target) << "old";
    {
        DownloadFile download(area_, target.string());
        ASSERT_EQ(::write(download.fd(), "new!", 4), 4);
        EXPECT_EQ(namesIn(target.parent_path()).size(), 2u) << "a temporary file beside the target";
        download.commit();
    }
    std::stringstream text;
    text << std::ifstream(target).rdbuf();
    EXPECT_EQ(text.str(), "new!");
    EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"file.bin"});

    {
        // No commit follows, so the destructor at the closing brace has to remove the temporary
        // file.
        DownloadFile abandoned(area_, target.string());
        ASSERT_EQ(::write(abandoned.fd(), "partial", 7), 7);
    }
    EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"file.bin"});
    std::stringstream kept;
    kept << std::ifstream(target).rdbuf();
    EXPECT_EQ(kept.str(), "new!") << "an abandoned download leaves the target alone";

    DownloadFile atTheTop(area_, (area_.directory() / "top.bin").string());
    atTheTop.commit();
    EXPECT_TRUE(std::filesystem::exists(area_.directory() / "top.bin"));
}

TEST_F(TransferFilesTest, PathsThatLeaveTheAreaOrPassALinkAreRefused) {
    const auto outside = xdg_.root() / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, area_.directory() / "link");
    std::ofstream(outside / "secret") << "s";
    std::filesystem::create_symlink(outside / "secret", area_.directory() / "op" / "alias");
    const auto inside = area_.directory().string();
    // The paths fail on different grounds: outside the area, dot segments even where they would
    // resolve inside, a link on the way, the area itself, a relative path. The -sibling path
    // begins with the area's own text, so a plain string prefix test would let it in.
    for (const std::string& path :
         {(outside / "x").string(), inside + "/op/../../x", inside + "/./op/x", inside + "/link/x", inside,
          std::string("op/x"), inside + "-sibling/x", std::string()}) {
        EXPECT_EQ(errorOf([&] { DownloadFile(area_, path); }), SDKErrorCode::invalidArgument) << path;
    }
    // An upload adds a missing file, a folder, and a link as the last part of the path.
    for (const std::string& path : {(outside / "secret").string(), inside + "/link/secret",
                                    inside + "/op/alias", inside + "/op/missing", inside + "/op"}) {
        EXPECT_EQ(errorOf([&] { UploadFile(area_, path); }), SDKErrorCode::invalidArgument) << path;
    }
    // A refused download must not have created x outside the area, directly or through the link.
    EXPECT_EQ(namesIn(outside), std::vector<std::string>{"secret"});
}

TEST_F(TransferFilesTest, AnUploadOpensTheStagedFileWithItsSize) {
    std::ofstream(area_.directory() / "op" / "staged") << "twelve bytes";
    const UploadFile upload(area_, (area_.directory() / "op" / "staged").string());
    EXPECT_EQ(upload.size, 12u);
    char buffer[16] = {};
    // The buffer holds 16 bytes, so getting 12 shows that reading starts at the beginning and that
    // the size matches the content.
    EXPECT_EQ(::read(upload.file.fd(), buffer, sizeof buffer), 12);
}

}  // namespace
}  // namespace quarn::common
