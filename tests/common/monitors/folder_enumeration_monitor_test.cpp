/*
 * Checks two things: how a response body is judged to be a folder listing page, and how a monitor
 * turns pages, failures and lost connections into on and off reports per console. The page tests
 * compare Page::fromResponseData first with values written by hand, then with the answer read from
 * a full nlohmann parse, on chosen bodies and on randomly altered ones. The monitor tests run on a
 * manual clock, so a delay passes only when a test advances it. Their fixture collects the reports
 * as strings in order of arrival, and the last test calls the monitor from several threads while
 * the clock moves.
 */
#include "common/monitors/folder_enumeration_monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/manual_clock_fixture.hpp"
#include "support/nearby_texts.hpp"

namespace quarn::common {
namespace {

using Page = FolderEnumerationMonitor::Page;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

TEST(FolderEnumerationMonitorPageTest, OnlyAnObjectWithAnItemsArrayIsAListingPage) {
    struct Case {
        const char* body;
        // nullopt means the body is no listing page at all, which differs from Page{0, false}, an
        // empty listing with nothing to follow.
        std::optional<Page> page;
    };
    const std::vector<Case> cases = {
        {R"({"items":[]})", Page{0, false}},
        {R"({"items":[{"fileId":"a"},{"fileId":"b"}],"cursor":"c2"})", Page{2, true}},
        {R"({"items":[{}],"cursor":""})", Page{1, false}},
        {R"({"items":[{}],"cursor":null})", Page{1, false}},
        {R"({"cursor":"c2","items":[1,2,3],"other":true})", Page{3, true}},
        {R"({"items":[{}],"nextCursor":"c2"})", Page{1, false}},  // not the protocol's member
        {R"({"items":[],"cursor":7})", std::nullopt},
        {R"({"items":{}})", std::nullopt},
        {R"({"item":[]})", std::nullopt},
        {R"([{"items":[]}])", std::nullopt},
        {R"({"items":[])", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Page::fromResponseData(c.body), c.page);
    }
}

// The page as a whole parsed document gives it: what the body's reader must agree with on every body.
std::optional<Page> pageOfParsedDocument(std::string_view body) {
    // With exceptions off, malformed text yields a discarded value, for which is_object() is
    // false. The next check therefore turns away syntax errors together with arrays, numbers and
    // null.
    const auto document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) {
        return std::nullopt;
    }
    // The parsed object holds one value per name, the last one read, with escapes in names already
    // resolved. So {"items":[1,2],"items":[3]} gives a count of 1, and members nested deeper are
    // not seen by this lookup.
    const auto items = document.find("items");
    if (items == document.end() || !items->is_array()) {
        return std::nullopt;
    }
    // Elements count whatever their kind: an items array of [1,2], an object, "x", null, true and
    // -1.5e3 gives 6.
    Page page{items->size(), false};
    const auto cursor = document.find("cursor");
    if (cursor != document.end() && !cursor->is_null()) {
        // A cursor of another type rejects the whole body instead of meaning that no page follows.
        // Only a missing, null or empty cursor does that. The check also has to come before
        // get_ref, which throws when the value is not a string.
        if (!cursor->is_string()) {
            return std::nullopt;
        }
        page.hasMore = !cursor->get_ref<const std::string&>().empty();
    }
    return page;
}

TEST(FolderEnumerationMonitorPageTest, ABodyIsJudgedAsItsParsedDocumentJudgesIt) {
    // The elements are std::string because a body may hold a NUL byte, where a plain C string
    // would end. The length 14 given below, for example, is the 13 characters of {"items":[1]}
    // plus the NUL after them.
    const std::vector<std::string> bodies = {
        // the members' values of every kind, and members nested deeper that are not the page's
        R"({"items":[[1,2],{"items":[1,2,3]},"x",null,true,-1.5e3],"cursor":"c"})",
        R"({"a":{"items":[1],"cursor":"c"},"items":[],"b":[{"cursor":7}]})",
        R"({"items":[{"cursor":"c"}],"x":{"cursor":3}})",
        R"({"cursor":"c"})",
        R"({"items":[],"cursor":true})",
        R"({"items":[],"cursor":{}})",
        R"({"items":[],"cursor":[]})",
        R"({"items":[],"cursor":0.5})",
        R"({"items":"many"})",
        R"({"items":null})",
        // a repeated member: its last value counts
        R"({"items":[1,2],"items":[3]})",
        R"({"items":[1,2],"items":{}})",
        R"({"items":{},"items":[1]})",
        R"({"items":[],"cursor":"c","cursor":null})",
        R"({"items":[],"cursor":"","cursor":"c"})",
        R"({"items":[],"cursor":7,"cursor":"c"})",
        // names written with escapes are the same names
        R"({"ite\u006ds":[1,2],"\u0063ursor":"c"})",
        // malformed documents and texts that are no documents
        R"({"items":[1,2]} x)",
        R"({"items":[1,2]}{})",
        R"({"items":[1,2],})",
        R"({"items":[1,2,]})",
        R"({"items":[1e999]})",
        R"({"items":[] /* c */})",
        "{\"items\":[\"\xff\"]}",
        "{\"items\":[],\"cursor\":\"\xc3\"}",
        R"(  {"items" : [ 1 , 2 ] , "cursor" : "c" }  )",
        R"("items")",
        R"(17)",
        R"([])",
        R"({})",
        "{\"items\":[" + std::string(300, '[') + std::string(300, ']') + "]}",
        "{\"items\":[" + std::string(300, '[') + std::string(299, ']') + "]}",
        // numbers, escapes and text of every form, in the items and around them
        R"({"items":[1.5,-0,0,-12,1e5,2E-3,123456789012345678,1234567890123456789,-9223372036854775809]})",
        "{\"items\":[1" + std::string(400, '0') + "]}",
        R"({"items":[01]})",
        R"({"items":[-]})",
        R"({"items":[1.]})",
        R"({"items":[.5]})",
        R"({"items":[1e]})",
        R"({"items":["\u00e9\ud83d\ude00","\"\\\/\b\f\n\r\t"],"cursor":"\u0063"})",
        R"({"items":["\ud83d"]})",
        R"({"items":["\ude00"]})",
        R"({"items":["\x"]})",
        R"({"items":["\u12"]})",
        "{\"items\":[\"\t\"]}",
        "{\"items\":[\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\"]}",
        "{\"items\":[\"\xc0\x80\"]}",
        "{\"items\":[\"\xed\xa0\x80\"]}",
        "{\"items\":[\"\xf4\x90\x80\x80\"]}",
        "{\"items\":[\"\xe0\x9f\xbf\"]}",
        "{\"items\":[\"\xf0\x8f\xbf\xbf\"]}",
        "{\"items\":[],\"\xc3\xa9\":1}",
        "\xef\xbb\xbf{\"items\":[1]}",
        "\xef\xbb{\"items\":[1]}",
        std::string("{\"items\":[1]}\0", 14),
        std::string("{\"items\":[\"a\0\"]}", 15),
        R"({"items":[tru]})",
        R"({"items":[nul],"cursor":null})",
        R"({"items":[true false]})",
        R"({"items" [1]})",
        R"({"items":[1]]})",
        R"({items:[1]})",
        " \t\r\n{ \"items\" :\n[ ] }\n",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        // No expected value is listed per body, so a new case needs only its text. The two sides
        // must agree on rejection as well as on the count and the flag, since nullopt equals only
        // nullopt.
        EXPECT_EQ(Page::fromResponseData(body), pageOfParsedDocument(body));
    }
}

