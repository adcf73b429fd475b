/*
 * Writes small files and checks what readSecretFile makes of them: one line comes back without its
 * line ending, and other content, a missing file or a folder ends in std::invalid_argument.
 */
#include "secret_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_xdg_environment.hpp"

namespace quarn::tools {
namespace {

TEST(SecretFileTest, ReadsOneLineAndRefusesAnEmptyMultiLineOrMissingFileWithoutShowingTheSecret) {
    testing::TempXdgEnvironment folder;
    const auto file = folder.root() / "secret";
    // Opening truncates the file, and the temporary stream closes at the end of the statement, so
    // the next read finds exactly this content.
    const auto write = [&](const std::string& content) { std::ofstream(file, std::ios::binary) << content; };

    struct Read {
        std::string content;
        std::string secret;
    };
    // One "\n" or "\r\n" is taken off the end and nothing else: " spaced tok " keeps both its
    // spaces.
    for (const auto& c : std::vector<Read>{{"tok-1\n", "tok-1"},
                                           {"tok-2\r\n", "tok-2"},
                                           {"tok-3", "tok-3"},
                                           {" spaced tok ", " spaced tok "}}) {
        write(c.content);
        EXPECT_EQ(readSecretFile(file), c.secret) << ::testing::PrintToString(c.content);
    }

    // "hidden-1\n\n" is refused because just one line ending is removed, which leaves a second
    // line. A lone "\r" inside the text is refused as well.
    for (const std::string content :
         {"", "\n", "\r\n", "hidden-1\nhidden-2\n", "hidden-1\n\n", "hidden\rx"}) {
        write(content);
        try {
            readSecretFile(file);
            ADD_FAILURE() << "accepted " << ::testing::PrintToString(content);
        } catch (const std::invalid_argument& error) {
            const std::string what = error.what();
            // The message has to name the file, so that the user knows which one to correct.
            EXPECT_NE(what.find(file.string()), std::string::npos) << what;
            EXPECT_EQ(what.find("hidden"), std::string::npos) << "the message shows the secret: " << what;
        }
    }
    EXPECT_THROW(readSecretFile(folder.root() / "missing"), std::invalid_argument);
    EXPECT_THROW(readSecretFile(folder.root()), std::invalid_argument) << "a folder is no secret file";
}

}  // namespace
}  // namespace quarn::tools
