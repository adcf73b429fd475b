/*
 * Checks that fileURL turns a path into a file URL, taking a relative path from the current
 * folder.
 */
#include "platform/appkit/file_url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quarn::platform {
namespace {

TEST(FileUrlTest, EverySegmentByteOutsideTheUnreservedSetIsPercentEncoded) {
    struct Case {
        std::string path;
        std::string url;
    };
    // Encoding goes byte by byte, whatever the text encoding: é becomes %C3%A9, and FF FE, which
    // is not valid UTF-8, is encoded too. Slashes stay as they are, doubled and trailing ones
    // included.
    const Case cases[] = {
        {"/", "file:///"},
        {"/tmp/a b", "file:///tmp/a%20b"},
        {"/x/My \"q\" 'f'", "file:///x/My%20%22q%22%20%27f%27"},
        {"/x/$(touch x)", "file:///x/%24%28touch%20x%29"},
        {"/x/`id`;|&<>", "file:///x/%60id%60%3B%7C%26%3C%3E"},
        {"/x/-rf", "file:///x/-rf"},
        {"/x/a%b+c?d#e=f", "file:///x/a%25b%2Bc%3Fd%23e%3Df"},
        {"/x/A-z_0.9~", "file:///x/A-z_0.9~"},
        {"/x/\xc3\xa9t\xc3\xa9", "file:///x/%C3%A9t%C3%A9"},
        {"/x/\xff\xfe\x01\n", "file:///x/%FF%FE%01%0A"},
        {"/x//y/", "file:///x//y/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fileURL(c.path), c.url);
    }
}

TEST(FileUrlTest, ARelativePathIsTakenFromTheCurrentFolder) {
    EXPECT_EQ(fileURL("rel dir/x"), fileURL(std::filesystem::current_path() / "rel dir/x"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(fileURL("rel dir/x").rfind("file:///", 0), 0u);
}

}  // namespace
}  // namespace quarn::platform