// Bodies a byte or three away from a page: every one judged as its parsed document judges it.
TEST(FolderEnumerationMonitorPageTest, BodiesAFewEditsAwayFromAPageAreJudgedAsTheirParsedDocuments) {
    const std::string page =
        R"({"items":[{"id":"f-1","name":"R\u00e9sum\u00e9 \"final\".pdf","size":1048576,"isFolder":false,)"
        R"("mtime":"2024-05-01T10:00:00Z","tags":[],"meta":{"w":-12,"h":0.5,"x":null}},)"
        "{\"id\":\"f-2\",\"name\":\"\xe6\x97\xa5\xe6\x9c\xac "
        "\xf0\x9f\x98\x80\",\"size\":0,\"isFolder\":true}],"
        R"("cursor":"c-2\/x","total":2})";
    using namespace std::string_literals;  // the alphabet holds a NUL byte
    // The s suffix keeps the literal's full length, so the bytes after the NUL belong to the
    // alphabet too.
    testing::NearbyTexts nearby("\"\\{}[],:0-e.+ \tuntfl/a\x00\x7f\x80\xbf\xc3\xe6\xed\xf0\xff"s);
    for (int round = 0; round < 500; ++round) {
        const std::string body = nearby.next(page);
        SCOPED_TRACE(body);
        // ASSERT ends the test at the first disagreement, with the altered body shown by the
        // trace, instead of going on through the remaining rounds.
        ASSERT_EQ(Page::fromResponseData(body), pageOfParsedDocument(body));
    }
    // Shows that the starting text is itself accepted: two items and a non-empty cursor, with the
    // nested "tags" array and "total" playing no part. The extra parentheses keep the comma inside
    // the braces from splitting the macro's arguments.
    EXPECT_EQ(Page::fromResponseData(page), (Page{2, true}));
}

