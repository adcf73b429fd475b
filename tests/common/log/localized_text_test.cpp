/*
 * Checks how a user-visible text is chosen and how its placeholders are filled. A lookup tries the
 * installed translations first and then falls back to English, and the format functions put
 * arguments into the resulting pattern. The translations are shared by the whole process, so the
 * fixture clears them after each test.
 */
#include "common/log/localized_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::common {
namespace {

class LocalizedTextTest : public ::testing::Test {
  protected:
    void TearDown() override { LocalizedText::setTranslations({}); }
};

TEST_F(LocalizedTextTest, AnswersTheEnglishDefaultUntilATranslationIsInstalled) {
    EXPECT_EQ(LocalizedText::localized(texts::disconnectReasonAppTerminated),
              "Orvex Quarn needs to be running in order to sync files.");
    EXPECT_EQ(LocalizedText::localized("window.shareLink.title", "Share Link"), "Share Link");

    // Only this key is translated, so the other text must still answer in English.
    LocalizedText::setTranslations({{"window.shareLink.title", "Lien de partage"}});
    EXPECT_EQ(LocalizedText::localized("window.shareLink.title", "Share Link"), "Lien de partage");
    EXPECT_EQ(LocalizedText::localized(texts::disconnectReasonAppTerminated),
              "Orvex Quarn needs to be running in order to sync files.");

    // Each call replaces the whole table, so an empty one brings the default back.
    LocalizedText::setTranslations({});
    EXPECT_EQ(LocalizedText::localized("window.shareLink.title", "Share Link"), "Share Link");
}

TEST_F(LocalizedTextTest, AKeyWhoseDefaultIsAPlaceholderAnswersTheShippedEnglishText) {
    // The default "----" is no usable text, so the lookup answers from the shipped English texts
    // instead.
    const auto english = LocalizedText::localized("alert.storageMissing.message", "----");
    EXPECT_NE(english, "----");
    EXPECT_NE(english.find("storage pool"), std::string::npos) << english;

    // An installed translation still comes before the shipped text.
    LocalizedText::setTranslations({{"alert.storageMissing.message", "Pool introuvable"}});
    EXPECT_EQ(LocalizedText::localized("alert.storageMissing.message", "----"), "Pool introuvable");
}

TEST_F(LocalizedTextTest, FillsPlaceholdersInOrderAndNeverReadsArgumentsAsFormats) {
    struct Case {
        const char* pattern;
        std::vector<std::string> arguments;
        const char* expected;
    };
    // Inserted text is not scanned again: "%@ and %@" with "%@" and "b" gives "%@ and b". A
    // placeholder without an argument stays visible, and surplus arguments are ignored. "%%"
    // becomes "%", while a lone "%" or an unsupported form such as "%s" is kept as it stands.
    const Case cases[] = {
        {"Release Offline Storage — %@", {"Home"}, "Release Offline Storage — Home"},
        {"%@ Link Copied.", {"Public"}, "Public Link Copied."},
        {"%@ and %@", {"%@", "b"}, "%@ and b"},
        {"%@ then %@", {"%s%n%x", "{}"}, "%s%n%x then {}"},
        {"Released %lld of %lld files.", {"3", "10"}, "Released 3 of 10 files."},
        {"Missing %@ and %@", {"one"}, "Missing one and %@"},
        {"Extra %@", {"one", "two"}, "Extra one"},
        {"Orvex Quarn Storage Is 90% Full", {}, "Orvex Quarn Storage Is 90% Full"},
        {"100%% sure %@", {"x"}, "100% sure x"},
        {"%s %d %", {"x"}, "%s %d %"},
        {"", {"x"}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalizedText::formatTexts(c.pattern, c.arguments), c.expected) << c.pattern;
    }
}

TEST_F(LocalizedTextTest, FormatTakesTextsAndIntegers) {
    // An int and a long long both fill %lld, so callers need no casts.
    EXPECT_EQ(LocalizedText::format("Releasing %lld of %lld files...", 2, 7LL), "Releasing 2 of 7 files...");
    const std::string name = "Home";
    EXPECT_EQ(LocalizedText::format("Share %@ (%@)", name, "console"), "Share Home (console)");
    EXPECT_EQ(LocalizedText::format("Error: %@", std::string_view("bad %@")), "Error: bad %@");
}

}  // namespace
}  // namespace quarn::common
