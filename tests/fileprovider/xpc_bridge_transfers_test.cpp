/*
 * Runs an XPCBridge against a scripted service and checks the life of its transfers: how they are
 * tracked by operation id, connection and console, how they are cancelled and what they reply. A
 * typical test starts transfers, moves them on with settle or advance, then compares the recorded
 * results, the service's calls and the tracking tables. The connection is taken from a scope that
 * is alive during the starting call, not from an argument. One test uses real threads instead. The
 * last ones cover files: which paths are refused, and when a staged upload is deleted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/xpc_errors.hpp"
#include "fileprovider/xpc_bridge_fixture.hpp"
#include "platform/xpc/xpc_current_connection.hpp"
#include "support/test_files.hpp"

namespace quarn::testing {
namespace {

using common::XPCErrorCode;
using platform::xpc::CurrentConnectionScope;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Tracked = XPCBridge::TrackedTransfer;
using namespace std::chrono_literals;

// The delay keeps a transfer in flight, so a test can inspect or cancel it before advance reaches
// the answer.
ScriptedOutcome answeringAfter(runtime::Duration delay) {
    return ScriptedOutcome::answering(jsonResponse(200, R"({"ok":true})")).after(delay);
}

// The temporary stream closes at the end of the statement, so the text is on disk when this
// returns. An existing file is truncated, and a link at the path would be written through.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

class XPCBridgeTransfersTest : public XPCBridgeTest {
  protected:
    // A download of `operationId` for console c1, sent as a message of `connection` (none: outside any).
    void download(const std::string& operationId, std::optional<platform::xpc::XPCConnectionId> connection,
                  JsonResult& result, const std::string& consoleId = "c1") {
        // Declared outside the if so that the scope still lives during downloadFile. It ends when
        // this helper returns, so the bridge has to take the connection during the call; a task
        // that looked it up later would find none.
        std::optional<CurrentConnectionScope> scope;
        if (connection) {
            scope.emplace(*connection);
        }
        // The result is filled in when the reply comes, possibly long after this returns, so the
        // caller must keep it alive until then.
        bridge_->downloadFile(consoleId, "file", inArea(operationId + ".part"), 10, std::nullopt, operationId,
                              recordInto(result));
    }

    // Asks for exactly one reply, with an error and no JSON. Refused paths and a bridge that is
    // gone give the same code, so this tells a cancellation apart only where those cannot occur.
    bool isCancellation(const JsonResult& result) const {
        return result.calls == 1 && !result.json && result.error &&
               result.error->code == static_cast<std::int64_t>(XPCErrorCode::generalFailure);
    }
};

TEST_F(XPCBridgeTransfersTest, ProgressOfDownloadsAndUploadsReachesTheManagersBroadcast) {
    service_->script("downloadFile", answeringAfter(1s).reporting({{10, 100}, {100, 100}}));
    service_->script("uploadFile", answeringAfter(1s).reporting({{5, 5}}));
    JsonResult down;
    JsonResult up;
    download("op-down", std::nullopt, down);
    bridge_->uploadFile("c1", "p", "n", inArea("staged"), 5, std::nullopt, std::nullopt, false, "op-up",
                        recordInto(up));
    // Both transfers answer at the same moment. The expected order below is the order of starting:
    // the download's two steps, then the upload's one.
    advance(1s);
    EXPECT_THAT(host_->progress(), ElementsAre(FakeBridgeHost::Progress{"op-down", 10, 100},
                                               FakeBridgeHost::Progress{"op-down", 100, 100},
                                               FakeBridgeHost::Progress{"op-up", 5, 5}));
    EXPECT_EQ(down.calls, 1);
    EXPECT_EQ(up.calls, 1);

    // Without a manager the progress goes nowhere.
    bridge_->setConnectionManager({});
    service_->script("downloadFile", answeringAfter(1s).reporting({{1, 2}}));
    JsonResult again;
    download("op-again", std::nullopt, again);
    advance(1s);
    // Still the three entries from before: the step {1, 2} was dropped, yet the download itself
    // got its reply.
    EXPECT_EQ(host_->progress().size(), 3u);
    EXPECT_EQ(again.calls, 1);
}

TEST_F(XPCBridgeTransfersTest, ATransferIsTrackedWithItsConnectionAndConsoleUntilItEnds) {
    service_->setDefault("downloadFile", answeringAfter(10s));
    JsonResult withConnection;
    download("op-1", 7, withConnection, "c1");
    JsonResult withoutConnection;
    download("op-2", std::nullopt, withoutConnection, "c2");
    // Read without a settle in between: the entries exist as soon as the starting call returns.
    // The fields are whether a task is held, the connection and the console.
    EXPECT_EQ(bridge_->trackedTransfer("op-1"), (Tracked{true, 7, "c1"}));
    EXPECT_EQ(bridge_->trackedTransfer("op-2"), (Tracked{true, std::nullopt, "c2"}));

    advance(10s);
    EXPECT_EQ(withConnection.calls, 1);
    EXPECT_FALSE(withConnection.error);
    EXPECT_EQ(withoutConnection.calls, 1);
    EXPECT_EQ(bridge_->trackedTransferCount(), 0u);
}

TEST_F(XPCBridgeTransfersTest, CancellingOneTransferEndsItsTaskAndLeavesTheOthers) {
    service_->setDefault("downloadFile", answeringAfter(10s));
    JsonResult cancelled;
    download("op-1", 7, cancelled);
    JsonResult other;
    download("op-2", 7, other);
    // Lets both downloads get under way, so the cancel meets one that is already waiting for its
    // answer.
    settle();

    std::vector<bool> answers;
    bridge_->cancelTask("c1", "op-1", [&](bool found) { answers.push_back(found); });
    EXPECT_THAT(answers, ElementsAre(true)) << "answered before the method returns";
    // The task and connection entries go at once, the console entry when the task has ended.
    EXPECT_EQ(bridge_->trackedTransfer("op-1"), (Tracked{false, std::nullopt, "c1"}));
    // The cancel is passed on to the client too, under the same console and id.
    EXPECT_EQ(service_->calls("cancelTask"),
              (std::vector<RecordedCall>{{"cancelTask", "c1", "taskId=op-1"}}));

    settle();
    EXPECT_TRUE(isCancellation(cancelled));
    EXPECT_EQ(bridge_->trackedTransfer("op-1"), std::nullopt);
    EXPECT_EQ(other.calls, 0);
    EXPECT_EQ(bridge_->trackedTransfer("op-2"), (Tracked{true, 7, "c1"}));
    // The second download shares the console and connection of the cancelled one, so its normal
    // end shows that cancelling goes by id alone.
    advance(10s);
    EXPECT_EQ(other.calls, 1);
    EXPECT_FALSE(other.error);
}

// The reply is the OR of two answers: whether the bridge tracked the id and whether the client
// knew it. With true and false, for instance, the caller still gets true.
TEST_F(XPCBridgeTransfersTest, TheCancelReplyIsTrueWhenTheBridgeOrTheClientHadTheTask) {
    struct Case {
        bool trackedHere;
        bool clientHasIt;
        bool reply;
    };
    const std::vector<Case> cases = {
        {false, false, false},
        {false, true, true},
        {true, false, true},
        {true, true, true},
    };
    service_->setDefault("downloadFile", answeringAfter(10s));
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "tracked here " << c.trackedHere << ", in the client " << c.clientHasIt);
        const std::string operationId = "op-" + std::to_string(++round);
        JsonResult transfer;
        if (c.trackedHere) {
            download(operationId, std::nullopt, transfer);
        }
        service_->setCancelTaskResult(c.clientHasIt);
        // Forgets the cancelTask of the round before; without this the count checked below would
        // be 2 in the second round.
        service_->clearCalls();
        std::optional<bool> answer;
        bridge_->cancelTask("c1", operationId, [&](bool found) { answer = found; });
        EXPECT_EQ(answer, c.reply);
        // The client is asked in every case, after the local cancel.
        EXPECT_EQ(service_->callCount("cancelTask"), 1u);
        // The cancelled task still writes its reply into transfer, which is local to this round,
        // so it has to finish before the round ends.
        settle();
    }
}

TEST_F(XPCBridgeTransfersTest, ADroppedConnectionCancelsTheTransfersItStartedAndNoOthers) {
    service_->setDefault("downloadFile", answeringAfter(10s));
    service_->setDefault("uploadFile", answeringAfter(10s));
    service_->setDefault("fetchContent", answeringAfter(10s));
    JsonResult down1;
    download("op-d1", 1, down1, "c1");
    JsonResult up1;
    {
        // Same connection as op-d1 but another console, so the drop has to reach across consoles.
        CurrentConnectionScope scope(1);
        bridge_->uploadFile("c2", "p", "n", inArea("staged"), 1, std::nullopt, std::nullopt, false, "op-u1",
                            recordInto(up1));
    }
    ContentResult fetch1;
    ContentResult untracked1;
    {
        CurrentConnectionScope scope(1);
        bridge_->fetchContent("c1", "f", 0, 9, std::nullopt, "op-f1", recordInto(fetch1));
        // Differs from the read above only in its operation id. It belongs to connection 1 as
        // well, but with no table entry the drop cannot find it and it runs to its end.
        bridge_->fetchContent("c1", "f", 0, 9, std::nullopt, "", recordInto(untracked1));
    }
    JsonResult down2;
    download("op-d2", 2, down2);
    JsonResult noConnection;
    download("op-none", std::nullopt, noConnection);
    settle();
    EXPECT_EQ(bridge_->trackedTransferCount(), 5u) << "the untracked read is in no table";
    EXPECT_FALSE(bridge_->cancelTransfer("")) << "nor can it be cancelled";
    service_->clearCalls();

    bridge_->cancelOrphanedTransfers(1);
    EXPECT_THAT(logLinesWith("orphaned"),
                ElementsAre("[warn] [fileProvider] Connection dropped — cancelling 3 orphaned transfer(s)"));
    // Each call carries the console of its own transfer, hence c2 for the upload. The order is not
    // that of starting: op-u1 was started before op-f1.
    EXPECT_THAT(service_->calls(), ElementsAre(RecordedCall{"cancelTask", "c1", "taskId=op-d1"},
                                               RecordedCall{"cancelTask", "c1", "taskId=op-f1"},
                                               RecordedCall{"cancelTask", "c2", "taskId=op-u1"}));
    // Checked before the tasks have ended. Here the console entry is already gone, whereas after
    // cancelTask it stays until the task finishes.
    for (const char* id : {"op-d1", "op-u1", "op-f1"}) {
        EXPECT_EQ(bridge_->trackedTransfer(id), std::nullopt) << id;
    }
    settle();
    EXPECT_TRUE(isCancellation(down1));
    EXPECT_TRUE(isCancellation(up1));
    EXPECT_EQ(fetch1.calls, 1);
    EXPECT_TRUE(fetch1.error);
    // The counts cannot be negative, so a sum of 0 means that none of the three has replied.
    EXPECT_EQ(untracked1.calls + down2.calls + noConnection.calls, 0);

    // A connection without transfers: no line, no call.
    service_->clearCalls();
    // The first drop took the entries of connection 1 away, so repeating it finds nothing, just
    // like 99, which never started a transfer. The log count stays at 1.
    bridge_->cancelOrphanedTransfers(1);
    bridge_->cancelOrphanedTransfers(99);
    EXPECT_THAT(service_->calls(), IsEmpty());
    EXPECT_EQ(logLinesWith("orphaned").size(), 1u);

    advance(10s);
    EXPECT_EQ(untracked1.calls, 1);
    EXPECT_FALSE(untracked1.error);
    EXPECT_EQ(down2.calls, 1);
    EXPECT_FALSE(down2.error);
    EXPECT_EQ(noConnection.calls, 1);
    EXPECT_FALSE(noConnection.error);
    EXPECT_EQ(bridge_->trackedTransferCount(), 0u);
}

// Guards the order of entry and clean-up: if a task could end before its entries were written, its
// clean-up would find nothing and the entries would stay for good.
TEST_F(XPCBridgeTransfersTest, TransfersThatEndAtOnceLeaveNoEntryBehind) {
    // The client answers without suspending, and trackTransfer is also given operations that end at once.
    std::vector<JsonResult> results(20);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The connections are 0, 1 and 2. Here 0 is a real id, not the absence of one.
        download("op-" + std::to_string(i), i % 3, results[i]);
    }
    int ended = 0;
    // The counter is a parameter because a coroutine's frame copies its parameters, while captures
    // stay in the lambda object and are lost if that goes first.
    const auto endAtOnce = [](int* counter) -> asio::awaitable<void> {
        ++*counter;
        co_return;
    };
    for (int i = 0; i < 20; ++i) {
        bridge_->trackTransfer("direct-" + std::to_string(i), "c1", 1, endAtOnce(&ended));
    }
    settle();
    EXPECT_EQ(ended, 20);
    for (const auto& result : results) {
        EXPECT_EQ(result.calls, 1);
    }
    EXPECT_EQ(bridge_->trackedTransferCount(), 0u);
}

TEST_F(XPCBridgeTransfersTest, ConcurrentTransfersAndCancelsOnThePoolNeitherDeadlockNorLeaveEntries) {
    // The environment's real pool: tasks run and clean up on its threads while this thread starts transfers
    // and another cancels them.
    auto bridge = XPCBridge::create(service_, environment_);
    constexpr int kTransfers = 200;
    std::atomic<int> replies{0};
    std::atomic<bool> started{false};
    std::thread canceller([&] {
        // Waits for the first transfer, so that the cancels overlap with the starts instead of
        // running before them.
        while (!started.load()) {
            std::this_thread::yield();
        }
        // Uses even numbers from 0 to 198, but the ids in use end at op-49. From i = 50 on,
        // cancelTransfer names unknown ids, while the drops keep hitting connections 0 to 4.
        for (int i = 0; i < kTransfers; i += 2) {
            bridge->cancelTransfer("op-" + std::to_string(i));
            bridge->cancelOrphanedTransfers(static_cast<platform::xpc::XPCConnectionId>(i % 5));
        }
    });
    for (int i = 0; i < kTransfers; ++i) {
        CurrentConnectionScope scope(static_cast<platform::xpc::XPCConnectionId>(i % 5));
        // The 200 transfers share 50 ids: i = 3, 53, 103 and 153 are all op-3, and all on
        // connection 3. Later ones may therefore take over the id of one still running.
        bridge->downloadFile("c1", "f", inArea("d"), 1, std::nullopt, "op-" + std::to_string(i % 50),
                             [&](std::optional<platform::xpc::XPCBytes>,
                                 std::optional<platform::xpc::XPCError>) { replies.fetch_add(1); });
        started.store(true);
    }
    canceller.join();
    // Each transfer must reply once, whether it finished, was cancelled or lost its id. The table
    // is awaited as well, since a reply may be counted before the task's entries are removed. The
    // callbacks refer to locals here, so they must be done before the test returns.
    ASSERT_TRUE(clock_.runUntil([&] {
        return replies.load() == kTransfers && bridge->trackedTransferCount() == 0;
    })) << replies.load()
        << " replies, " << bridge->trackedTransferCount() << " ids left";
}

TEST_F(XPCBridgeTransfersTest, ATransferStartingAfterTheBridgeIsGoneRepliesServiceDeallocated) {
    JsonResult down;
    // Nothing is settled between these starts and the reset, so the tasks first run when the
    // bridge is already gone.
    bridge_->downloadFile("c1", "f", inArea("d"), 1, std::nullopt, "op-d", recordInto(down));
    JsonResult up;
    bridge_->uploadFile("c1", "p", "n", inArea("u"), 1, std::nullopt, std::nullopt, false, "op-u",
                        recordInto(up));
    ContentResult fetch;
    bridge_->fetchContent("c1", "f", 0, 1, std::nullopt, "op-f", recordInto(fetch));
    bridge_.reset();  // the tasks hold it weakly: it goes now
    settle();

    const auto deallocated = common::makeXPCError(XPCErrorCode::generalFailure, "Service deallocated");
    for (const JsonResult* json : {&down, &up}) {
        EXPECT_EQ(json->calls, 1);
        EXPECT_FALSE(json->json);
        // Compares the whole error, message included, which sets this reply apart from others with
        // the same code.
        EXPECT_EQ(json->error, deallocated);
    }
    EXPECT_EQ(fetch.calls, 1);
    EXPECT_FALSE(fetch.json);
    EXPECT_FALSE(fetch.content);
    EXPECT_EQ(fetch.error, deallocated);
    EXPECT_THAT(service_->calls(), IsEmpty());
}

TEST_F(XPCBridgeTransfersTest, ATransferThatLosesItsIdToALaterOneLeavesTheLaterOnesEntries) {
    // Scripted outcomes are used up in call order: the first download answers after 10s, the
    // second after 20s.
    service_->script("downloadFile", answeringAfter(10s));
    service_->script("downloadFile", answeringAfter(20s));
    JsonResult first;
    download("op-dup", 1, first, "c1");
    JsonResult second;
    download("op-dup", 2, second, "c2");
    EXPECT_EQ(bridge_->trackedTransfer("op-dup"), (Tracked{true, 2, "c2"}));

    // Ends the first transfer while the second has 10s to go. Clean-up by id alone would delete
    // entries that now belong to the second.
    advance(10s);
    EXPECT_EQ(first.calls, 1);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(bridge_->trackedTransfer("op-dup"), (Tracked{true, 2, "c2"}))
        << "the first transfer's end removed the second's entries";

    // So the second can still be cancelled, by id or with its connection.
    EXPECT_TRUE(bridge_->cancelTransfer("op-dup"));
    settle();
    EXPECT_TRUE(isCancellation(second));
    EXPECT_EQ(bridge_->trackedTransferCount(), 0u);
}

TEST_F(XPCBridgeTransfersTest, ALaterTransferWithoutAConnectionDoesNotInheritTheEarliersConnection) {
    service_->setDefault("downloadFile", answeringAfter(10s));
    JsonResult first;
    download("op-dup", 1, first);
    JsonResult second;
    download("op-dup", std::nullopt, second);
    // Taking over the id must also clear the old connection. If 1 were left in place, the drop
    // below would cancel the second transfer.
    EXPECT_EQ(bridge_->trackedTransfer("op-dup"), (Tracked{true, std::nullopt, "c1"}));

    bridge_->cancelOrphanedTransfers(1);
    settle();
    EXPECT_EQ(first.calls, 0) << "untracked since the second took the id";
    EXPECT_EQ(second.calls, 0) << "started without a connection: no drop cancels it";
    advance(10s);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(bridge_->trackedTransferCount(), 0u);
}

TEST_F(XPCBridgeTransfersTest, PathsOutsideTheTransferAreaAreRefusedWithNothingTouched) {
    const auto outside = xdg_.root() / "outside.txt";
    writeFile(outside, "keep me");
    std::filesystem::create_directories(transferArea() / "sub");
    std::filesystem::create_symlink(outside, transferArea() / "link-to-file");
    // Leads to the folder that holds outside.txt, so a path through this link looks as if it were
    // inside the area but ends outside it.
    std::filesystem::create_directory_symlink(xdg_.root(), transferArea() / "link-to-folder");
    const std::string area = transferArea().string();

    // Being inside the area is not enough: sub/../x and ./x stay within it and are refused for
    // their dot parts. The lookalike shares the area's leading characters, so a plain prefix
    // comparison would let it through. A file whose parent folder is missing is refused too.
    const std::vector<std::string> refused = {
        outside.string(),
        "/etc/passwd",
        "relative/name",
        "",
        area,
        area + "/",
        area + "/../outside.txt",
        area + "/sub/../../outside.txt",
        area + "/sub/../x",
        area + "/./x",
        area + "-lookalike/x",
        area + "/link-to-file",
        area + "/link-to-folder/outside.txt",
        area + "/missing-folder/x",
    };
    for (const auto& path : refused) {
        SCOPED_TRACE(path);
        JsonResult down;
        bridge_->downloadFile("c1", "f", path, 7, std::nullopt, "op-d", recordInto(down));
        JsonResult up;
        bridge_->uploadFile("c1", "p", "n", path, 7, std::nullopt, std::nullopt, false, "op-u",
                            recordInto(up));
        for (const JsonResult* result : {&down, &up}) {
            EXPECT_EQ(result->calls, 1) << "refused at once";
            EXPECT_FALSE(result->json);
            ASSERT_TRUE(result->error);
            EXPECT_EQ(result->error->code, static_cast<std::int64_t>(XPCErrorCode::generalFailure));
        }
        EXPECT_EQ(bridge_->trackedTransferCount(), 0u);
        // Gives a task started by mistake the chance to run, so that the check for no service
        // calls after the loop would notice it.
        settle();
    }
    EXPECT_THAT(service_->calls(), IsEmpty());
    EXPECT_EQ(readText(outside), "keep me");
    EXPECT_TRUE(std::filesystem::is_symlink(transferArea() / "link-to-file"));
    // One line for the download and one for the upload of each path: 14 paths make 28 lines.
    EXPECT_EQ(logLinesWith("outside the shared transfer area").size(), 2 * refused.size());
}

TEST_F(XPCBridgeTransfersTest, AnAcceptedUploadRemovesItsStagedFileBeforeTheReplyAndAnyOtherKeepsIt) {
    std::filesystem::create_directories(transferArea() / "uploads");
    struct Case {
        const char* name;
        ScriptedOutcome outcome;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"accepted", ScriptedOutcome::answering(jsonResponse(201)), true},
        {"refused with 412", ScriptedOutcome::answering(jsonResponse(412, R"({"error":"precondition"})")),
         false},
        {"no answer", ScriptedOutcome::failing(std::runtime_error("timed out")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto staged = transferArea() / "uploads" / "staged.bin";
        // Written anew in each round, as the accepted upload deletes it.
        writeFile(staged, "payload");
        service_->script("uploadFile", c.outcome);
        std::optional<bool> existedAtReply;
        bridge_->uploadFile(
            "c1", "p", "n", staged.string(), 7, std::nullopt, std::nullopt, false, "op-u",
            [&](std::optional<platform::xpc::XPCBytes>, std::optional<platform::xpc::XPCError>) {
                // Looks at the file from inside the reply, which proves that the removal comes
                // before it and not merely by the end. If no reply came, the optional would stay
                // empty and match neither true nor false.
                existedAtReply = std::filesystem::exists(staged);
            });
        settle();
        EXPECT_EQ(existedAtReply, !c.removed);
        EXPECT_EQ(std::filesystem::exists(staged), !c.removed);
    }
}

TEST_F(XPCBridgeTransfersTest, AStagedFileSwappedForALinkOrAFolderIsNotRemoved) {
    const auto outside = xdg_.root() / "outside.txt";
    writeFile(outside, "keep me");
    const auto staged = transferArea() / "staged.bin";
    // The delay leaves time to swap the file after its path was accepted and before the successful
    // answer triggers the removal.
    service_->setDefault("uploadFile", ScriptedOutcome::answering(jsonResponse(200)).after(1s));

    // Swapped for a link to a file outside while the upload ran.
    writeFile(staged, "payload");
    JsonResult linked;
    bridge_->uploadFile("c1", "p", "n", staged.string(), 7, std::nullopt, std::nullopt, false, "op-1",
                        recordInto(linked));
    std::filesystem::remove(staged);
    std::filesystem::create_symlink(outside, staged);
    advance(1s);
    EXPECT_EQ(linked.calls, 1);
    // Two things must hold: the link itself is left alone, and the file it points to keeps its
    // text.
    EXPECT_TRUE(std::filesystem::is_symlink(staged));
    EXPECT_EQ(readText(outside), "keep me");
    // Removes the link, not its target. Otherwise the next writeFile would write through it into
    // outside.txt.
    std::filesystem::remove(staged);

    // Swapped for a folder.
    writeFile(staged, "payload");
    JsonResult folder;
    bridge_->uploadFile("c1", "p", "n", staged.string(), 7, std::nullopt, std::nullopt, false, "op-2",
                        recordInto(folder));
    std::filesystem::remove(staged);
    std::filesystem::create_directory(staged);
    // With something inside, the folder also shows that its contents are not deleted recursively.
    writeFile(staged / "inner", "inner");
    advance(1s);
    EXPECT_EQ(folder.calls, 1);
    EXPECT_TRUE(std::filesystem::is_directory(staged));
    EXPECT_EQ(readText(staged / "inner"), "inner");
}

}  // namespace
}  // namespace quarn::testing