// What matters to the tests below is the flag: kMore leaves a folder's listing unfinished and
// kLast finishes it. No expectation depends on the counts 10 and 3.
const Page kMore{10, true};
const Page kLast{3, false};

class FolderEnumerationMonitorTest : public testing::ManualClockTest {
  protected:
    FolderEnumerationMonitorTest() {
        // The callback can run on whichever thread calls the monitor or advances the clock, so it
        // takes the lock before appending. A report reads like "c1:on" or "c1:off".
        monitor_->setOnFolderLoadingChange([this](const std::string& consoleId, bool loading) {
            std::lock_guard lock(mutex_);
            reports_.push_back(consoleId + (loading ? ":on" : ":off"));
        });
    }

    // Returns a copy made under the lock, so callers can examine it while further reports arrive.
    std::vector<std::string> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    std::mutex mutex_;
    std::vector<std::string> reports_;
    // An episode is reported once it has lasted 10s and ends after 15s without activity. Declared
    // last, the monitor is destroyed first, while the mutex and the list its callback uses, and
    // the base class's clock, still exist.
    std::unique_ptr<FolderEnumerationMonitor> monitor_ =
        std::make_unique<FolderEnumerationMonitor>(10s, 15s, clock_.timers());
};

TEST_F(FolderEnumerationMonitorTest, AListingThatEndsBeforeShowAfterIsNeverReported) {
    monitor_->pageReceived("c1", "root", kMore);
    // One second short of the 10s showAfter, so the last page arrives before anything is due.
    clock_.advance(9s);
    monitor_->pageReceived("c1", "root", kLast);
    clock_.advance(30s);
    // A single last page, or one folder's page between two of another, opens nothing either.
    monitor_->pageReceived("c1", "other", kLast);
    clock_.advance(30s);
    EXPECT_THAT(reports(), IsEmpty());
}

TEST_F(FolderEnumerationMonitorTest, ALongListingIsReportedAfterShowAfterUntilItsLastPage) {
    monitor_->pageReceived("c1", "root", kMore);
    clock_.advance(5s);
    monitor_->pageReceived("c1", "root", kMore);
    // Now 10s after the first page. The page at 5s did not restart the showAfter delay, or the
    // report would come only at 15s.
    clock_.advance(5s);
    EXPECT_THAT(reports(), ElementsAre("c1:on"));
    monitor_->pageReceived("c1", "sub", kMore);  // a second folder joins the episode
    clock_.advance(5s);
    monitor_->pageReceived("c1", "root", kLast);
    EXPECT_THAT(reports(), ElementsAre("c1:on")) << "the second folder is still unfinished";
    clock_.advance(5s);
    // The last unfinished folder ends here, so the off report comes within this call, without the
    // clock moving.
    monitor_->pageReceived("c1", "sub", kLast);
    EXPECT_THAT(reports(), ElementsAre("c1:on", "c1:off"));
    // Well past the idle timeout: an episode that has already ended must not be reported off a
    // second time.
    clock_.advance(60s);
    EXPECT_THAT(reports(), ElementsAre("c1:on", "c1:off"));
}

TEST_F(FolderEnumerationMonitorTest, AnEpisodeEndsAfterIdleTimeoutWithoutPagesOrFailures) {
    // A failure alone opens an episode, with no page received before it.
    monitor_->pageFailed("c1", "root");
    clock_.advance(10s);
    EXPECT_THAT(reports(), ElementsAre("c1:on"));
    monitor_->pageFailed("c1", "root");  // activity: the idle time starts again
    // This is 24s from the start. Counted from the first failure, the 15s of idle time would have
    // run out at 15s; counted from the second, at 10s, it runs out at 25s.
    clock_.advance(14s);
    EXPECT_THAT(reports(), ElementsAre("c1:on"));
    clock_.advance(1s);
    EXPECT_THAT(reports(), ElementsAre("c1:on", "c1:off"));

    // The next listing is a new episode with its own showAfter.
    monitor_->pageReceived("c1", "root", kMore);
    clock_.advance(9s);
    EXPECT_THAT(reports(), ElementsAre("c1:on", "c1:off"));
    clock_.advance(1s);
    EXPECT_THAT(reports(), ElementsAre("c1:on", "c1:off", "c1:on"));
}

