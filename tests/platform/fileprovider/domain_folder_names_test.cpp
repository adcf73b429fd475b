/*
 * Pins down how a display name turns into a folder name: cleaned, cut to a byte limit, and
 * numbered when the name is taken. The tests take folderBaseName, numberedFolderName and
 * uniqueFolderName in turn and check results with isSafeFolderName, whose own refusals are tested
 * apart, as is the UTF-8 check.
 */
#include "platform/fileprovider/domain_folder_names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/utf8.hpp"

namespace quarn::platform {
namespace {

using namespace std::string_literals;

struct NameCase {
    std::string displayName;
    std::string folder;
};

TEST(DomainFolderNamesTest, DisplayNamesBecomeSafeFolderNames) {
    // A run of slashes or control characters becomes one underscore, and none is left at the ends:
    // "/a//b/" gives "a_b". Leading dots go, but the slash after them stays as an underscore, so
    // "../../etc" gives "_.._etc". The s suffix keeps the null bytes inside a literal, and
    // "bad\xff" is split from "byte" because the b would be read as another hex digit.
    const NameCase cases[] = {
        {"My Files", "My Files"},
        {"", "Domain"},
        {"/", "Domain"},
        {".", "Domain"},
        {"..", "Domain"},
        {"...", "Domain"},
        {".hidden", "hidden"},
        {" . hidden ", "hidden"},
        {"a/b", "a_b"},
        {"/a//b/", "a_b"},
        {"../../etc", "_.._etc"},
        {"a\0b"s, "a_b"},
        {"\0"s, "Domain"},
        {"\0\0/\0"s, "Domain"},
        {"line\nbreak\ttab", "line_break_tab"},
        {"  padded  ", "padded"},
        {"Équipe — 東京", "Équipe — 東京"},
        {"bad\xff"
         "byte",
         "bad_byte"},
    };
    for (const auto& [displayName, folder] : cases) {
        SCOPED_TRACE(displayName);
        EXPECT_EQ(folderBaseName(displayName), folder);
        EXPECT_TRUE(isSafeFolderName(folder));
    }
}

TEST(DomainFolderNamesTest, AVeryLongNameIsCutAtACharacterWithRoomForANumber) {
    std::string longName;
    for (int i = 0; i < 200; ++i) {
        longName += "é";  // two bytes each
    }
    const std::string base = folderBaseName(longName);
    EXPECT_LE(base.size(), kMaxFolderBaseBytes);
    // Since the letters take two bytes, a cut between them loses at most one byte of the limit.
    EXPECT_GE(base.size(), kMaxFolderBaseBytes - 1);
    EXPECT_EQ(longName.compare(0, base.size(), base), 0);
    EXPECT_TRUE(isValidUtf8(base));
    EXPECT_TRUE(isSafeFolderName(numberedFolderName(base, 9999)));

    // A cut that ends on a space does not leave it at the end.
    const std::string spaced = std::string(kMaxFolderBaseBytes - 1, 'x') + " tail";
    // The space falls on the last byte allowed, so it survives the cut and must be trimmed
    // afterwards.
    EXPECT_EQ(folderBaseName(spaced), std::string(kMaxFolderBaseBytes - 1, 'x'));
}

TEST(DomainFolderNamesTest, AClashTakesTheNextFreeNumber) {
    EXPECT_EQ(uniqueFolderName("Files", {}), "Files");
    EXPECT_EQ(uniqueFolderName("Files", {"Files"}), "Files 2");
    // The lowest gap is taken: 2 is used and 3 is free, so the 4 does not matter.
    EXPECT_EQ(uniqueFolderName("Files", {"Files", "Files 2", "Files 4"}), "Files 3");
    EXPECT_EQ(uniqueFolderName("a/b", {"a_b"}), "a_b 2");
    EXPECT_EQ(uniqueFolderName("", {"Domain"}), "Domain 2");
}

TEST(DomainFolderNamesTest, OnlyPlainNamesCountAsSafe) {
    const std::string unsafe[] = {
        "",      ".",         "..",    ".x",     "a/b",  "/",
        "a\0b"s, "tab\there", " lead", "trail ", "\xff", std::string(kMaxFolderNameBytes + 1, 'x'),
    };
    for (const auto& name : unsafe) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(isSafeFolderName(name));
    }
    for (const std::string name : {"Files", "Files 2", "x.", "a..b", "東京"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isSafeFolderName(name));
    }
}

TEST(DomainFolderNamesTest, Utf8ValidityFollowsTheEncodingRules) {
    EXPECT_TRUE(isValidUtf8("plain"));
    EXPECT_TRUE(isValidUtf8("é東😀"));
    // In order: a lead byte without its follower, overlong forms of two and three bytes, a
    // surrogate (U+D800), a value above U+10FFFF, and a follower without a lead byte.
    for (const std::string bad :
         {"\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isValidUtf8(bad));
    }
}

}  // namespace
}  // namespace quarn::platform
