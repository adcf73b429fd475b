#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/monitors/folder_enumeration_monitor.hpp"
#include "common/service/quarn_service.hpp"
#include "console_client_fixture.hpp"

namespace quarn::common {

void PrintTo(const FolderEnumerationMonitor::Page& page, std::ostream* out) {
    *out << page.itemCount << " item(s)" << (page.hasMore ? ", more to come" : ", the last");
}

}  // namespace quarn::common

namespace quarn::testing {
namespace {

using Page = common::FolderEnumerationMonitor::Page;

class FolderEnumerationPagesTest : public ConsoleClientTest {
  protected:
    void SetUp() override {
        ConsoleClientTest::SetUp();
        connect();
    }

    // Lists `folder` through the client, `limit` items a page, following the console's cursor for as long
    // as the monitor reads a page as announcing more (at most 10 pages); the pages as the monitor reads them.
    std::vector<Page> pagesOf(const std::string& folder, int limit) {
        std::vector<Page> pages;
        std::optional<std::string> cursor;
        while (pages.size() < 10) {
            const auto answer = run(client_->enumerateItems(kConsoleId, idOf(folder), limit, cursor, false));
            const auto page = Page::fromResponseData(answer.data);
            if (!page) {
                ADD_FAILURE() << "not a listing page: " << answer.data;
                break;
            }
            pages.push_back(*page);
            if (!page->hasMore) {
                break;
            }
            cursor = nlohmann::json::parse(answer.data).at("cursor").get<std::string>();
        }
        return pages;
    }
};

// "Docs" holds hello.txt and Sub/.
TEST_F(FolderEnumerationPagesTest, TheMonitorReadsTheConsolesCursorAsTheAnnouncementOfAnotherPage) {
    struct Case {
        int limit;
        std::vector<Page> pages;
    };
    const std::vector<Case> cases = {
        {1, {Page{1, true}, Page{1, false}}},
        {2, {Page{2, false}}},
        {50, {Page{2, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        EXPECT_EQ(pagesOf("Docs", c.limit), c.pages);
    }
}

}  // namespace
}  // namespace quarn::testing