TEST_F(FolderEnumerationMonitorTest, ALostConnectionEndsTheConsolesEpisodeOnly) {
    monitor_->pageReceived("c1", "root", kMore);
    monitor_->pageReceived("c2", "root", kMore);
    clock_.advance(10s);
    EXPECT_THAT(reports(), ElementsAre("c1:on", "c2:on"));
    // Neither a loss without a console id nor one for a console with no episode may disturb the
    // two that are open.
    monitor_->connectionLost(std::nullopt);
    monitor_->connectionLost(std::string("c3"));
    monitor_->connectionLost(std::string("c1"));
    EXPECT_THAT(reports(), ElementsAre("c1:on", "c2:on", "c1:off"));

    // Lost before showAfter: nothing is ever reported for that episode.
    monitor_->pageReceived("c1", "root", kMore);
    // This also brings c2 to 15s since its only page, so its off report in the final list comes
    // from idleness, not from a lost connection.
    clock_.advance(5s);
    monitor_->connectionLost(std::string("c1"));
    clock_.advance(60s);
    EXPECT_THAT(reports(), ElementsAre("c1:on", "c2:on", "c1:off", "c2:off"));
}

TEST_F(FolderEnumerationMonitorTest, NothingIsReportedAfterTheMonitorIsGone) {
    monitor_->pageReceived("c1", "root", kMore);
    clock_.advance(10s);
    // Destroying the monitor must withdraw its pending timers and report nothing, not even an off
    // for the episode still shown as on.
    monitor_.reset();
    clock_.advance(60s);
    EXPECT_THAT(reports(), ElementsAre("c1:on"));
    EXPECT_EQ(clock_.timers().pendingCount(), 0u);
}

TEST_F(FolderEnumerationMonitorTest, ReportsFromManyThreadsAlternatePerConsole) {
    constexpr int kThreads = 4;
    constexpr int kSteps = 400;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread repeats that thread's sequence of calls on each run; only
            // the interleaving between threads varies.
            std::mt19937 random(1234 + t);
            // Threads wait here until all have been created, so that their calls overlap.
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kSteps; ++i) {
                const std::string console = "c" + std::to_string(random() % 2);
                const std::string folder = "f" + std::to_string(random() % 3);
                // A quarter of the steps are failures, a quarter lost connections and the
                // remaining half pages, split about evenly between kMore and kLast. Two consoles
                // and three folders keep the threads meeting on the same episodes.
                switch (random() % 4) {
                    case 0:
                        monitor_->pageFailed(console, folder);
                        break;
                    case 1:
                        monitor_->connectionLost(console);
                        break;
                    default:
                        monitor_->pageReceived(console, folder, random() % 2 ? kMore : kLast);
                }
            }
        });
    }
    go.store(true);
    for (int i = 0; i < 200; ++i) {
        clock_.advance(3s);  // timers fire on this thread meanwhile
    }
    // After the joins only this thread calls the monitor, which makes the closing steps below
    // predictable.
    for (auto& thread : threads) {
        thread.join();
    }
    // One more long listing per console, so that each reports at least once; then every episode ends by
    // idleness.
    monitor_->pageReceived("c0", "last", kMore);
    monitor_->pageReceived("c1", "last", kMore);
    // 60s covers both the 10s until an episode is reported and the 15s of idleness that ends it.
    clock_.advance(60s);

    std::map<std::string, std::vector<bool>> perConsole;
    for (const auto& report : reports()) {
        // Console names here are exactly two characters, "c0" and "c1", so the prefix is the whole
        // name. True stands for on.
        perConsole[report.substr(0, 2)].push_back(report.ends_with(":on"));
    }
    for (const auto& [console, sequence] : perConsole) {
        SCOPED_TRACE(console);
        ASSERT_GE(sequence.size(), 2u);
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            // Even positions must be on and odd ones off. Two equal reports in a row, or an off
            // delivered ahead of its on, would break the pattern.
            EXPECT_EQ(sequence[i], i % 2 == 0) << "report " << i;
        }
        EXPECT_FALSE(sequence.back()) << "every episode ended";
    }
}

}  // namespace
}  // namespace quarn::common
