/*
 * Checks the bridge's requests one by one: where each call arrives, what its reply block receives
 * and what is logged. A test scripts the fake console client or installs hooks on the fake host,
 * calls the bridge directly, and then lets the queued work run through settle(), advance() or the
 * main loop alone. What is asserted before that step shows which replies are given at once and
 * which wait for a task. The later tests follow folder listings through the enumeration monitor,
 * where virtual time decides when loading is reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/ipc/xpc_errors.hpp"
#include "common/service/quarn_types.hpp"
#include "fileprovider/xpc_bridge_fixture.hpp"

namespace quarn::testing {
namespace {

using common::SDKHTTPResponse;
using common::XPCErrorCode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Fills the status, the text body, two headers, the raw bytes and the task id, so that a field
// lost on the way to the extension shows up when whole responses are compared.
SDKHTTPResponse fullResponse() {
    SDKHTTPResponse response;
    response.success = true;
    response.errorCode = 200;
    response.data = R"({"fileId":"f1","name":"a.txt"})";
    response.headers = {{"Content-Type", "application/json"}, {"X-Request", "r-7"}};
    // These bytes are not UTF-8 and contain a zero, so content that was handled as text or as a C
    // string would come back changed or cut short.
    response.rawData = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0x00, 0xff};
    response.taskId = "task-17";
    return response;
}

// A response that cannot be put into JSON: a task id that is not UTF-8 text.
SDKHTTPResponse unencodableResponse() {
    // The rest of the response stays encodable, which leaves the task id as the only reason for a
    // failure. The length is given explicitly to the string constructor.
    SDKHTTPResponse response = fullResponse();
    response.taskId = std::string("\xff\xfe", 2);
    return response;
}

class XPCBridgeRequestsTest : public XPCBridgeTest {};

// One request as the extension sends it, and where it must arrive: the console client's member with its
// arguments (as the fake records them), or one of the manager's hooks.
struct RequestCase {
    // Shown by SCOPED_TRACE, so a failure inside the loop tells which row of the table it came
    // from.
    const char* name;
    std::function<void(XPCBridgeRequestsTest&, XPCBridge&)> send;
    // The operation "hook" is a marker of this table and not a client member: for such a row the
    // arguments hold the one line that the hook is to record, and the client must not be called.
    RecordedCall expectedCall;
};

// Sends each row through a bridge and compares the one call that came out of it. Several requests
// appear more than once, because an absent value, an empty string and a filled one must stay
// distinct on the way.
TEST_F(XPCBridgeRequestsTest, EveryRequestReachesItsClientMemberOrHookWithItsArgumentsUnchanged) {
    std::vector<std::string> hookCalls;
    // The three hooks write into one list, each with its own name in front, so a request that
    // reached the wrong hook would be noticed as well.
    host_->shareLink = [&](const std::string& consoleId, const std::string& fileId) {
        hookCalls.push_back("showShareLinkWindow " + consoleId + " " + fileId);
    };
    host_->lowStorage = [&](bool fromFileViewer) {
        hookCalls.push_back(std::string("notifyLowLocalStorage ") + (fromFileViewer ? "true" : "false"));
    };
    host_->lockedQuarn = [&](const std::string& name) {
        hookCalls.push_back("notifyLockedQuarnOpen " + name);
    };

    const std::string download = inArea("download.part");
    const std::string staged = inArea("upload.staged");
    // The replies are of no interest here. Other tests look at them, and this one only at what
    // arrives on the far side.
    const auto ignoreError = [](std::optional<platform::xpc::XPCError>) {};
    const auto ignoreJson = [](std::optional<platform::xpc::XPCBytes>,
                               std::optional<platform::xpc::XPCError>) {};
    const auto ignoreContent = [](std::optional<platform::xpc::XPCBytes>,
                                  std::optional<platform::xpc::XPCBytes>,
                                  std::optional<platform::xpc::XPCError>) {};
    const std::vector<RequestCase> cases = {
        {"connect",
         [&](auto&, XPCBridge& b) { b.connect("c1", "secret-token", ignoreError); },
         {"connect", "c1", "token=secret-token"}},
        {"disconnect",
         [&](auto&, XPCBridge& b) { b.disconnect("c2", ignoreError); },
         {"disconnect", "c2", ""}},
        {"getConnectionState",
         [&](auto&, XPCBridge& b) { b.getConnectionState("c3", [](std::int32_t) {}); },
         {"getConnectionState", "c3", ""}},
        {"getSyncRank",
         [&](auto&, XPCBridge& b) { b.getSyncRank("c4", ignoreJson); },
         {"getSyncRank", "c4", ""}},
        {"getRootChildren",
         [&](auto&, XPCBridge& b) { b.getRootChildren("c5", ignoreJson); },
         {"getRootChildren", "c5", ""}},
        {"enumerateChanges waits 0 seconds",
         [&](auto&, XPCBridge& b) { b.enumerateChanges("c6", "anchor-6", 500, ignoreJson); },
         {"enumerateChanges", "c6", "anchor=anchor-6 limit=500 waitSeconds=0"}},
        {"enumerateChanges with an empty anchor",
         [&](auto&, XPCBridge& b) { b.enumerateChanges("c6", "", 0, ignoreJson); },
         {"enumerateChanges", "c6", "anchor= limit=0 waitSeconds=0"}},
        {"enumerateItems",
         [&](auto&, XPCBridge& b) { b.enumerateItems("c7", "folder-7", 200, "cursor-7", true, ignoreJson); },
         {"enumerateItems", "c7", "fileId=folder-7 limit=200 cursor=cursor-7 recursive=true"}},
        {"enumerateItems without a cursor",
         [&](auto&, XPCBridge& b) {
             b.enumerateItems("c7", "folder-7", -1, std::nullopt, false, ignoreJson);
         },
         {"enumerateItems", "c7", "fileId=folder-7 limit=-1 cursor=<none> recursive=false"}},
        {"getItemMetadata",
         [&](auto&, XPCBridge& b) { b.getItemMetadata("c8", "file-8", ignoreJson); },
         {"getItemMetadata", "c8", "fileId=file-8"}},
        {"createFolder",
         [&](auto&, XPCBridge& b) { b.createFolder("c9", "parent-9", "New folder", ignoreJson); },
         {"createFolder", "c9", "parentId=parent-9 name=New folder"}},
        {"modifyItem",
         [&](auto&, XPCBridge& b) {
             // The action travels as a number and reaches the client as a named value. The three
             // rows for this request cover the accepted range: 0 is rename, 1 is move and 2 is
             // renameAndMove.
             b.modifyItem("c10", "file-10", 2, "b.txt", "parent-10", "m-10", ignoreJson);
         },
         {"modifyItem", "c10",
          "fileId=file-10 action=renameAndMove name=b.txt parentId=parent-10 mtag=m-10"}},
        {"modifyItem without optionals",
         [&](auto&, XPCBridge& b) {
             b.modifyItem("c10", "file-10", 0, std::nullopt, std::nullopt, std::nullopt, ignoreJson);
         },
         {"modifyItem", "c10", "fileId=file-10 action=rename name=<none> parentId=<none> mtag=<none>"}},
        {"modifyItem with an empty name",
         [&](auto&, XPCBridge& b) { b.modifyItem("c10", "file-10", 1, "", std::nullopt, "", ignoreJson); },
         {"modifyItem", "c10", "fileId=file-10 action=move name= parentId=<none> mtag="}},
        {"deleteItem",
         [&](auto&, XPCBridge& b) { b.deleteItem("c11", "file-11", "ct-11", "an-11", ignoreJson); },
         {"deleteItem", "c11", "fileId=file-11 ctag=ct-11 anchor=an-11"}},
        {"getThumbnail",
         [&](auto&, XPCBridge& b) { b.getThumbnail("c12", "file-12", ignoreContent); },
         {"getThumbnail", "c12", "fileId=file-12"}},
        {"downloadFile",
         [&](auto&, XPCBridge& b) {
             b.downloadFile("c13", "file-13", download, 4096, "ct-13", "op-13", ignoreJson);
         },
         {"downloadFile", "c13",
          "fileId=file-13 localPath=" + download + " fileSize=4096 ctag=ct-13 operationId=op-13"}},
        {"fetchContent tracked",
         [&](auto&, XPCBridge& b) {
             // The end is the largest 64-bit unsigned value, 2^64 - 1. If it passed through a
             // signed type on the way, it would be recorded as -1.
             b.fetchContent("c14", "file-14", 10, 18446744073709551615ull, std::nullopt, "op-14",
                            ignoreContent);
         },
         {"fetchContent", "c14",
          "fileId=file-14 startByte=10 endByte=18446744073709551615 ctag=<none> operationId=op-14"}},
        {"fetchContent untracked",
         [&](auto&, XPCBridge& b) { b.fetchContent("c14", "file-14", 0, 99, "ct-14", "", ignoreContent); },
         {"fetchContent", "c14", "fileId=file-14 startByte=0 endByte=99 ctag=ct-14 operationId="}},
        {"uploadFile",
         [&](auto&, XPCBridge& b) {
             b.uploadFile("c15", "parent-15", "up.bin", staged, 77, "ct-15", "2026-01-02T03:04:05Z", true,
                          "op-15", ignoreJson);
         },
         {"uploadFile", "c15",
          "parentId=parent-15 name=up.bin filePath=" + staged +
              " fileSize=77 ctag=ct-15 modifyTime=2026-01-02T03:04:05Z ifNotExists=true operationId=op-15"}},
        {"uploadFile without optionals",
         [&](auto&, XPCBridge& b) {
             // The counterpart of the row above: size 0, no ctag, no modify time and the flag off,
             // so a default put in by the bridge would show in the recorded arguments.
             b.uploadFile("c15", "parent-15", "up.bin", staged, 0, std::nullopt, std::nullopt, false,
                          "op-15b", ignoreJson);
         },
         {"uploadFile", "c15",
          "parentId=parent-15 name=up.bin filePath=" + staged +
              " fileSize=0 ctag=<none> modifyTime=<none> ifNotExists=false operationId=op-15b"}},
        {"cancelTask",
         [&](auto&, XPCBridge& b) { b.cancelTask("c16", "op-16", [](bool) {}); },
         {"cancelTask", "c16", "taskId=op-16"}},
        {"showShareLinkWindow",
         [&](auto&, XPCBridge& b) { b.showShareLinkWindow("c17", "file-17", ignoreError); },
         {"hook", "", "showShareLinkWindow c17 file-17"}},
        {"notifyLowLocalStorage",
         [&](auto&, XPCBridge& b) { b.notifyLowLocalStorage(true, ignoreError); },
         {"hook", "", "notifyLowLocalStorage true"}},
        {"notifyLockedQuarnOpen",
         [&](auto&, XPCBridge& b) { b.notifyLockedQuarnOpen("Plan.pdf", ignoreError); },
         {"hook", "", "notifyLockedQuarnOpen Plan.pdf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both records start empty for each row, since the checks below demand exactly one entry
        // in one of them and none in the other.
        service_->clearCalls();
        hookCalls.clear();
        c.send(*this, *bridge_);
        // Runs the request executor and the main loop, so client calls and hook calls have both
        // happened by the time they are compared.
        settle();
        if (c.expectedCall.operation == "hook") {
            EXPECT_THAT(service_->calls(), IsEmpty());
            EXPECT_THAT(hookCalls, ElementsAre(c.expectedCall.arguments));
        } else {
            EXPECT_THAT(service_->calls(), ElementsAre(c.expectedCall));
            EXPECT_THAT(hookCalls, IsEmpty());
        }
    }
}

TEST_F(XPCBridgeRequestsTest, JsonRequestsReplyTheWholeResponseAndContentRequestsTheContentForm) {
    // Set as defaults rather than scripted once, because fetchContent is asked twice below and
    // both calls need the same answer.
    service_->setDefault("getItemMetadata", ScriptedOutcome::answering(fullResponse()));
    service_->setDefault("getThumbnail", ScriptedOutcome::answering(fullResponse()));
    service_->setDefault("fetchContent", ScriptedOutcome::answering(fullResponse()));

    JsonResult metadata;
    bridge_->getItemMetadata("c1", "f1", recordInto(metadata));
    ContentResult thumbnail;
    bridge_->getThumbnail("c1", "f1", recordInto(thumbnail));
    ContentResult tracked;
    bridge_->fetchContent("c1", "f1", 0, 5, std::nullopt, "op-1", recordInto(tracked));
    // An empty operation id makes the fetch untracked. Its reply must have the same form as that
    // of the tracked one above.
    ContentResult untracked;
    bridge_->fetchContent("c1", "f1", 0, 5, std::nullopt, "", recordInto(untracked));
    // The request executor runs only inside settle(), so a count above zero here would mean that a
    // reply was given within the request method itself.
    EXPECT_EQ(metadata.calls + thumbnail.calls + tracked.calls + untracked.calls, 0)
        << "replied before the task";
    settle();

    ASSERT_EQ(metadata.calls, 1);
    EXPECT_FALSE(metadata.error);
    EXPECT_EQ(metadata.response(), fullResponse());
    // Compares the bytes too, not just the decoded response: a JSON reply is exactly what
    // encodedJSON() yields.
    EXPECT_EQ(*metadata.json, fullResponse().encodedJSON());

    // The three content requests share one reply form: the JSON describes the response's
    // contentCopy(), and the raw bytes come beside it as an argument of their own.
    for (const ContentResult* content : {&thumbnail, &tracked, &untracked}) {
        ASSERT_EQ(content->calls, 1);
        EXPECT_FALSE(content->error);
        ASSERT_TRUE(content->json);
        EXPECT_EQ(SDKHTTPResponse::decodeJSON(*content->json), fullResponse().contentCopy());
        EXPECT_EQ(content->content, fullResponse().rawData);
    }
}

// Without raw bytes the content argument is absent, not an empty buffer, and that alone does not
// make the reply an error.
TEST_F(XPCBridgeRequestsTest, AThumbnailWithoutRawContentRepliesJsonAndNoContent) {
    service_->script("getThumbnail", ScriptedOutcome::answering(jsonResponse(200, "{}")));
    ContentResult thumbnail;
    bridge_->getThumbnail("c1", "f1", recordInto(thumbnail));
    settle();
    ASSERT_EQ(thumbnail.calls, 1);
    EXPECT_TRUE(thumbnail.json);
    EXPECT_FALSE(thumbnail.content);
    EXPECT_FALSE(thumbnail.error);
}

// Only a failure to get or encode an answer fills the error argument. A 404 from the console
// travels inside the JSON, so the extension has to read the status from there.
TEST_F(XPCBridgeRequestsTest, AnErrorStatusIsAnOrdinaryReply) {
    service_->script("getItemMetadata",
                     ScriptedOutcome::answering(jsonResponse(404, R"({"error":"not_found"})")));
    JsonResult metadata;
    bridge_->getItemMetadata("c1", "gone", recordInto(metadata));
    settle();
    ASSERT_EQ(metadata.calls, 1);
    EXPECT_FALSE(metadata.error);
    const auto response = metadata.response();
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.errorCode, 404);
    EXPECT_EQ(response.data, R"({"error":"not_found"})");
}

TEST_F(XPCBridgeRequestsTest, AResponseThatCannotBeEncodedRepliesTheGeneralFailureAndNoBytes) {
    // One plain query and one file transfer, to show that both kinds of request handle the failed
    // encoding alike.
    service_->setDefault("getSyncRank", ScriptedOutcome::answering(unencodableResponse()));
    service_->setDefault("downloadFile", ScriptedOutcome::answering(unencodableResponse()));
    JsonResult rank;
    bridge_->getSyncRank("c1", recordInto(rank));
    JsonResult download;
    bridge_->downloadFile("c1", "f1", inArea("d"), 1, std::nullopt, "op-d", recordInto(download));
    settle();

    for (const JsonResult* json : {&rank, &download}) {
        ASSERT_EQ(json->calls, 1);
        // The two arguments exclude each other: with an error there are no bytes, not even a part
        // of the JSON.
        EXPECT_FALSE(json->json);
        ASSERT_TRUE(json->error);
        EXPECT_EQ(json->error->domain, common::kXPCErrorDomain);
        EXPECT_EQ(json->error->code, static_cast<std::int64_t>(XPCErrorCode::generalFailure));
        // Only the fixed beginning is compared, which leaves room for details of the encoder after
        // it.
        EXPECT_THAT(json->error->description, StartsWith("The response could not be encoded as JSON"));
    }
}

// A console that answers with a Latin-1 header (a file name in Content-Disposition): the download wrote its
// file and is replied as such, the header with U+FFFD for the bytes that are not UTF-8; so are the other
// forms.
TEST_F(XPCBridgeRequestsTest, AnAnswerWithAHeaderThatIsNotUtf8IsRepliedWithTheHeaderMadeUtf8) {
    SDKHTTPResponse latin1 = fullResponse();
    // The byte 0xe9 is é in Latin-1, but in UTF-8 it would have to open a sequence of three bytes,
    // which neither "sum" nor ".pdf" continues. Each of the two bytes therefore becomes one
    // U+FFFD. In the literal, the hex escapes end properly because "s" and "." are not hex digits;
    // a letter from a to f in that place would be taken into the escape.
    latin1.headers["Content-Disposition"] = "attachment; filename=\"R\xe9sum\xe9.pdf\"";
    const std::string written = "attachment; filename=\"R\uFFFDsum\uFFFD.pdf\"";
    for (const char* operation : {"downloadFile", "getItemMetadata", "getThumbnail"}) {
        service_->setDefault(operation, ScriptedOutcome::answering(latin1));
    }
    JsonResult download;
    bridge_->downloadFile("c1", "f1", inArea("d"), 1, std::nullopt, "op-d", recordInto(download));
    JsonResult metadata;
    bridge_->getItemMetadata("c1", "f1", recordInto(metadata));
    ContentResult thumbnail;
    bridge_->getThumbnail("c1", "f1", recordInto(thumbnail));
    settle();

    for (const JsonResult* json : {&download, &metadata}) {
        ASSERT_EQ(json->calls, 1);
        EXPECT_FALSE(json->error);
        // Reading the JSON back shows that the repair touched only the one header: the other
        // header, the body and the task id are compared with their original values.
        const auto replied = json->response();
        EXPECT_EQ(replied.headers.at("Content-Disposition"), written);
        EXPECT_EQ(replied.headers.at("X-Request"), "r-7");
        EXPECT_EQ(replied.data, latin1.data);
        EXPECT_EQ(replied.taskId, latin1.taskId);
    }
    ASSERT_EQ(thumbnail.calls, 1);
    EXPECT_FALSE(thumbnail.error);
    ASSERT_TRUE(thumbnail.json);
    EXPECT_EQ(SDKHTTPResponse::decodeJSON(*thumbnail.json).headers.at("Content-Disposition"), written);
    // The raw content goes beside the JSON and is left alone, although its bytes are not UTF-8
    // either.
    EXPECT_EQ(thumbnail.content, latin1.rawData);
}

// Covers the three kinds of thrown value, an SDKError, a standard exception and a plain int, over
// the three reply forms. Whatever is thrown, the reply block has to be called exactly once, as the
// extension would otherwise wait without end or get a second answer.
TEST_F(XPCBridgeRequestsTest, AClientThatThrowsGetsEachReplyCalledOnce) {
    const common::SDKError offline(common::SDKErrorCode::notConnected, "The console is not connected.");
    service_->script("connect", ScriptedOutcome::failing(offline));
    service_->script("disconnect", ScriptedOutcome::failing(std::runtime_error("socket closed")));
    service_->script("getItemMetadata", ScriptedOutcome::failing(offline));
    service_->script("getThumbnail", ScriptedOutcome::failing(42));  // not even an exception type
    service_->script("uploadFile", ScriptedOutcome::failing(offline));

    ErrorResult connect;
    bridge_->connect("c1", "token", recordInto(connect));
    ErrorResult disconnect;
    bridge_->disconnect("c1", recordInto(disconnect));
    JsonResult metadata;
    bridge_->getItemMetadata("c1", "f1", recordInto(metadata));
    ContentResult thumbnail;
    bridge_->getThumbnail("c1", "f1", recordInto(thumbnail));
    JsonResult upload;
    bridge_->uploadFile("c1", "p", "n", inArea("u"), 1, std::nullopt, std::nullopt, false, "op-u",
                        recordInto(upload));
    settle();

    // Requests 1 and 2 pass the thrown error on as it is.
    ASSERT_EQ(connect.calls, 1);
    ASSERT_TRUE(connect.error);
    // The code is the SDK's own notConnected. For the same thrown error, getItemMetadata and
    // uploadFile below reply generalFailure and keep only the description.
    EXPECT_EQ(connect.error->code, static_cast<std::int64_t>(common::SDKErrorCode::notConnected));
    EXPECT_EQ(connect.error->description, "The console is not connected.");
    ASSERT_EQ(disconnect.calls, 1);
    ASSERT_TRUE(disconnect.error);
    EXPECT_EQ(disconnect.error->description, "socket closed");
    // The others reply the general failure with the error's description.
    for (const JsonResult* json : {&metadata, &upload}) {
        ASSERT_EQ(json->calls, 1);
        EXPECT_FALSE(json->json);
        EXPECT_EQ(json->error,
                  common::makeXPCError(XPCErrorCode::generalFailure, "The console is not connected."));
    }
    ASSERT_EQ(thumbnail.calls, 1);
    EXPECT_FALSE(thumbnail.json);
    EXPECT_FALSE(thumbnail.content);
    ASSERT_TRUE(thumbnail.error);
    EXPECT_EQ(thumbnail.error->code, static_cast<std::int64_t>(XPCErrorCode::generalFailure));
    // An int carries no text to pass on, so the test asks only that there is some description.
    EXPECT_FALSE(thumbnail.error->description.empty());
}

// An absent error is how these two requests report success, so the block must be called even
// though it has nothing to say.
TEST_F(XPCBridgeRequestsTest, ConnectAndDisconnectReplyNoneOnSuccess) {
    ErrorResult connect;
    bridge_->connect("c1", "token", recordInto(connect));
    ErrorResult disconnect;
    bridge_->disconnect("c1", recordInto(disconnect));
    settle();
    EXPECT_EQ(connect.calls, 1);
    EXPECT_FALSE(connect.error);
    EXPECT_EQ(disconnect.calls, 1);
    EXPECT_FALSE(disconnect.error);
}

// Action 2 is the highest one accepted. The test tries the first value above it and the largest
// possible one, and ends with 2 itself to show that the limit is not set too low.
TEST_F(XPCBridgeRequestsTest, AnActionAboveTwoIsRefusedWithoutAskingTheClient) {
    JsonResult refused;
    bridge_->modifyItem("c1", "file-1", 3, "n", std::nullopt, std::nullopt, recordInto(refused));
    // Checked before settle(): the refusal comes from the request method itself, and no task is
    // started for it.
    ASSERT_EQ(refused.calls, 1) << "refused at once";
    EXPECT_FALSE(refused.json);
    EXPECT_EQ(refused.error,
              common::makeXPCError(XPCErrorCode::invalidFileOperation, "Invalid file operation: 3"));
    JsonResult huge;
    // This is 2^32 - 1. Taken as a signed number it would be -1, which is below the limit and
    // would slip through a signed comparison.
    bridge_->modifyItem("c1", "file-1", 4294967295u, std::nullopt, std::nullopt, std::nullopt,
                        recordInto(huge));
    EXPECT_EQ(huge.error,
              common::makeXPCError(XPCErrorCode::invalidFileOperation, "Invalid file operation: 4294967295"));
    settle();
    // Counted after settle(), so a client call that was merely queued would have been seen too.
    EXPECT_EQ(service_->callCount("modifyItem"), 0u);
    EXPECT_THAT(
        logLinesWith("XPC [modifyItem]"),
        ElementsAre(
            "[error] [fileProvider] [c1] XPC [modifyItem]: invalid action=3 for fileId=file-1",
            "[error] [fileProvider] [c1] XPC [modifyItem]: invalid action=4294967295 for fileId=file-1"));

    // The same console and file as in the refused calls, so only the action number makes the
    // difference.
    JsonResult accepted;
    bridge_->modifyItem("c1", "file-1", 2, "n", std::nullopt, std::nullopt, recordInto(accepted));
    settle();
    EXPECT_EQ(service_->callCount("modifyItem"), 1u);
    EXPECT_EQ(accepted.calls, 1);
    EXPECT_FALSE(accepted.error);
}

// There is no settle() here: both states are already in the list when the methods return. A
// console that the client does not know is answered with 0.
TEST_F(XPCBridgeRequestsTest, TheConnectionStateIsAnsweredBeforeTheMethodReturnsWithoutALogLine) {
    service_->setConnectionState("c1", 3);
    std::vector<std::int32_t> states;
    bridge_->getConnectionState("c1", [&](std::int32_t state) { states.push_back(state); });
    bridge_->getConnectionState("unknown", [&](std::int32_t state) { states.push_back(state); });
    EXPECT_THAT(states, ElementsAre(3, 0));
    // Holds although the log runs at debug level, so the request has no line even there. It is
    // also missing from the word-for-word log test below.
    EXPECT_THAT(logLinesWith("XPC ["), IsEmpty());
}

// A hand-off is answered as soon as it is queued, so its reply says nothing about whether a hook
// was installed or what it did.
TEST_F(XPCBridgeRequestsTest, HandOffsReplyAtOnceAndCallTheHookLaterOnTheMainLoop) {
    std::vector<std::string> calls;
    host_->shareLink = [&](const std::string& consoleId, const std::string& fileId) {
        // The hook must run on the main thread, which is also why the bridge may not call it
        // straight from the request method.
        EXPECT_TRUE(clock_.loop().isMainThread());
        calls.push_back(consoleId + "/" + fileId);
    };
    host_->lowStorage = [&](bool fromFileViewer) {
        calls.push_back(fromFileViewer ? "low:true" : "low:false");
    };
    host_->lockedQuarn = [&](const std::string& name) { calls.push_back("locked:" + name); };

    ErrorResult share;
    bridge_->showShareLinkWindow("c1", "f1", recordInto(share));
    ErrorResult low;
    bridge_->notifyLowLocalStorage(false, recordInto(low));
    ErrorResult locked;
    bridge_->notifyLockedQuarnOpen("a.doc", recordInto(locked));
    for (const ErrorResult* reply : {&share, &low, &locked}) {
        EXPECT_EQ(reply->calls, 1);
        EXPECT_FALSE(reply->error);
    }
    EXPECT_THAT(calls, IsEmpty()) << "the hooks wait for the main loop";
    // Only the main loop runs here, not the request executor. The hooks would stay silent if they
    // were queued as request tasks.
    clock_.runUntilIdle();
    // The main loop keeps the order in which the requests were sent.
    EXPECT_THAT(calls, ElementsAre("c1/f1", "low:false", "locked:a.doc"));
}

TEST_F(XPCBridgeRequestsTest, HandOffsStillReplyNoneWhenTheHookTheManagerOrTheBridgeIsGone) {
    int hookCalls = 0;
    const auto sendAll = [&](XPCBridge& bridge) {
        // The vector gets its full size at once, because the reply blocks refer to its elements
        // and growing it would move them. It also ends with this lambda, so the replies must have
        // been given by then.
        std::vector<ErrorResult> replies(3);
        bridge.showShareLinkWindow("c1", "f1", recordInto(replies[0]));
        bridge.notifyLowLocalStorage(true, recordInto(replies[1]));
        bridge.notifyLockedQuarnOpen("x", recordInto(replies[2]));
        for (const auto& reply : replies) {
            EXPECT_EQ(reply.calls, 1);
            EXPECT_FALSE(reply.error);
        }
    };

    // No hook installed.
    sendAll(*bridge_);
    clock_.runUntilIdle();

    // The hooks installed, then the bridge gone before the main loop runs.
    host_->shareLink = [&](const std::string&, const std::string&) { ++hookCalls; };
    host_->lowStorage = [&](bool) { ++hookCalls; };
    host_->lockedQuarn = [&](const std::string&) { ++hookCalls; };
    {
        // The jobs of this bridge are still queued when the block ends and releases it. If a
        // queued job kept the bridge alive, the hooks would run below and be counted.
        auto shortLived = XPCBridge::create(service_, requests_.get_executor(), clock_.loop(), paths_);
        shortLived->setConnectionManager(host_);
        sendAll(*shortLived);
    }
    clock_.runUntilIdle();

    // The manager gone.
    sendAll(*bridge_);
    // The hooks are still installed at this point and the jobs already queued. Releasing the host
    // between sending and running shows that the bridge does not keep it alive.
    host_.reset();
    clock_.runUntilIdle();
    // One count serves all three rounds. The first has no hooks that could raise it, so a count
    // above zero points to the second or the third.
    EXPECT_EQ(hookCalls, 0);
}

// Replies and loading reports go into one list, so that their order can be checked as well as
// their number. Virtual time moves in steps of six seconds: after the first step nothing has been
// reported, and by the end of the second the folder counts as loading.
TEST_F(XPCBridgeRequestsTest, AListingTellsTheMonitorAboutEachPageBeforeReplying) {
    std::vector<std::string> events;
    bridge_->folderEnumerationMonitor().setOnFolderLoadingChange(
        [&](const std::string& consoleId, bool loading) {
            events.push_back(consoleId + (loading ? ":on" : ":off"));
        });
    const auto list = [&](std::optional<std::string> cursor) {
        bridge_->enumerateItems(
            "c1", "big-folder", 100, std::move(cursor), false,
            [&](std::optional<platform::xpc::XPCBytes> json, std::optional<platform::xpc::XPCError>) {
                events.push_back(json ? "reply" : "no reply");
            });
    };
    // The cursor "p2" promises another page, so the listing stays open after this reply.
    service_->script("enumerateItems",
                     ScriptedOutcome::answering(jsonResponse(200, R"({"items":[{}],"cursor":"p2"})")));
    list(std::nullopt);
    advance(std::chrono::seconds(6));
    // An error status counts as a failed page: the listing stays unfinished.
    service_->script("enumerateItems", ScriptedOutcome::answering(jsonResponse(404, R"({"items":[]})")));
    // The request goes out six seconds after the first page. Its reply comes before "c1:on", so
    // loading was reported between the sixth and the twelfth second.
    list("p2");
    advance(std::chrono::seconds(6));
    EXPECT_THAT(events, ElementsAre("reply", "reply", "c1:on"));

    // The last page ends the loading before the extension has its reply.
    service_->script("enumerateItems",
                     ScriptedOutcome::answering(jsonResponse(200, R"({"items":[{}],"cursor":null})")));
    // Asks again for the page that failed. This time the cursor in the answer is null, which
    // closes the listing.
    list("p2");
    settle();
    // "c1:off" stands before the last "reply": the monitor learns of a page before the reply block
    // is called, so the extension never holds the last page while the folder still counts as
    // loading.
    EXPECT_THAT(events, ElementsAre("reply", "reply", "c1:on", "c1:off", "reply"));
}

// Two ways for a page to fail: the client throws, or the client answers but the answer cannot be
// encoded. Both must leave the listing open, and this shows only once virtual time has passed.
TEST_F(XPCBridgeRequestsTest, AListingThatFailsOrCannotBeEncodedCountsAsAFailedPage) {
    std::vector<bool> reports;
    bridge_->folderEnumerationMonitor().setOnFolderLoadingChange(
        [&](const std::string&, bool loading) { reports.push_back(loading); });
    service_->script("enumerateItems", ScriptedOutcome::failing(std::runtime_error("timed out")));
    JsonResult failed;
    bridge_->enumerateItems("c1", "f", 10, std::nullopt, false, recordInto(failed));
    settle();
    EXPECT_EQ(failed.error, common::makeXPCError(XPCErrorCode::generalFailure, "timed out"));
    advance(std::chrono::seconds(10));
    EXPECT_THAT(reports, ElementsAre(true)) << "the failed listing is unfinished";

    // A last page that cannot be replied: the page finishes the listing, the failed reply opens it again.
    auto unencodable = unencodableResponse();
    // The body has no cursor and so reads as a last page, while the task id still prevents the
    // encoding. Both effects meet in one answer.
    unencodable.data = R"({"items":[]})";
    service_->script("enumerateItems", ScriptedOutcome::answering(unencodable));
    JsonResult broken;
    bridge_->enumerateItems("c1", "f", 10, std::nullopt, false, recordInto(broken));
    settle();
    EXPECT_FALSE(broken.json);
    ASSERT_TRUE(broken.error);
    // Directly after settle() loading is off, since the page itself ended the listing before its
    // encoding failed.
    EXPECT_THAT(reports, ElementsAre(true, false));
    advance(std::chrono::seconds(10));
    // Ten seconds later loading is on again, which it could not be if the failed reply had not
    // reopened the listing.
    EXPECT_THAT(reports, ElementsAre(true, false, true));
    // No further page is requested, yet loading goes off within these five seconds. An abandoned
    // listing does not count as loading for good.
    advance(std::chrono::seconds(5));
    EXPECT_THAT(reports, ElementsAre(true, false, true, false));
}

// The log line of each request, word for word.
TEST_F(XPCBridgeRequestsTest, EachRequestLogsItsLineWordForWord) {
    // Long enough to show both ways of shortening: enumerateChanges logs the first 16 characters,
    // "0123456789abcdef", with an ellipsis after them, and deleteItem the last 12, "stuvwxyzABCD",
    // with dots in front. The anchor "short" is logged whole in both, but still with the ellipsis
    // or the dots.
    const std::string longAnchor = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 characters
    const auto ignoreError = [](std::optional<platform::xpc::XPCError>) {};
    const auto ignoreJson = [](std::optional<platform::xpc::XPCBytes>,
                               std::optional<platform::xpc::XPCError>) {};
    const auto ignoreContent = [](std::optional<platform::xpc::XPCBytes>,
                                  std::optional<platform::xpc::XPCBytes>,
                                  std::optional<platform::xpc::XPCError>) {};
    const std::string console = "console-with-a-rather-long-id";  // cut to 20 in the console field
    // File and parent ids are written whole, however long.
    const std::string file = "file-0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string folder = "folder-0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string parent = "parent-0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string parent2 = "parent-2-0123456789abcdefghijklmnopqrstuvwxyz";

    // The console field is cut to "console-with-a-rathe", while the text of the line repeats the
    // id in full. The token must not appear in either.
    bridge_->connect(console, "never-logged-token", ignoreError);
    bridge_->disconnect("c1", ignoreError);
    bridge_->getSyncRank("c1", ignoreJson);
    bridge_->getRootChildren("c1", ignoreJson);
    bridge_->enumerateChanges("c1", "short", 50, ignoreJson);
    bridge_->enumerateChanges("c1", longAnchor, 0, ignoreJson);
    // An absent cursor is written as nil. The next call has a cursor, which is written out.
    bridge_->enumerateItems("c1", folder, 100, std::nullopt, true, ignoreJson);
    bridge_->enumerateItems("c1", folder, 100, "next", false, ignoreJson);
    bridge_->getItemMetadata("c1", file, ignoreJson);
    bridge_->createFolder("c1", parent, "Reports 2026", ignoreJson);
    bridge_->modifyItem("c1", file, 1, std::nullopt, parent2, "m1", ignoreJson);
    bridge_->deleteItem("c1", file, std::nullopt, std::nullopt, ignoreJson);
    bridge_->deleteItem("c1", file, "ct", longAnchor, ignoreJson);
    bridge_->deleteItem("c1", file, "ct", "short", ignoreJson);
    bridge_->getThumbnail("c1", file, ignoreContent);
    // Operation ids are cut to 8 characters, so this one is logged as 01234567. Shorter ones such
    // as "op" stay whole, and an empty one leaves nothing after the equals sign.
    bridge_->downloadFile("c1", file, inArea("d1"), 1234, std::nullopt, "0123456789abcdef", ignoreJson);
    bridge_->fetchContent("c1", file, 5, 10, std::nullopt, "", ignoreContent);
    bridge_->fetchContent("c1", file, 0, 1, "ct", "op", ignoreContent);
    // The ctag itself is not logged for an upload, only whether there is one: "ct" gives
    // precondition=true here, and the call without a ctag below gives false.
    bridge_->uploadFile("c1", parent, "a.txt", inArea("u1"), 3, "ct", std::nullopt, false, "abcdefghijkl",
                        ignoreJson);
    bridge_->uploadFile("c1", parent, "a.txt", inArea("u2"), 3, std::nullopt, "1700000000", true, "op-2",
                        ignoreJson);
    bridge_->cancelTask("c1", "0123456789", [](bool) {});
    bridge_->showShareLinkWindow("c1", file, ignoreError);
    // This request and the next carry no console id, so their lines have no console field between
    // the category and the text.
    bridge_->notifyLowLocalStorage(true, ignoreError);
    bridge_->notifyLockedQuarnOpen("Budget.xlsx", ignoreError);
    settle();

    EXPECT_THAT(
        logLinesWith("XPC ["),
        ElementsAre(
            "[info] [fileProvider] [console-with-a-rathe] XPC [connect]: "
            "consoleId=console-with-a-rather-long-id",
            "[info] [fileProvider] [c1] XPC [disconnect]: consoleId=c1",
            "[debug] [fileProvider] [c1] XPC [getSyncRank]",
            "[debug] [fileProvider] [c1] XPC [getRootChildren]",
            "[debug] [fileProvider] [c1] XPC [enumerateChanges]: anchor=short… limit=50",
            "[debug] [fileProvider] [c1] XPC [enumerateChanges]: anchor=0123456789abcdef… limit=0",
            "[debug] [fileProvider] [c1] XPC [enumerateItems]: fileId=" + folder +
                " limit=100 cursor=nil "
                "recursive=true",
            "[debug] [fileProvider] [c1] XPC [enumerateItems]: fileId=" + folder +
                " limit=100 cursor=next "
                "recursive=false",
            "[debug] [fileProvider] [c1] XPC [getItemMetadata]: fileId=" + file,
            "[info] [fileProvider] [c1] XPC [createFolder]: parentId=" + parent + " name=Reports 2026",
            "[info] [fileProvider] [c1] XPC [modifyItem]: fileId=" + file +
                " action=move name=nil "
                "parentId=" +
                parent2 + " mtag=m1",
            "[info] [fileProvider] [c1] XPC [deleteItem]: fileId=" + file + " ctag=nil anchor=nil",
            "[info] [fileProvider] [c1] XPC [deleteItem]: fileId=" + file + " ctag=ct anchor=...stuvwxyzABCD",
            "[info] [fileProvider] [c1] XPC [deleteItem]: fileId=" + file + " ctag=ct anchor=...short",
            "[debug] [fileProvider] [c1] XPC [getThumbnail]: fileId=" + file,
            "[info] [fileProvider] [c1] XPC [downloadFile]: fileId=" + file +
                " size=1234 operationId=01234567",
            "[debug] [fileProvider] [c1] XPC [fetchContent]: fileId=" + file + " range=5-10 operationId=",
            "[debug] [fileProvider] [c1] XPC [fetchContent]: fileId=" + file + " range=0-1 operationId=op",
            "[info] [fileProvider] [c1] XPC [uploadFile]: parentId=" + parent +
                " name=a.txt size=3 "
                "precondition=true "
                "modifyTime=nil ifNotExists=false operationId=abcdefgh",
            "[info] [fileProvider] [c1] XPC [uploadFile]: parentId=" + parent +
                " name=a.txt size=3 "
                "precondition=false "
                "modifyTime=1700000000 ifNotExists=true operationId=op-2",
            "[info] [fileProvider] [c1] XPC [cancelTask]: taskId=01234567",
            "[info] [fileProvider] [c1] XPC [showShareLinkWindow]: fileId=" + file,
            "[info] [fileProvider] XPC [notifyLowLocalStorage] from FPE (fileViewer: true)",
            "[info] [fileProvider] XPC [notifyLockedQuarnOpen] from FPE: Budget.xlsx"));
    // Searches the whole log and not just the request lines, so the token may not turn up in any
    // other message either.
    EXPECT_THAT(logLinesWith("never-logged-token"), IsEmpty());
}

}  // namespace
}  // namespace quarn::testing
