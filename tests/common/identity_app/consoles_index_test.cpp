/*
 * Writes lists of console entries through ConsolesIndex and reads them back, looking also at the
 * JSON file itself. The fixture's environment decides where the index lies, so the tests can put
 * damaged text or a link in its place. A write renames a new file over the old one, which is what
 * spares a link's target; a read drops what it cannot use and does not fail.
 */
#include "common/identity_app/consoles_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/environment_fixture.hpp"
#include "support/test_files.hpp"

namespace quarn::common {
namespace {

namespace fs = std::filesystem;
using Entry = ConsolesIndex::Entry;
using quarn::testing::readText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ConsolesIndexTest : public quarn::testing::EnvironmentTest {
  protected:
    fs::path groupDir() const {
        return environment_.folders.groupDir(environment_.settings.extensionAppGroup);
    }

    ConsolesIndex index_{environment_};

    // One entry has its optional fields set and the other has none, so the two cover both forms in
    // the file.
    const Entry full_ = ConsolesIndex::makeEntry("com.orvex.quarn_c1", "c1", "Home", "u1", "s1", "Main site");
    const Entry bare_ = ConsolesIndex::makeEntry("com.orvex.quarn_c2", "c2", std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt);
};

TEST_F(ConsolesIndexTest, WritesThePrivateIndexInTheExtensionGroupAndReadsItBack) {
    ASSERT_TRUE(index_.write({full_, bare_}));

    EXPECT_EQ(index_.file(), groupDir() / "consoles.json");
    EXPECT_THAT(index_.read(), ElementsAre(full_, bare_));

    struct stat info {};
    ASSERT_EQ(::lstat(index_.file().c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits too, so the mode has to be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Only the index is left: the temporary file was renamed into place.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(groupDir())) {
        names.push_back(entry.path().filename());
    }
    EXPECT_THAT(names, ElementsAre("consoles.json"));
}

TEST_F(ConsolesIndexTest, AbsentFieldsAreLeftOutOfTheFile) {
    ASSERT_TRUE(index_.write({bare_, full_}));

    const auto document = nlohmann::json::parse(readText(index_.file()));
    EXPECT_EQ(document.at("version"), 1);
    // Comparing the whole object shows that absent fields have no key at all, not a null value.
    EXPECT_EQ(document.at("consoles").at(0),
              (nlohmann::json{{"domainId", "com.orvex.quarn_c2"}, {"consoleId", "c2"}}));
    EXPECT_EQ(document.at("consoles").at(1).at("siteName"), "Main site");
}

TEST_F(ConsolesIndexTest, EachWriteReplacesTheWholeIndexAnEmptyListToo) {
    ASSERT_TRUE(index_.write({full_, bare_}));
    ASSERT_TRUE(index_.write({bare_}));
    EXPECT_THAT(index_.read(), ElementsAre(bare_));

    // An empty list still leaves a file with an empty array, which replaces the earlier entries.
    ASSERT_TRUE(index_.write({}));
    EXPECT_THAT(index_.read(), IsEmpty());
    EXPECT_EQ(nlohmann::json::parse(readText(index_.file())).at("consoles"), nlohmann::json::array());
}

TEST_F(ConsolesIndexTest, ALinkInPlaceOfTheIndexIsReplacedNotWrittenThrough) {
    // Writing through the link would overwrite this file, whereas a rename replaces the link
    // itself.
    const fs::path victim = xdg_.root() / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::create_directories(groupDir());
    fs::create_symlink(victim, groupDir() / "consoles.json");

    ASSERT_TRUE(index_.write({full_}));

    EXPECT_EQ(readText(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(index_.file()));
    EXPECT_THAT(index_.read(), ElementsAre(full_));
}

TEST_F(ConsolesIndexTest, ReadingSkipsWhatIsNotAnIndexEntry) {
    fs::create_directories(groupDir());
    struct Case {
        const char* text;
        std::vector<Entry> expected;
    };
    // Unusable entries are skipped one by one: of the five in the longer list, only the first has
    // both ids as non-empty texts. A wrong type in an optional field costs just that field, so the
    // entry with a siteName of 5 still reads as bare_.
    const Case cases[] = {
        {"", {}},
        {"not json", {}},
        {R"([1, 2])", {}},
        {R"({"consoles": {}})", {}},
        {R"({"consoles": [{"domainId": "com.orvex.quarn_c2", "consoleId": "c2"}, {"consoleId": "c3"},
                          {"domainId": "d", "consoleId": ""}, 7, {"domainId": 1, "consoleId": "c4"}]})",
         {bare_}},
        {R"({"consoles": [{"domainId": "com.orvex.quarn_c2", "consoleId": "c2", "siteName": 5}]})", {bare_}},
    };
    for (const auto& c : cases) {
        // The stream is a temporary that closes at the semicolon, so the text is in the file
        // before the read.
        std::ofstream(groupDir() / "consoles.json", std::ios::trunc) << c.text;
        EXPECT_EQ(index_.read(), c.expected) << c.text;
    }
}

TEST_F(ConsolesIndexTest, NoIndexReadsAsEmpty) {
    EXPECT_THAT(index_.read(), IsEmpty());
}

}  // namespace
}  // namespace quarn::common
