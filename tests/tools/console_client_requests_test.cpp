/*
 * Checks what each client call sends and what its caller gets back, using the console's request
 * log and its scripted faults. The outcome takes one of two paths: an HTTP status from the console
 * comes back as a response, even 4xx and 5xx, while transport faults, time limits, cancellation
 * and a console that is not ready are thrown as errors. Quota and pool reads turn failures into
 * values instead, and share-link calls wrap client errors in QuarnError. SetUp connects and clears
 * the log, and most tests then make a call and look at the last recorded request. Scripted faults
 * stay in force until they are used up, replaced or cleared, so the order of the steps within a
 * test matters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/monitors/storage_state_monitor.hpp"
#include "common/service/quarn_error.hpp"
#include "common/service/quarn_service.hpp"
#include "common/service/quarn_share_link.hpp"
#include "console_client_fixture.hpp"

namespace quarn::testing {
namespace {

using common::QuarnFileOperation;
using common::SDKErrorCode;
using common::SDKHTTPResponse;
using namespace std::chrono_literals;

// Parsing throws when the text is not JSON, which fails the test, so this is for answers that must
// hold a JSON body.
nlohmann::json body(const SDKHTTPResponse& response) {
    return nlohmann::json::parse(response.data);
}

// Whether a change page holds a change of that type for the item.
bool hasChange(const nlohmann::json& page, const std::string& type, const std::string& id) {
    // The page is const, so the "changes" key has to exist: reading a missing key this way is
    // undefined in the JSON library.
    for (const auto& change : page["changes"]) {
        if (change.value("type", "") != type) {
            continue;
        }
        // A delete names the item by a bare id, as the item itself is gone. The other changes
        // carry the whole item with its id inside.
        const auto& changed = type == "delete" ? change.at("id") : change.at("item").at("id");
        if (changed == id) {
            return true;
        }
    }
    return false;
}

class ConsoleClientRequestsTest : public ConsoleClientTest {
  protected:
    void SetUp() override {
        ConsoleClientTest::SetUp();
        connect();
        // Removes the traffic of connecting, so that the log begins with the test's own requests.
        sim_->clearRequests();
    }

    tools::SimRecordedRequest lastRequest() const {
        const auto all = sim_->requests();
        // An empty log gives a blank record, so a check on its method or target fails plainly
        // instead of reading past the end.
        return all.empty() ? tools::SimRecordedRequest{} : all.back();
    }

    // The path must name an item that is in the tree now, because the result is dereferenced
    // unchecked. The tag is read at the moment of the call, so after a rename the new path has to
    // be given.
    std::string ctagOf(const std::string& path) { return sim_->tree().itemAt(path)->ctag(); }
    std::string mtagOf(const std::string& path) { return sim_->tree().itemAt(path)->mtag(); }
};

TEST_F(ConsoleClientRequestsTest, EachRequestTakesItsPlaceInTheProtocol) {
    const auto docs = idOf("Docs");
    const auto hello = idOf("Docs/hello.txt");
    const auto rank = run(client_->getSyncRank(kConsoleId));
    // The changes case needs an anchor that the console itself gave out, and the same text must
    // appear in the expected target.
    const auto anchor = body(rank)["anchor"].get<std::string>();
    struct Case {
        const char* name;
        std::function<asio::awaitable<SDKHTTPResponse>()> call;
        std::string method;
        std::string target;
        int status;
    };
    // The expected targets fix the order of the query parameters too. A listing without a cursor
    // leaves that parameter out, while the paged one sends cursor=1 between limit and recursive.
    // Creating a folder answers 201 and a ranged read 206, so success cannot be tied to 200 alone.
    const std::vector<Case> cases{
        {"root children", [&] { return client_->getRootChildren(kConsoleId); }, "GET", "/v1/root/children",
         200},
        {"service settings", [&] { return client_->getServiceSettings(kConsoleId, "desktopOnDemandSync"); },
         "GET", "/v1/services/desktopOnDemandSync/settings", 200},
        {"changes", [&] { return client_->enumerateChanges(kConsoleId, anchor, 100, 0); }, "GET",
         "/v1/changes?anchor=" + anchor + "&limit=100&wait=0", 200},
        {"children", [&] { return client_->enumerateItems(kConsoleId, docs, 50, std::nullopt, true); }, "GET",
         "/v1/items/" + docs + "/children?limit=50&recursive=true", 200},
        {"children page", [&] { return client_->enumerateItems(kConsoleId, docs, 1, "1", false); }, "GET",
         "/v1/items/" + docs + "/children?limit=1&cursor=1&recursive=false", 200},
        {"metadata", [&] { return client_->getItemMetadata(kConsoleId, hello); }, "GET", "/v1/items/" + hello,
         200},
        {"thumbnail", [&] { return client_->getThumbnail(kConsoleId, idOf("Photos/pic.png")); }, "GET",
         "/v1/items/" + idOf("Photos/pic.png") + "/thumbnail", 200},
        {"create folder", [&] { return client_->createFolder(kConsoleId, docs, "New Folder"); }, "POST",
         "/v1/items/" + docs + "/children", 201},
        {"ranged read", [&] { return client_->fetchContent(kConsoleId, hello, 0, 4, std::nullopt, ""); },
         "GET", "/v1/items/" + hello + "/content", 206},
        {"storage", [&] { return client_->getStorage(kConsoleId); }, "GET", "/v1/storage", 200},
        {"share-link feature", [&] { return client_->getShareLinkInfo(kConsoleId); }, "GET",
         "/v1/share-links", 200},
        {"file share links", [&] { return client_->getFileShareLinks(kConsoleId, hello); }, "GET",
         "/v1/items/" + hello + "/share-links", 200},
    };
    for (const auto& c : cases) {
        const auto response = run(c.call());
        EXPECT_EQ(response.errorCode, c.status) << c.name;
        // Integer division keeps the first digit: 206 / 100 is 2, so 200, 201 and 206 all count as
        // success.
        EXPECT_EQ(response.success, c.status / 100 == 2) << c.name;
        ASSERT_TRUE(response.taskId) << c.name;
        const auto seen = lastRequest();
        EXPECT_EQ(seen.method, c.method) << c.name;
        EXPECT_EQ(seen.target, c.target) << c.name;
        EXPECT_EQ(seen.listener, "relay") << c.name;
        // The console's log notes that the header was there, not the credential it carried.
        EXPECT_EQ(seen.headers.at("authorization"), "present") << c.name;
    }
    // The last case was a read, and a read without a precondition must not send an If-Match
    // header.
    EXPECT_EQ(lastRequest().headers.count("if-match"), 0u);
}

TEST_F(ConsoleClientRequestsTest, AnswersCarryTheConsolesBodiesHeadersAndBytes) {
    const auto root = run(client_->getRootChildren(kConsoleId));
    ASSERT_TRUE(root.success);
    // The served root has two entries, Docs and Photos.
    EXPECT_EQ(body(root)["items"].size(), 2u);
    EXPECT_EQ(root.headers.at("Content-Type"), "application/json");
    // A JSON answer arrives as text in data. The byte buffer is filled for content and thumbnails,
    // as checked below.
    EXPECT_FALSE(root.rawData);

    const auto settings = run(client_->getServiceSettings(kConsoleId, "desktopOnDemandSync"));
    EXPECT_EQ(body(settings)["data"]["enable"], true);
    // The admin's switch changes the content of the answer, which is still read from the same
    // field.
    sim_->state().apply({{"command", "admin"}, {"enabled", false}});
    EXPECT_EQ(body(run(client_->getServiceSettings(kConsoleId, "desktopOnDemandSync")))["data"]["enable"],
              false);

    // Both ends of the range are included: in "hello world" byte 6 is the w and byte 10 the d, so
    // five bytes come back.
    const auto range =
        run(client_->fetchContent(kConsoleId, idOf("Docs/hello.txt"), 6, 10, std::nullopt, ""));
    ASSERT_TRUE(range.rawData);
    EXPECT_EQ(std::string(range.rawData->begin(), range.rawData->end()), "world");
    EXPECT_EQ(lastRequest().headers.at("range"), "bytes=6-10");

    const auto thumbnail = run(client_->getThumbnail(kConsoleId, idOf("Photos/pic.png")));
    ASSERT_TRUE(thumbnail.rawData);
    // Index 1 is checked because a PNG file starts with a byte that is not text, followed by the
    // letters PNG.
    EXPECT_EQ(thumbnail.rawData->at(1), 'P') << "the PNG signature";
    EXPECT_TRUE(thumbnail.data.empty());
}

TEST_F(ConsoleClientRequestsTest, ChangesMadeThroughTheClientCarryTheirPreconditions) {
    const auto hello = idOf("Docs/hello.txt");
    // A tag that does not match gives 412 as an ordinary answer. The tag is passed bare, and the
    // client adds the quotes that the header needs.
    const auto staleTag = run(client_->modifyItem(kConsoleId, hello, QuarnFileOperation::rename,
                                                  "renamed.txt", std::nullopt, "stale-mtag"));
    EXPECT_EQ(staleTag.errorCode, 412);
    EXPECT_EQ(lastRequest().headers.at("if-match"), "\"stale-mtag\"");

    // The refused rename left the file under its old name, so its current tag can still be looked
    // up by that path.
    const auto renamed = run(client_->modifyItem(kConsoleId, hello, QuarnFileOperation::rename, "renamed.txt",
                                                 std::nullopt, mtagOf("Docs/hello.txt")));
    ASSERT_EQ(renamed.errorCode, 200) << renamed.data;
    EXPECT_EQ(body(renamed)["name"], "renamed.txt");
    EXPECT_EQ(body(renamed)["id"], hello) << "an item keeps its id when renamed or moved";
    // The body names the action and the new name and nothing else: the absent parent is left out,
    // not sent as null.
    EXPECT_EQ(nlohmann::json::parse(lastRequest().body),
              (nlohmann::json{{"action", "rename"}, {"name", "renamed.txt"}}));
    EXPECT_TRUE(std::filesystem::exists(served() / "Docs" / "renamed.txt"));

    // Works on the file renamed above, under the same id. Without a tag the move carries no
    // precondition and still succeeds.
    const auto moved = run(client_->modifyItem(kConsoleId, hello, QuarnFileOperation::move, std::nullopt,
                                               idOf("Docs/Sub"), std::nullopt));
    ASSERT_EQ(moved.errorCode, 200) << moved.data;
    EXPECT_EQ(body(moved)["id"], hello);
    EXPECT_TRUE(std::filesystem::exists(served() / "Docs" / "Sub" / "renamed.txt"));

    const auto file = hello;
    // Renaming was guarded by the mtag, while deleting is guarded by the ctag. The stale one gives
    // 412 and leaves the file in place for the real delete.
    EXPECT_EQ(run(client_->deleteItem(kConsoleId, file, "stale-ctag", std::nullopt)).errorCode, 412);
    const auto deleted = run(client_->deleteItem(kConsoleId, file, ctagOf("Docs/Sub/renamed.txt"), "a.1"));
    EXPECT_EQ(deleted.errorCode, 200);
    // The anchor given to the delete travels in the query, not in a header or a body.
    EXPECT_EQ(lastRequest().target, "/v1/items/" + file + "?anchor=a.1");
    EXPECT_FALSE(std::filesystem::exists(served() / "Docs" / "Sub" / "renamed.txt"));

    // The file is gone but the folder Sub remains, so creating it again is a conflict.
    EXPECT_EQ(run(client_->createFolder(kConsoleId, idOf("Docs"), "Sub")).errorCode, 409) << "already there";
}

TEST_F(ConsoleClientRequestsTest, StatusesTheCallersActOnPassThroughAsAnswers) {
    struct Case {
        const char* name;
        nlohmann::json command;
        std::function<asio::awaitable<SDKHTTPResponse>()> call;
        int status;
        // Tells a 403 that means the admin switched the service off from any other 403. The last
        // case has the same status with another body and must give false.
        bool serviceDisabled;
    };
    // Read before the faults are set, so the disabled file API case fails for its mode and not for
    // a bad anchor.
    const auto rank = body(run(client_->getSyncRank(kConsoleId)))["anchor"].get<std::string>();
    // The two anchor cases differ in kind: text that is not an anchor gives 400, while 1.0 has the
    // right form but belongs to another run and gives 410.
    const std::vector<Case> cases{
        {"no file API",
         {{"command", "fileApi"}, {"mode", "absent"}},
         [&] { return client_->getRootChildren(kConsoleId); },
         404,
         false},
        {"no switch",
         {{"command", "settings"}, {"mode", "absent"}},
         [&] { return client_->getServiceSettings(kConsoleId, "desktopOnDemandSync"); },
         404,
         false},
        {"switch disabled by the admin",
         {{"command", "settings"}, {"mode", "disabled"}},
         [&] { return client_->getServiceSettings(kConsoleId, "desktopOnDemandSync"); },
         403,
         true},
        {"file API disabled by the admin",
         {{"command", "fileApi"}, {"mode", "disabled"}},
         [&] { return client_->enumerateChanges(kConsoleId, rank, 100, 0); },
         403,
         true},
        {"malformed anchor",
         {{"command", "clearFaults"}},
         [&] { return client_->enumerateChanges(kConsoleId, "not-an-anchor", 100, 0); },
         400,
         false},
        {"anchor of another run",
         {{"command", "clearFaults"}},
         [&] { return client_->enumerateChanges(kConsoleId, "1.0", 100, 0); },
         410,
         false},
        {"any other status",
         {{"command", "fault"}, {"route", "item"}, {"status", 500}, {"body", "{\"error\":\"x\"}"}},
         [&] { return client_->getItemMetadata(kConsoleId, idOf("Docs")); },
         500,
         false},
        {"a 403 of another kind",
         {{"command", "fault"}, {"route", "item"}, {"status", 403}, {"body", "{\"error\":\"no\"}"}},
         [&] { return client_->getItemMetadata(kConsoleId, idOf("Docs")); },
         403,
         false},
    };
    for (const auto& c : cases) {
        sim_->state().apply({{"command", "fileApi"}, {"mode", "normal"}});
        sim_->state().apply({{"command", "settings"}, {"mode", "normal"}});
        sim_->state().apply({{"command", "clearFaults"}});
        // The case's own command comes last, after everything is back to normal. Clearing the
        // faults after it would remove the very fault that some cases set up.
        sim_->state().apply(c.command);
        const auto response = run(c.call());
        EXPECT_FALSE(response.success) << c.name;
        EXPECT_EQ(response.errorCode, c.status) << c.name;
        EXPECT_EQ(response.isServiceDisabled(), c.serviceDisabled) << c.name;
        EXPECT_FALSE(response.data.empty()) << c.name << ": the body comes with the status";
    }
}

TEST_F(ConsoleClientRequestsTest, NotReadyIsTheClientsOwnErrorUntilTheConsoleIsReady) {
    // A count of 2 uses itself up: the first two calls throw and the third is answered with 200.
    // The condition reaches the caller as an error code and not as a status.
    sim_->state().apply({{"command", "notReady"}, {"count", 2}});
    EXPECT_EQ(sdkErrorOf([&] { run(client_->getRootChildren(kConsoleId)); }), SDKErrorCode::notReady);
    EXPECT_EQ(sdkErrorOf([&] { run(client_->getRootChildren(kConsoleId)); }), SDKErrorCode::notReady);
    EXPECT_EQ(run(client_->getRootChildren(kConsoleId)).errorCode, 200);
}

TEST_F(ConsoleClientRequestsTest, ARelayFaultIsNoAnswerAndNoneOfTheReservedStatuses) {
    sim_->state().apply({{"command", "relay"}, {"down", true}});
    // Callers act on statuses such as 403, 404 and 410 from these three calls, so a relay outage
    // must not look like one of them.
    for (const auto& call : std::vector<std::function<asio::awaitable<SDKHTTPResponse>()>>{
             [&] { return client_->getRootChildren(kConsoleId); },
             [&] { return client_->getServiceSettings(kConsoleId, "desktopOnDemandSync"); },
             [&] { return client_->enumerateChanges(kConsoleId, "1.0", 100, 0); }}) {
        std::optional<SDKHTTPResponse> answer;
        const auto code = sdkErrorOf([&] { answer = run(call()); });
        // The call throws before anything is assigned, so the answer stays empty along with the
        // transport code.
        EXPECT_EQ(code, SDKErrorCode::transport);
        EXPECT_FALSE(answer) << "a relay fault never reaches the caller as a status";
    }
}

TEST_F(ConsoleClientRequestsTest, EveryRequestHasATimeLimitTheLongPollsLongerByItsWait) {
    // A delay of -1 withholds the answer, so nothing but the time limit can end the request.
    sim_->state().apply({{"command", "delay"}, {"route", "root"}, {"milliseconds", -1}});
    auto listing = start(client_->getRootChildren(kConsoleId));
    // The clock may move only once the request has reached the console, so that its time limit is
    // already running.
    ASSERT_TRUE(waitFor([&] { return !requestsTo("/v1/root").empty(); }));
    clock_.advance(29s);
    // Turns the loop for 50 ms of real time, giving a limit that struck too early the chance to
    // show. At 29 s the 30 s limit has not passed, and 2 s more make 31 s.
    EXPECT_FALSE(clock_.runUntil([&] { return listing.isFinished(); }, 50ms));
    clock_.advance(2s);
    EXPECT_EQ(sdkErrorOf([&] { finish(listing); }), SDKErrorCode::timeout);

    // Taken straight from the tree, which adds no request to the log.
    const auto anchor = sim_->tree().anchor();
    sim_->state().apply({{"command", "delay"}, {"route", "changes"}, {"milliseconds", -1}});
    auto poll = start(client_->enumerateChanges(kConsoleId, anchor, 100, 20));
    ASSERT_TRUE(waitFor([&] { return !requestsTo("/v1/changes").empty(); }));
    // 45 s would be past the plain 30 s limit but is within 30 + 20 = 50 s. The 6 s that follow
    // make 51 s and end the poll.
    clock_.advance(45s);
    EXPECT_FALSE(clock_.runUntil([&] { return poll.isFinished(); }, 50ms)) << "30 s plus the 20 s wait";
    clock_.advance(6s);
    EXPECT_EQ(sdkErrorOf([&] { finish(poll); }), SDKErrorCode::timeout);
}

TEST_F(ConsoleClientRequestsTest, DisconnectAndCancelAllEndTheRequestsInFlight) {
    sim_->state().apply({{"command", "delay"}, {"route", "root"}, {"milliseconds", -1}});
    auto first = start(client_->getRootChildren(kConsoleId));
    auto second = start(client_->getRootChildren(kConsoleId));
    // Both requests must be on their way before the cancellation, or it would not be tested on
    // requests in flight. The log is not cleared, so the later waits count on to 3 and 4.
    ASSERT_TRUE(waitFor([&] { return requestsTo("/v1/root").size() == 2; }));
    client_->cancelAllInFlightRequests(kConsoleId);
    EXPECT_EQ(sdkErrorOf([&] { finish(first); }), SDKErrorCode::cancelled);
    EXPECT_EQ(sdkErrorOf([&] { finish(second); }), SDKErrorCode::cancelled);

    // Sent without connecting again: cancelling all requests ends those in flight but leaves the
    // console connected.
    auto third = start(client_->getRootChildren(kConsoleId));
    ASSERT_TRUE(waitFor([&] { return requestsTo("/v1/root").size() == 3; }));
    // The delay still holds, so the third request can end only through the disconnect, which
    // reports it as cancelled.
    run(client_->disconnect(kConsoleId));
    EXPECT_EQ(sdkErrorOf([&] { finish(third); }), SDKErrorCode::cancelled);

    connect();
    auto fourth = start(client_->getRootChildren(kConsoleId));
    ASSERT_TRUE(waitFor([&] { return requestsTo("/v1/root").size() == 4; }));
    fourth.cancel();
    // Here the task itself was cancelled, so CancellationError comes out and not an SDKError with
    // the cancelled code. Callers can thus tell their own cancellation from the client's.
    EXPECT_THROW(finish(fourth), runtime::CancellationError) << "the caller's own cancellation";
}

TEST_F(ConsoleClientRequestsTest, AnswersThatAreTooLargeOrCutShortAreErrors) {
    auto options = testOptions();
    // 256 bytes is less than the root listing takes, so an ordinary answer goes over the limit.
    options.maxAnswerBytes = 256;
    makeClient(options);
    // The replacement client starts unconnected, so it has to connect before its first request.
    connect();
    EXPECT_EQ(sdkErrorOf([&] { run(client_->getRootChildren(kConsoleId)); }), SDKErrorCode::invalidResponse);

    // The status is a good 200, but the body ends before its announced length, so the call must
    // throw and not hand over half a document.
    sim_->state().apply({{"command", "fault"},
                         {"route", "item"},
                         {"status", 200},
                         {"body", "{\"id\":"},
                         {"truncated", true}});
    EXPECT_EQ(sdkErrorOf([&] { run(client_->getItemMetadata(kConsoleId, idOf("Docs"))); }),
              SDKErrorCode::transport);
    sim_->state().apply(
        {{"command", "fault"}, {"route", "item"}, {"status", 200}, {"body", "not json"}, {"count", 1}});
    // A complete body is passed on even when it is not JSON, as the client does not parse it for
    // this call.
    EXPECT_EQ(run(client_->getItemMetadata(kConsoleId, idOf("Docs"))).data, "not json")
        << "a body is the caller's to read";
    // The range ends at 1 before it starts at 5, which is the caller's mistake and is reported as
    // such, not as a transport error.
    EXPECT_EQ(sdkErrorOf([&] {
                  run(client_->fetchContent(kConsoleId, idOf("Docs/hello.txt"), 5, 1, std::nullopt, ""));
              }),
              SDKErrorCode::invalidArgument);
}

TEST_F(ConsoleClientRequestsTest, ChangeFeedSeesFilesAddedToTheServedFolder) {
    const auto anchor = body(run(client_->getSyncRank(kConsoleId)))["anchor"].get<std::string>();
    // With nothing changed, the page is empty and gives the same anchor back, so a caller can go
    // on polling from where it stood.
    const auto idle = body(run(client_->enumerateChanges(kConsoleId, anchor, 100, 0)));
    EXPECT_TRUE(idle["changes"].empty());
    EXPECT_EQ(idle["anchor"], anchor);

    writeServed("Docs/added.txt", "new");
    // Asked from the old anchor again, so the new file must appear between that point and now.
    const auto page = body(run(client_->enumerateChanges(kConsoleId, anchor, 100, 0)));
    EXPECT_TRUE(hasChange(page, "upsert", idOf("Docs/added.txt"))) << page.dump();
    EXPECT_EQ(page["hasMore"], false);
    // The next poll starts from the page's own anchor. Starting from the old one would report the
    // added file again and answer at once.
    const auto next = page["anchor"].get<std::string>();
    EXPECT_NE(next, anchor);

    auto poll = start(client_->enumerateChanges(kConsoleId, next, 100, 20));
    // The file is removed only after the poll has reached the console, so the answer must come
    // from a change during the wait.
    ASSERT_TRUE(waitFor([&] { return requestsTo("/v1/changes?anchor=" + next).size() == 1; }));
    std::filesystem::remove(served() / "Docs" / "added.txt");
    const auto removal = body(finish(poll));
    EXPECT_TRUE(hasChange(removal, "delete", idOf("Docs/added.txt")))
        << "the long poll answers as soon as something changed: " << removal.dump();
}

TEST_F(ConsoleClientRequestsTest, QuotaAndPoolsAreReadIntoValuesAndNeverFail) {
    sim_->state().apply({{"command", "fault"}, {"route", "quota"}, {"status", 500}, {"count", 1}});
    // Nothing has been read yet, so the failure gives an empty result and no exception. The fault
    // has a count of 1 and is gone for the next read.
    EXPECT_EQ(run(client_->getQuota(kConsoleId)), common::QuarnQuotaResult{}) << "no good answer yet";
    // Docs holds the 11 bytes of "hello world", so a limit of 11 makes it full.
    sim_->state().apply({{"command", "quota"}, {"quarn", "Docs"}, {"limit", 11}});
    // Photos holds 1,048,576 + 4,096 = 1,052,672 bytes. The limit is 100,000 more, 1,152,672, so
    // about 91 percent is used: nearly full, but not full.
    sim_->state().apply({{"command", "quota"}, {"quarn", "Photos"}, {"limit", (1 << 20) + 4096 + 100000}});
    const auto quota = run(client_->getQuota(kConsoleId));
    EXPECT_EQ(quota.fullQuarnNames, std::vector<std::string>{"Docs"}) << "11 of 11 bytes";
    EXPECT_EQ(quota.nearlyFullQuarnNames, std::vector<std::string>{"Photos"});
    EXPECT_EQ(quota.quarnNamesById,
              (std::map<std::string, std::string>{{idOf("Docs"), "Docs"}, {idOf("Photos"), "Photos"}}));

    sim_->state().apply({{"command", "pools"}, {"pools", {{{"number", 2}, {"total", 100}, {"used", 95}}}}});
    EXPECT_EQ(run(client_->getStoragePools(kConsoleId)),
              (std::vector<common::StoragePoolInfo>{{2, 100, 95}}));

    sim_->state().apply({{"command", "fault"}, {"route", "pools"}, {"status", 500}});
    // Unlike the quota, a failed pool read gives no value even though a good answer came just
    // before.
    EXPECT_EQ(run(client_->getStoragePools(kConsoleId)), std::nullopt);

    // A failed quota read keeps the console's last good answer, so an outage changes no banner.
    for (const auto& [status, body] :
         std::vector<std::pair<int, std::string>>{{500, "{}"}, {200, "not json"}, {200, R"({"quarns":7})"}}) {
        // The three answers fail in different ways: by status, by text that is not JSON, and by
        // valid JSON with a number where the list belongs. None may replace the stored quota.
        sim_->state().apply(
            {{"command", "fault"}, {"route", "quota"}, {"status", status}, {"body", body}, {"count", 1}});
        EXPECT_EQ(run(client_->getQuota(kConsoleId)), quota) << status << " " << body;
    }
    run(client_->disconnect(kConsoleId));
    EXPECT_EQ(run(client_->getQuota(kConsoleId)), quota) << "an unreachable console keeps its last quota";
    EXPECT_EQ(run(client_->getStoragePools(kConsoleId)), std::nullopt);
    // The last good answer is kept for each console separately, so one that was never read gets
    // the empty result and not the quota above.
    EXPECT_EQ(run(client_->getQuota("another-console")), common::QuarnQuotaResult{});
}

TEST_F(ConsoleClientRequestsTest, TheStorageAnswerClassifiesAsTheConsoleIsToldToBe) {
    using common::StorageCheckResult;
    using common::StorageStateMonitor;
    EXPECT_EQ(StorageStateMonitor::classify(run(client_->getStorage(kConsoleId))),
              StorageCheckResult::present());
    sim_->state().apply({{"command", "storage"}, {"missing", true}});
    EXPECT_EQ(StorageStateMonitor::classify(run(client_->getStorage(kConsoleId))),
              StorageCheckResult::missing());
    // The pool list is emptied while the missing flag is taken back, so the result below can come
    // only from having no pools.
    sim_->state().apply({{"command", "pools"}, {"pools", nlohmann::json::array()}});
    sim_->state().apply({{"command", "storage"}, {"missing", false}});
    EXPECT_EQ(StorageStateMonitor::classify(run(client_->getStorage(kConsoleId))),
              StorageCheckResult::missing())
        << "no pool at all";
    // The pools are still empty here, yet a 503 must not be read as missing storage: a failed
    // request says nothing about the disks.
    sim_->state().apply({{"command", "fault"}, {"route", "storage"}, {"status", 503}, {"count", 1}});
    EXPECT_EQ(StorageStateMonitor::classify(run(client_->getStorage(kConsoleId))),
              StorageCheckResult::inconclusive("HTTP 503"));
}

TEST_F(ConsoleClientRequestsTest, ShareLinksGoThroughTheirLifeAndFailuresAreQuarnErrors) {
    const auto hello = idOf("Docs/hello.txt");
    common::QuarnShareLinkParams params;
    params.expiresAt = "2030-01-01T00:00:00Z";
    params.accessLimit = 5;
    params.password = "pw";
    const auto created = run(client_->createShareLink(kConsoleId, hello, 0, params));
    ASSERT_EQ(created.errorCode, 201) << created.data;
    const auto link = common::QuarnShareLinkCreateResponse::decode(created.data);
    EXPECT_EQ(link.fileId, hello);
    // The whole body is compared, so the empty recipient list has to be sent as well, though it
    // was never set.
    EXPECT_EQ(nlohmann::json::parse(lastRequest().body),
              (nlohmann::json{{"shareKind", 0},
                              {"expiresAt", "2030-01-01T00:00:00Z"},
                              {"accessLimit", 5},
                              {"password", "pw"},
                              {"recipients", nlohmann::json::array()}}));
    // The file already has a link, so a second one is refused with 409 as an answer, not as an
    // exception.
    EXPECT_EQ(run(client_->createShareLink(kConsoleId, hello, 0, params)).errorCode, 409);

    const auto listed =
        common::QuarnShareLinkListResponse::decode(run(client_->getFileShareLinks(kConsoleId, hello)).data);
    // One entry shows that the refused second link left nothing behind.
    ASSERT_EQ(listed.shares.size(), 1u);
    // The listing tells whether a password is set, which is how the removal below can be checked.
    EXPECT_TRUE(listed.shares[0].hasPassword);
    EXPECT_EQ(listed.shares[0].accessLimit, 5);

    common::QuarnShareLinkParams update;
    // An empty password differs from an absent one: it is sent, and the console then removes the
    // password. The access limit was not set and still goes out as 0, so an update does not carry
    // over the earlier 5 by itself.
    update.password = "";
    EXPECT_EQ(run(client_->updateShareLink(kConsoleId, link.id, update)).errorCode, 200);
    EXPECT_EQ(nlohmann::json::parse(lastRequest().body),
              (nlohmann::json{{"accessLimit", 0}, {"password", ""}, {"recipients", nlohmann::json::array()}}))
        << "an absent expiry is left out, an empty password sent to remove it";
    EXPECT_FALSE(
        common::QuarnShareLinkListResponse::decode(run(client_->getFileShareLinks(kConsoleId, hello)).data)
            .shares[0]
            .hasPassword);
    EXPECT_EQ(run(client_->deleteShareLink(kConsoleId, link.id)).errorCode, 200);
    EXPECT_EQ(lastRequest().method, "DELETE");
    EXPECT_EQ(lastRequest().target, "/v1/share-links/" + link.id);

    // With the feature off, the information call still answers and reports it as disabled, while
    // creating a link gets a 403.
    sim_->state().apply({{"command", "shareLinks"}, {"enabled", false}});
    EXPECT_FALSE(
        common::QuarnShareLinkFeatureInfo::decode(run(client_->getShareLinkInfo(kConsoleId)).data).enabled);
    EXPECT_EQ(run(client_->createShareLink(kConsoleId, hello, 0, params)).errorCode, 403);

    run(client_->disconnect(kConsoleId));
    // Caught by hand because the error's kind and its cause are both checked. If the call returns,
    // the failure is recorded on the line after it.
    try {
        run(client_->getShareLinkInfo(kConsoleId));
        ADD_FAILURE() << "no error";
    } catch (const common::QuarnError& error) {
        EXPECT_EQ(error.kind(), common::QuarnError::Kind::wrapped);
        // The cause is kept as an exception pointer, so it is thrown again to let the helper read
        // its code: the wrapper must not hide that the console was not connected.
        EXPECT_EQ(sdkErrorOf([&] { std::rethrow_exception(error.underlying()); }),
                  SDKErrorCode::notConnected);
    }
}

}  // namespace
}  // namespace quarn::testing
