/*
 * Checks from the console's side how the client shares its connections, by counting accepted
 * connections, open connections and recorded requests. SetUp connects and then empties the request
 * log, so the exact totals in the tests leave out what connecting sent. Delays and faults scripted
 * on the console hold answers back or break them, which shows who has a connection and who still
 * waits. Requests are started as tasks on the fixture's main loop, and the tests turn that loop
 * through run, finish and waitFor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/service/quarn_service.hpp"
#include "console_client_fixture.hpp"

namespace quarn::testing {
namespace {

using common::SDKErrorCode;
using common::SDKHTTPResponse;
using namespace std::chrono_literals;

// The console client's connections as the console counts them: kept between
// requests, at most 8 to a console (6 for browsing and transfers together, 4
// for transfers), closed when they can no longer serve.
class ConsoleClientPoolTest : public ConsoleClientTest {
  protected:
    void SetUp() override {
        // The fixture's own set-up comes first because connect() works on the client and the
        // console it holds.
        ConsoleClientTest::SetUp();
        connect();
        // Several tests compare the request count exactly, so whatever connecting sent must not
        // stay in the log.
        sim_->clearRequests();
    }

    std::string hello() const { return idOf("Docs/hello.txt"); }
    SDKHTTPResponse metadata() { return run(client_->getItemMetadata(kConsoleId, hello())); }
    runtime::Task<SDKHTTPResponse> startDownload(const std::string& operationId) {
        // The target folder is named after the operation, and the tests create it before they call
        // this. The size passed, 1 << 20, is 1,048,576 bytes, the length of the served big.bin.
        return start(client_->downloadFile(kConsoleId, idOf("Photos/big.bin"),
                                           (transferDir() / operationId / "big.bin").string(), 1 << 20,
                                           std::nullopt, operationId, {}));
    }
    void script(const nlohmann::json& command) { sim_->state().apply(command); }
    // Waits until the console holds no connection but its event channels.
    bool onlyEventChannelsOpen() {
        // An event channel is itself an open connection, so the goal is equality with their number
        // and not zero. It is polled because the console may notice a close a little after the
        // client made it.
        return waitFor([&] { return sim_->openConnections() == sim_->eventChannelCount(); });
    }
};

TEST_F(ConsoleClientPoolTest, RequestsOneAfterAnotherShareOneConnection) {
    // Counted after connecting, so that the difference below holds just the dials of these
    // requests.
    const auto accepted = sim_->acceptedConnections();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(metadata().success) << i;
    }
    EXPECT_TRUE(run(client_->getStorage(kConsoleId)).success) << "the application's own";
    EXPECT_TRUE(run(client_->getThumbnail(kConsoleId, idOf("Photos/pic.png"))).success) << "browsing";
    EXPECT_TRUE(run(client_->fetchContent(kConsoleId, hello(), 0, 4, std::nullopt, "op-range")).success)
        << "a transfer";
    // The difference is 0 when a connection left from connecting serves the requests and 1 when
    // the first of them has to dial.
    EXPECT_LE(sim_->acceptedConnections() - accepted, 1u);
    // 100 metadata reads, one thumbnail and one content read make 102. The storage read goes to
    // another path and is not counted.
    EXPECT_EQ(requestsTo("/v1/items/").size(), 102u) << "each sent once";
}

TEST_F(ConsoleClientPoolTest, ThreeHundredRequestsAtOnceAllAnswerOnSixConnectionsAtMost) {
    // Forgets the peak reached so far, so that the limit is measured on this burst alone.
    sim_->resetPeakRequestConnections();
    std::vector<runtime::Task<SDKHTTPResponse>> calls;
    for (int i = 0; i < 300; ++i) {
        calls.push_back(start(client_->getItemMetadata(kConsoleId, hello())));
    }
    for (const auto& call : calls) {
        EXPECT_TRUE(finish(call, 20s).success);
    }
    // Metadata reads count as browsing, so with 6 connections at most 6 of the 300 are under way
    // and the rest queue in the client.
    EXPECT_LE(sim_->peakRequestConnections(), 6u);
    // Exactly 300 shows that queueing neither loses a request nor sends one twice.
    EXPECT_EQ(requestsTo("/v1/items/").size(), 300u);
}

TEST_F(ConsoleClientPoolTest, TheApplicationsOwnReadsAnswerAtOnceWhileListingsWaitForAConnection) {
    // A delay of -1 withholds the answer for as long as the test needs, so each listing that gets
    // a connection keeps it.
    script({{"command", "delay"}, {"route", "children"}, {"milliseconds", -1}});
    std::vector<runtime::Task<SDKHTTPResponse>> listings;
    for (int i = 0; i < 300; ++i) {
        listings.push_back(start(client_->enumerateItems(kConsoleId, idOf("Docs"), 50, std::nullopt, false)));
    }
    ASSERT_TRUE(waitFor([&] { return requestsTo("/v1/items/").size() == 6; }));
    // Browsing can take 6 of the 8 connections, so 2 stay free for these reads however many
    // listings are queued.
    EXPECT_TRUE(run(client_->getSyncRank(kConsoleId)).success);
    EXPECT_TRUE(run(client_->getStorage(kConsoleId)).success);
    EXPECT_TRUE(run(client_->getServiceSettings(kConsoleId, "desktopOnDemandSync")).success);
    // The count is still 6 after the three reads, so no waiting listing took a connection that
    // they gave back.
    EXPECT_EQ(requestsTo("/v1/items/").size(), 6u) << "browsing holds 6 of the 8";
}

TEST_F(ConsoleClientPoolTest, AListingAnswersWhileFourDownloadsCrawlAndAFifthWaits) {
    // Each download stops after 64 KiB of its 1 MiB and so holds its connection in the middle of
    // an answer.
    script({{"command", "stallContent"}, {"afterBytes", 64 * 1024}});
    std::vector<runtime::Task<SDKHTTPResponse>> downloads;
    for (int i = 0; i < 5; ++i) {
        const auto operationId = "op-" + std::to_string(i);
        std::filesystem::create_directories(transferDir() / operationId);
        downloads.push_back(startDownload(operationId));
    }
    ASSERT_TRUE(waitFor([&] { return requestsTo("/v1/items/").size() == 4; }));
    // Four transfers leave 2 of the 6 connections that browsing and transfers share, enough for
    // the listing and the metadata read.
    EXPECT_TRUE(run(client_->enumerateItems(kConsoleId, idOf("Docs"), 50, std::nullopt, false)).success);
    EXPECT_TRUE(metadata().success);
    // Counted on the content path alone, because the listing and the metadata read also lie under
    // /v1/items/.
    EXPECT_EQ(requestsTo("/v1/items/" + idOf("Photos/big.bin") + "/content").size(), 4u)
        << "transfers hold 4 of the 8";
}

TEST_F(ConsoleClientPoolTest, ADownloadWaitingForAConnectionDoesNotTimeOutWhileItWaits) {
    script({{"command", "delay"}, {"route", "content"}, {"milliseconds", -1}});
    std::vector<runtime::Task<SDKHTTPResponse>> downloads;
    for (int i = 0; i < 6; ++i) {
        const auto operationId = "op-" + std::to_string(i);
        std::filesystem::create_directories(transferDir() / operationId);
        downloads.push_back(startDownload(operationId));
    }
    ASSERT_TRUE(waitFor([&] { return requestsTo("/v1/items/").size() == 4; }));
    // 59 s is just under the 60 s a transfer may go without a byte, so the four that were sent are
    // still pending here.
    clock_.advance(59s);
    // Cleared before the four time out, so that the two waiting downloads meet a normal console
    // once connections come free.
    script({{"command", "clearFaults"}});
    // The four sent got no byte for 60 s: they end, and the two that waited go.
    clock_.advance(2s);
    int timedOut = 0;
    int answered = 0;
    for (const auto& download : downloads) {
        std::optional<SDKHTTPResponse> answer;
        // When finish throws, the answer stays empty and the code is set, so one download cannot
        // count as both timed out and answered.
        const auto code = sdkErrorOf([&] { answer = finish(download); });
        timedOut += code == SDKErrorCode::timeout ? 1 : 0;
        answered += answer && answer->success ? 1 : 0;
    }
    EXPECT_EQ(timedOut, 4);
    EXPECT_EQ(answered, 2) << "61 s of waiting is not a transfer's idle time";
}

// A console may close a kept connection at any time. A GET that finds its
// connection closed before any byte of the answer goes once more on a new one;
// nothing else is sent twice.
TEST_F(ConsoleClientPoolTest, AKeptConnectionThatTheConsoleClosedIsReplacedForAGetOnly) {
    // No failure code means that the call must give an answer. The sent count covers requests the
    // console recorded for the target, a repeated one included.
    struct Case {
        const char* name;
        std::function<void()> close;
        std::function<asio::awaitable<SDKHTTPResponse>()> call;
        std::string target;
        std::optional<SDKErrorCode> failure;
        std::size_t sent;
    };
    const auto getMetadata = [this] { return client_->getItemMetadata(kConsoleId, hello()); };
    const auto makeFolder = [this] { return client_->createFolder(kConsoleId, idOf("Docs"), "New"); };
    // A connection closed while idle costs no extra request, so 1 is recorded. A dropped GET is
    // recorded twice, once on each connection. A dropped POST stays at 1 and fails, since the
    // console may already have acted on it. A GET cut short also stays at 1, because part of its
    // answer had arrived.
    const std::vector<Case> cases{
        {"closed while kept",
         [this] {
             // The console takes a connection for idle once it has written its answer whole.
             ASSERT_TRUE(waitFor([&] {
                 sim_->closeIdleConnections();
                 return sim_->openConnections() == sim_->eventChannelCount();
             }));
         },
         getMetadata, "/v1/items/" + idOf("Docs/hello.txt"), std::nullopt, 1},
        {"a GET's request dropped unanswered",
         [this] {
             script({{"command", "fault"},
                     {"route", "item"},
                     {"status", 200},
                     {"count", 1},
                     {"framing", "drop"}});
         },
         getMetadata, "/v1/items/" + idOf("Docs/hello.txt"), std::nullopt, 2},
        {"a POST's request dropped unanswered",
         [this] {
             script({{"command", "fault"},
                     {"route", "create"},
                     {"status", 200},
                     {"count", 1},
                     {"framing", "drop"}});
         },
         makeFolder, "/v1/items/" + idOf("Docs") + "/children", SDKErrorCode::transport, 1},
        {"a GET's answer cut short",
         [this] {
             script({{"command", "fault"},
                     {"route", "item"},
                     {"status", 200},
                     {"count", 1},
                     {"body", R"({"id":"x"})"},
                     {"truncated", true}});
         },
         getMetadata, "/v1/items/" + idOf("Docs/hello.txt"), SDKErrorCode::transport, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(metadata().success) << "a connection is kept";
        // Drops the request that set up the kept connection, which has the same target as the GET
        // cases.
        sim_->clearRequests();
        c.close();
        std::optional<SDKHTTPResponse> answer;
        const auto code = sdkErrorOf([&] { answer = run(c.call()); });
        EXPECT_EQ(code, c.failure);
        EXPECT_EQ(answer.has_value(), !c.failure.has_value());
        EXPECT_EQ(requestsTo(c.target).size(), c.sent);
        // Keeps a fault that was not used up from striking the first request of the next case.
        script({{"command", "clearFaults"}});
    }
}

// Answers after which a connection cannot carry another request: each is read
// as before, and its connection goes.
TEST_F(ConsoleClientPoolTest, AnAnswerThatEndsItsConnectionIsReadAndTheNextRequestDialsAgain) {
    for (const std::string framing : {"close", "http10", "untilClose"}) {
        SCOPED_TRACE(framing);
        ASSERT_TRUE(metadata().success);
        script({{"command", "fault"},
                {"route", "item"},
                {"status", 200},
                {"count", 1},
                {"body", R"({"id":"scripted"})"},
                {"framing", framing}});
        const auto answer = metadata();
        EXPECT_TRUE(answer.success);
        EXPECT_EQ(answer.data, R"({"id":"scripted"})");
        // Taken after the scripted answer, so the single new connection below belongs to the
        // following request.
        const auto accepted = sim_->acceptedConnections();
        EXPECT_TRUE(metadata().success);
        EXPECT_EQ(sim_->acceptedConnections() - accepted, 1u);
    }
}

TEST_F(ConsoleClientPoolTest, ACancelledRequestClosesItsConnectionWhichNoLaterRequestGets) {
    ASSERT_TRUE(metadata().success);
    sim_->clearRequests();
    script({{"command", "delay"}, {"route", "item"}, {"milliseconds", -1}});
    auto cancelled = start(client_->getItemMetadata(kConsoleId, hello()));
    ASSERT_TRUE(waitFor([&] { return requestsTo("/v1/items/").size() == 1; }));
    cancelled.cancel();
    // The caller's own cancellation comes back as CancellationError and not as an SDKError.
    EXPECT_THROW(finish(cancelled), runtime::CancellationError);

    script({{"command", "clearFaults"}});
    const auto accepted = sim_->acceptedConnections();
    EXPECT_TRUE(metadata().success);
    // Exactly one new dial: on the old connection, the late answer of the cancelled request could
    // be taken for the answer to this one.
    EXPECT_EQ(sim_->acceptedConnections() - accepted, 1u);
}

TEST_F(ConsoleClientPoolTest, ChangingTheRouteDisconnectingOrCancellingAllClosesTheKeptConnections) {
    // The order matters: the last case leaves the LAN route that the one before it set up, and the
    // closing check expects the relay again.
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"cancel all", [this] { client_->cancelAllInFlightRequests(kConsoleId); }},
        {"disconnect", [this] { run(client_->disconnect(kConsoleId)); }},
        {"to LAN",
         [this] {
             useLan();
             run(client_->enableLan(kConsoleId, sim_->lanBaseUrl()));
         }},
        {"back to the relay", [this] { run(client_->disableLan(kConsoleId)); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(metadata().success);
        }
        change();
        EXPECT_TRUE(onlyEventChannelsOpen());
        // Disconnecting leaves no connected console, and the next case needs one.
        if (client_->connectedConsoles().empty()) {
            connect();
        }
    }
    sim_->clearRequests();
    ASSERT_TRUE(metadata().success);
    EXPECT_EQ(sim_->requests().back().listener, "relay");
}

TEST_F(ConsoleClientPoolTest, AConsoleClosingKeptConnectionsAtRandomStillAnswersEveryGetOnce) {
    std::atomic<bool> done{false};
    // Closes idle connections about every 300 microseconds from a second thread, so that some
    // closes fall just as the client picks a kept connection.
    std::thread closer([&] {
        while (!done) {
            sim_->closeIdleConnections();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::vector<runtime::Task<SDKHTTPResponse>> calls;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 10; ++i) {
            calls.push_back(start(client_->getItemMetadata(kConsoleId, hello())));
        }
        for (const auto& call : calls) {
            EXPECT_TRUE(finish(call, 10s).success);
        }
        calls.clear();
    }
    // Must be set before the join, as the thread loops until it sees it.
    done = true;
    closer.join();
    // 20 rounds of 10 make 200 GETs, and one repeat for each gives the bound of 400.
    EXPECT_LE(requestsTo("/v1/items/").size(), 400u) << "each GET sent at most twice";
}

}  // namespace
}  // namespace quarn::testing
