/*
 * Sends the service requests from a proxy on the client end of a connection to a fake service on
 * the server end and checks what arrives on both sides. The fake renders a request as one line of
 * text, stores it and replies; the reply, or the error given to the proxy's handler, comes back as
 * text in a log that the test reads. Requests and replies may be handled on other threads, so a
 * test waits on an event counter before it reads the stored lists. Expected strings depend on the
 * exact format of the rendering helpers, so both change together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ipc/sdk_service_export.hpp"
#include "common/ipc/sdk_service_remote_proxy.hpp"
#include "common/ipc/xpc_errors.hpp"
#include "common/ipc/xpc_interface_factory.hpp"
#include "platform/xpc/xpc_connection_error.hpp"
#include "platform/xpc/xpc_frame.hpp"
#include "support/bytes.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/temp_xdg_environment.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::common {
namespace {

using testing::bytesOf;

using platform::xpc::XPCConnectionErrorCode;
using platform::xpc::XPCInterface;
using platform::xpc::XPCValue;
using ::testing::HasSubstr;
using Bytes = SDKServiceProtocol::Bytes;
using Error = SDKServiceProtocol::Error;

// The quotes keep an empty text visible: it shows as '', while an absent one shows as nil. The
// overloads for text, bytes, errors and flags must stand before callText, because argument types
// such as std::string or bool give the compiler no way to find them later.
std::string show(const std::string& text) {
    return "'" + text + "'";
}
std::string show(const std::optional<std::string>& text) {
    return text ? show(*text) : "nil";
}
// Puts the bytes into the text as plain characters; the b in front tells them from a text, and
// empty bytes show as b'' rather than nil.
std::string show(const std::optional<Bytes>& bytes) {
    return bytes ? "b'" + std::string(bytes->begin(), bytes->end()) + "'" : "nil";
}
// Renders all three fields, so a change to the domain, the code or the description on the way
// shows up in a comparison.
std::string show(const std::optional<Error>& error) {
    return error ? "error(" + error->domain + ", " + std::to_string(error->code) + ", " + error->description +
                       ")"
                 : "nil";
}
// A flag needs its own overload: without it the template below would take it and print 1 or 0,
// which could not be told from a number.
std::string show(bool flag) {
    return flag ? "true" : "false";
}
// Takes the whole numbers of every width without converting them first, so 18446744073709551615
// prints in full. A string literal would also select this template and fail to compile, so texts
// are passed as std::string.
template <class Integer>
std::string show(Integer number) {
    return std::to_string(number);
}

template <class... Args>
std::string callText(const std::string& method, const Args&... args) {
    // The fold runs from left to right, and the separator is left out while the text is still
    // empty. That holds for the first argument alone, since a rendered argument has at least one
    // character. For deleteItem with c1, f1, no ctag and an empty anchor the result is
    // deleteItem('c1', 'f1', nil, '').
    std::string text;
    ((text += (text.empty() ? "" : ", ") + show(args)), ...);
    return method + "(" + text + ")";
}

// The service side of the tests: records each request with its arguments and the connection it came on, and
// answers at once, or drops or keeps the reply of the JSON and content requests as told.
class FakeService final : public SDKServiceProtocol {
  public:
    // oversize: the content requests answer with content too large for a frame; the others answer as usual.
    enum class Mode { answer, drop, hold, oversize };
    // Atomic because the test sets it while requests may be handled on another thread. A request
    // reads it after it has been recorded, so the mode must be set before the request is sent.
    std::atomic<Mode> mode{Mode::answer};

    // Replies with an error in which the domain, the code and the description are all filled in,
    // so that each has to survive the way back.
    void connect(std::string consoleId, std::string token, ErrorReply reply) override {
        record(callText("connect", consoleId, token));
        reply(Error{"ConsoleError", 7, "refused"});
    }
    void disconnect(std::string consoleId, ErrorReply reply) override {
        record(callText("disconnect", consoleId));
        reply(std::nullopt);
    }
    void getConnectionState(std::string consoleId, StateReply reply) override {
        record(callText("getConnectionState", consoleId));
        reply(3);
    }
    void getSyncRank(std::string consoleId, JsonReply reply) override {
        answer(callText("getSyncRank", consoleId), std::move(reply));
    }
    void getRootChildren(std::string consoleId, JsonReply reply) override {
        answer(callText("getRootChildren", consoleId), std::move(reply));
    }
    void enumerateChanges(std::string consoleId, std::string anchor, std::int32_t limit,
                          JsonReply reply) override {
        answer(callText("enumerateChanges", consoleId, anchor, limit), std::move(reply));
    }
    void enumerateItems(std::string consoleId, std::string fileId, std::int32_t limit,
                        std::optional<std::string> cursor, bool recursive, JsonReply reply) override {
        answer(callText("enumerateItems", consoleId, fileId, limit, cursor, recursive), std::move(reply));
    }
    void getItemMetadata(std::string consoleId, std::string fileId, JsonReply reply) override {
        answer(callText("getItemMetadata", consoleId, fileId), std::move(reply));
    }
    void createFolder(std::string consoleId, std::string parentId, std::string name,
                      JsonReply reply) override {
        answer(callText("createFolder", consoleId, parentId, name), std::move(reply));
    }
    void modifyItem(std::string consoleId, std::string fileId, std::uint32_t action,
                    std::optional<std::string> name, std::optional<std::string> parentId,
                    std::optional<std::string> mtag, JsonReply reply) override {
        answer(callText("modifyItem", consoleId, fileId, action, name, parentId, mtag), std::move(reply));
    }
    void deleteItem(std::string consoleId, std::string fileId, std::optional<std::string> ctag,
                    std::optional<std::string> anchor, JsonReply reply) override {
        answer(callText("deleteItem", consoleId, fileId, ctag, anchor), std::move(reply));
    }
    // Replies without content, so nil is sent in the content position; fetchContent covers the
    // case with content.
    void getThumbnail(std::string consoleId, std::string fileId, ContentReply reply) override {
        answerContent(callText("getThumbnail", consoleId, fileId), std::nullopt, std::move(reply));
    }
    void downloadFile(std::string consoleId, std::string fileId, std::string localPath,
                      std::uint64_t fileSize, std::optional<std::string> ctag, std::string operationId,
                      JsonReply reply) override {
        answer(callText("downloadFile", consoleId, fileId, localPath, fileSize, ctag, operationId),
               std::move(reply));
    }
    void fetchContent(std::string consoleId, std::string fileId, std::uint64_t startByte,
                      std::uint64_t endByte, std::optional<std::string> ctag, std::string operationId,
                      ContentReply reply) override {
        answerContent(callText("fetchContent", consoleId, fileId, startByte, endByte, ctag, operationId),
                      bytesOf("content"), std::move(reply));
    }
    void uploadFile(std::string consoleId, std::string parentId, std::string name, std::string filePath,
                    std::uint64_t fileSize, std::optional<std::string> ctag,
                    std::optional<std::string> modifyTime, bool ifNotExists, std::string operationId,
                    JsonReply reply) override {
        answer(callText("uploadFile", consoleId, parentId, name, filePath, fileSize, ctag, modifyTime,
                        ifNotExists, operationId),
               std::move(reply));
    }
    void cancelTask(std::string consoleId, std::string taskId, BoolReply reply) override {
        record(callText("cancelTask", consoleId, taskId));
        reply(true);
    }
    void showShareLinkWindow(std::string consoleId, std::string fileId, ErrorReply reply) override {
        record(callText("showShareLinkWindow", consoleId, fileId));
        reply(std::nullopt);
    }
    void notifyLowLocalStorage(bool fromFileViewer, ErrorReply reply) override {
        record(callText("notifyLowLocalStorage", fromFileViewer));
        reply(std::nullopt);
    }
    void notifyLockedQuarnOpen(std::string fileName, ErrorReply reply) override {
        record(callText("notifyLockedQuarnOpen", fileName));
        reply(std::nullopt);
    }

    // Returns a copy made under the lock, so the caller can index and compare it while further
    // requests are being recorded.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Entry i belongs to entry i of calls(), as record() appends to both lists under one lock.
    std::vector<std::optional<platform::xpc::XPCConnectionId>> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // Answers every kept reply.
    void answerHeld() {
        // The kept replies are moved out under the lock and run after it is released: a reply that
        // led back into this object would otherwise block on the same mutex. The swap leaves the
        // list empty, so a second call does not answer them again.
        std::vector<runtime::UniqueFunction<void()>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& answer : held) {
            answer();
        }
    }
    // Counts recorded requests, whatever becomes of their replies. It goes up after the request is
    // stored, so once a wait for n succeeds calls() holds at least n entries.
    testing::EventCounter callCount;

  private:
    // Must run inside the service method itself, because currentConnection() is asked here for the
    // connection whose request is being handled.
    void record(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
            connections_.push_back(platform::xpc::currentConnection());
        }
        // Signalled after the lock is released, so a woken test can call calls() at once without
        // waiting for this thread.
        callCount.record();
    }

    // The common path of the requests that reply with JSON: builds the reply from the method name,
    // records the request, then lets the mode decide what happens to the reply.
    void answer(std::string call, JsonReply reply) {
        // Takes the method name from the text before the first bracket: getSyncRank('c1') gives
        // {"reply":"getSyncRank"}. This has to come before the next line, which moves the text
        // away.
        const auto json = bytesOf("{\"reply\":\"" + call.substr(0, call.find('(')) + "\"}");
        // Recorded before the mode is looked at, so a dropped or held request is counted too and a
        // test can wait for it.
        record(std::move(call));
        switch (mode.load()) {
            // The oversize mode leaves JSON replies at their usual size, which lets a test send a
            // normal request after one that is too large.
            case Mode::answer:
            case Mode::oversize:
                reply(json, std::nullopt);
                break;
            // The reply is destroyed uncalled when this method returns, which is how a service
            // drops a reply.
            case Mode::drop:
                break;
            case Mode::hold: {
                std::lock_guard lock(mutex_);
                // The closure takes the reply over and so keeps it alive after the method returns;
                // a copy left behind and destroyed here would count as dropped. The JSON is stored
                // with it, as the request text is gone by the time answerHeld() runs.
                held_.emplace_back([reply = std::move(reply), json]() mutable { reply(json, std::nullopt); });
                break;
            }
        }
    }

    // The common path of the two content requests. It looks for the oversize mode alone; in the
    // other modes it replies at once with the content it was given.
    void answerContent(std::string call, std::optional<Bytes> content, ContentReply reply) {
        const auto json = bytesOf("{\"reply\":\"" + call.substr(0, call.find('(')) + "\"}");
        record(std::move(call));
        // Replaces even absent content, so getThumbnail, which normally sends nil, can be used to
        // produce the large reply.
        if (mode.load() == Mode::oversize) {
            // The content alone is as large as a whole frame may be, so together with the JSON and
            // the rest of the reply it cannot fit.
            content = Bytes(platform::xpc::kXPCMaxFrameBytes);
        }
        reply(json, std::move(content), std::nullopt);
    }

    // Guards the three lists below; the mode and the counter are used without it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::optional<platform::xpc::XPCConnectionId>> connections_;
    // Replies kept in hold mode, in the order their requests came. Those never answered are
    // destroyed with the service.
    std::vector<runtime::UniqueFunction<void()>> held_;
};

// Replies rendered as text, from the connection's strand; copies share them.
class ReplyLog {
  public:
    // The returned function shares ownership of the state instead of pointing at the log, so a
    // reply that comes after the log has gone out of scope still writes to live memory.
    std::function<void(std::string)> sink() const {
        return [state = state_](std::string reply) {
            {
                std::lock_guard lock(state->mutex);
                state->replies.push_back(std::move(reply));
            }
            // Raised after the reply is stored, so a successful waitFor(n) means that replies()
            // has at least n entries.
            state->count.record();
        };
    }
    std::vector<std::string> replies() const {
        std::lock_guard lock(state_->mutex);
        return state_->replies;
    }
    bool waitFor(std::size_t n) const { return state_->count.waitFor(n); }
    std::size_t count() const { return state_->count.count(); }

  private:
    // Kept apart from the log so that the sinks and the copies of a log can hold on to the same
    // lock, list and counter.
    struct State {
        std::mutex mutex;
        std::vector<std::string> replies;
        testing::EventCounter count;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Holds a connected pair of ends with the service behind the server end and a proxy on the client
// end. Members are destroyed in reverse order: the proxy goes before the link it was made from,
// and the link before the service, the temporary directories and the diagnostics.
class SDKServiceWireTest : public testing::ManualClockTest {
  protected:
    void SetUp() override {
        // The socket lies in the test's temporary runtime directory, so runs do not meet each
        // other or a real service.
        const auto path = xdg_.runtimeDir() / "orvex-quarn" / "xpc" / "service.sock";
        // The two ends mirror each other: what one exports is what the other expects of its peer.
        // The first exports the service and the second exports no object, so requests can be made
        // in one direction only.
        link_ = std::make_unique<testing::XPCLink>(
            clock_.pool(), path,
            testing::XPCEndSetup{XPCInterfaceFactory::serviceInterface(),
                                 std::make_shared<SDKServiceExport>(service_),
                                 XPCInterfaceFactory::clientInterface()},
            testing::XPCEndSetup{XPCInterfaceFactory::clientInterface(), nullptr,
                                 XPCInterfaceFactory::serviceInterface()});
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the link
        // and the proxy without checking them again.
        ASSERT_TRUE(link_->server);
        // Requests that fail without a reply report to this handler, and so end in errors_ rather
        // than in the log a test passes with its request.
        proxy_ = SDKServiceRemoteProxy::forConnection(*link_->client, errorSink());
        ASSERT_TRUE(proxy_);
    }

    std::function<void(const Error&)> errorSink() const {
        // Captures the sink and not the fixture, so the handler stays usable however long the
        // proxy or the connection keeps it.
        return [sink = errors_.sink()](const Error& error) { sink(show(std::optional<Error>(error))); };
    }

    // Declared first of the members, so it still exists while the link is torn down.
    testing::DiagnosticLines diagnostics_;
    testing::TempXdgEnvironment xdg_;
    // The fixture's own reference. One test gives it up to take the service away, which works only
    // as long as nothing else keeps the object alive.
    std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
    std::unique_ptr<testing::XPCLink> link_;
    ReplyLog errors_;
    std::unique_ptr<SDKServiceRemoteProxy> proxy_;
};

using Sink = std::function<void(std::string)>;

// Prints the error even when there is none, so a success reads error=nil and differs from a reply
// that never came.
SDKServiceProtocol::ErrorReply errorReply(Sink sink) {
    return [sink](std::optional<Error> error) { sink("error=" + show(error)); };
}
// Shows both values in every case, so a reply that carried JSON and an error together would not
// pass for a plain success.
SDKServiceProtocol::JsonReply jsonReply(Sink sink) {
    return [sink](std::optional<Bytes> json, std::optional<Error> error) {
        sink("json=" + show(json) + " error=" + show(error));
    };
}
// Keeps JSON and content under separate labels, as both are optional bytes and a swap of the two
// must be noticed.
SDKServiceProtocol::ContentReply contentReply(Sink sink) {
    return [sink](std::optional<Bytes> json, std::optional<Bytes> content, std::optional<Error> error) {
        sink("json=" + show(json) + " content=" + show(content) + " error=" + show(error));
    };
}

// The text expected for a successful JSON reply. It repeats what FakeService::answer() builds and
// jsonReply() prints: getSyncRank gives json=b'{"reply":"getSyncRank"}' error=nil. A change to one
// of the three has to be made in the others.
std::string json(const std::string& method) {
    return "json=b'{\"reply\":\"" + method + "\"}' error=nil";
}

// Each request travels from the extension's proxy to the service with its arguments unchanged, on the
// connection that carried it, and its reply comes back unchanged.
TEST_F(SDKServiceWireTest, EachRequestReachesItsMethodWithItsArgumentsAndItsReplyReturns) {
    // The largest unsigned 64-bit value, sent as an end position: a step that went through a
    // signed or narrower type would change the printed number.
    constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
    // One row: how to send the request, the call the service should record, and the reply the
    // sender should get back.
    struct Request {
        std::function<void(SDKServiceProtocol&, Sink)> send;
        std::string call;
        std::string reply;
    };
    // The values are picked to expose mix-ups. Neighbouring texts differ, so swapped arguments
    // show; -5 needs the sign kept; 1ULL << 40 is 1099511627776 and does not fit in 32 bits; nil
    // and '' stand side by side in deleteItem and fetchContent, so one turning into the other is
    // seen.
    const std::vector<Request> requests{
        {[](auto& s, Sink k) { s.connect("c1", "tok", errorReply(k)); }, "connect('c1', 'tok')",
         "error=error(ConsoleError, 7, refused)"},
        {[](auto& s, Sink k) { s.disconnect("c1", errorReply(k)); }, "disconnect('c1')", "error=nil"},
        {[](auto& s, Sink k) { s.getConnectionState("c1", [k](std::int32_t v) { k("state=" + show(v)); }); },
         "getConnectionState('c1')", "state=3"},
        {[](auto& s, Sink k) { s.getSyncRank("c1", jsonReply(k)); }, "getSyncRank('c1')",
         json("getSyncRank")},
        {[](auto& s, Sink k) { s.getRootChildren("c1", jsonReply(k)); }, "getRootChildren('c1')",
         json("getRootChildren")},
        {[](auto& s, Sink k) { s.enumerateChanges("c1", "anchor-1", -5, jsonReply(k)); },
         "enumerateChanges('c1', 'anchor-1', -5)", json("enumerateChanges")},
        {[](auto& s, Sink k) { s.enumerateItems("c1", "f1", 100, std::nullopt, true, jsonReply(k)); },
         "enumerateItems('c1', 'f1', 100, nil, true)", json("enumerateItems")},
        {[](auto& s, Sink k) { s.getItemMetadata("c1", "f1", jsonReply(k)); }, "getItemMetadata('c1', 'f1')",
         json("getItemMetadata")},
        {[](auto& s, Sink k) { s.createFolder("c1", "p1", "New folder", jsonReply(k)); },
         "createFolder('c1', 'p1', 'New folder')", json("createFolder")},
        {[](auto& s, Sink k) { s.modifyItem("c1", "f1", 2, "n", std::nullopt, "m1", jsonReply(k)); },
         "modifyItem('c1', 'f1', 2, 'n', nil, 'm1')", json("modifyItem")},
        {[](auto& s, Sink k) { s.deleteItem("c1", "f1", std::nullopt, "", jsonReply(k)); },
         "deleteItem('c1', 'f1', nil, '')", json("deleteItem")},
        {[](auto& s, Sink k) { s.getThumbnail("c1", "f1", contentReply(k)); }, "getThumbnail('c1', 'f1')",
         "json=b'{\"reply\":\"getThumbnail\"}' content=nil error=nil"},
        {[](auto& s, Sink k) { s.downloadFile("c1", "f1", "/t/x", 1ULL << 40, "ct", "op-1", jsonReply(k)); },
         "downloadFile('c1', 'f1', '/t/x', 1099511627776, 'ct', 'op-1')", json("downloadFile")},
        {[](auto& s, Sink k) { s.fetchContent("c1", "f1", 10, kMax64, std::nullopt, "", contentReply(k)); },
         "fetchContent('c1', 'f1', 10, 18446744073709551615, nil, '')",
         "json=b'{\"reply\":\"fetchContent\"}' content=b'content' error=nil"},
        {[](auto& s, Sink k) {
             // The size is zero and the flag false here, the counterparts of the large size in
             // downloadFile and the true flag in enumerateItems.
             s.uploadFile("c1", "p1", "n", "/t/u", 0, std::nullopt, "2024-01-01", false, "op-2",
                          jsonReply(k));
         },
         "uploadFile('c1', 'p1', 'n', '/t/u', 0, nil, '2024-01-01', false, 'op-2')", json("uploadFile")},
        {[](auto& s, Sink k) { s.cancelTask("c1", "op-1", [k](bool found) { k("found=" + show(found)); }); },
         "cancelTask('c1', 'op-1')", "found=true"},
        {[](auto& s, Sink k) { s.showShareLinkWindow("c1", "f1", errorReply(k)); },
         "showShareLinkWindow('c1', 'f1')", "error=nil"},
        {[](auto& s, Sink k) { s.notifyLowLocalStorage(true, errorReply(k)); }, "notifyLowLocalStorage(true)",
         "error=nil"},
        {[](auto& s, Sink k) { s.notifyLockedQuarnOpen("a file.txt", errorReply(k)); },
         "notifyLockedQuarnOpen('a file.txt')", "error=nil"},
    };
    // Ties the table to the interface: a request added to the interface fails here until it gets a
    // row. The numbers are compared, not the names.
    ASSERT_EQ(requests.size(), XPCInterfaceFactory::serviceInterface().selectors().size());

    ReplyLog replies;
    // Sends one request at a time and waits for its reply, so entry i of the calls and of the
    // replies belongs to row i.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        requests[i].send(*proxy_, replies.sink());
        ASSERT_TRUE(replies.waitFor(i + 1)) << requests[i].call;
        // Exactly i + 1 calls: a request delivered twice fails here. Being fatal, the check also
        // keeps the index below within the list.
        ASSERT_EQ(service_->calls().size(), i + 1) << requests[i].call;
        EXPECT_EQ(service_->calls()[i], requests[i].call);
        EXPECT_EQ(replies.replies()[i], requests[i].reply) << requests[i].call;
    }
    // No request may have reported a failure on the side while its reply looked right.
    EXPECT_EQ(errors_.count(), 0u);
    // Every recorded connection has to be the server end of this link; a request handled outside a
    // connection would have recorded none and fail too.
    EXPECT_THAT(service_->connections(), ::testing::Each(std::optional(link_->server->serialId())));
}

TEST_F(SDKServiceWireTest, AReplyTooLargeForAFrameBecomesAGeneralFailureAndTheConnectionStays) {
    service_->mode = FakeService::Mode::oversize;
    ReplyLog replies;

    // Sent straight after each other without a wait between them: the second request shows that
    // the failed reply did not cost the connection.
    proxy_->getThumbnail("c1", "f1", contentReply(replies.sink()));
    proxy_->getItemMetadata("c1", "f1", jsonReply(replies.sink()));

    ASSERT_TRUE(replies.waitFor(2));
    const auto all = replies.replies();
    // The text between the two checked parts is left open, so the test does not depend on how the
    // request is named or on the exact size of the reply.
    EXPECT_THAT(all[0], HasSubstr("json=nil content=nil error=error(QuarnXPCErrorDomain, 4, The reply of "));
    // The limit is 64 * 1024 * 1024 bytes.
    EXPECT_THAT(all[0], HasSubstr("bytes is too large to send; the limit is 67108864 bytes."));
    EXPECT_EQ(all[1], json("getItemMetadata"));
    // The failure comes through the reply's own error argument, so the proxy's handler must stay
    // silent; otherwise the caller would hear of it twice.
    EXPECT_EQ(errors_.count(), 0u);
    EXPECT_FALSE(link_->client->isInvalidated());
}

// A request whose reply the service drops, or that is still waiting when the connection ends, or that
// reaches a service that is gone, fails exactly once through the proxy's error handler; a late answer changes
// nothing.
TEST_F(SDKServiceWireTest, ARequestWithoutAnAnswerFailsOnceThroughTheErrorHandler) {
    // The expected errors come from makeConnectionError() and are rendered like the received ones,
    // so their wording is not repeated here.
    const auto dropped =
        show(std::optional<Error>(platform::xpc::makeConnectionError(XPCConnectionErrorCode::replyDropped)));
    const auto interrupted =
        show(std::optional<Error>(platform::xpc::makeConnectionError(XPCConnectionErrorCode::interrupted)));
    ReplyLog replies;

    service_->mode = FakeService::Mode::drop;
    proxy_->getItemMetadata("c1", "f1", jsonReply(replies.sink()));
    ASSERT_TRUE(errors_.waitFor(1));
    EXPECT_EQ(errors_.replies(), std::vector<std::string>{dropped});

    service_->mode = FakeService::Mode::hold;
    proxy_->getRootChildren("c1", jsonReply(replies.sink()));
    // The count includes the dropped request, so two means that the held one has arrived. Ending
    // the connection earlier could cut the request off before the service had it.
    ASSERT_TRUE(service_->callCount.waitFor(2));
    // Destroys the server end while the service still holds the reply, so the client sees the
    // connection end with a request open.
    link_->server.reset();
    ASSERT_TRUE(errors_.waitFor(2));
    EXPECT_EQ(errors_.replies().back(), interrupted);
    // The held reply is run after its connection is gone and must have no effect.
    service_->answerHeld();

    // Zero replies and two errors in all: one for the dropped request and one for the interrupted
    // one.
    EXPECT_EQ(replies.count(), 0u);
    EXPECT_EQ(errors_.count(), 2u);
}

TEST_F(SDKServiceWireTest, AServiceThatIsGoneAnswersWithAnError) {
    // Gives up the fixture's reference and so destroys the service, while the export and both
    // connection ends live on.
    service_.reset();
    ReplyLog replies;

    proxy_->getConnectionState("c1", [sink = replies.sink()](std::int32_t) { sink("state"); });

    ASSERT_TRUE(errors_.waitFor(1));
    // Checks a characteristic part of the message and leaves the rest open.
    EXPECT_THAT(errors_.replies().front(), HasSubstr("released the reply block"));
    EXPECT_EQ(replies.count(), 0u);
}

// What a faulty extension could send: nil where the service requires a text. The application's connection
// refuses it and says which request and value, never the token it carried.
TEST_F(SDKServiceWireTest, NilWhereTheServiceRequiresATextInvalidatesTheConnection) {
    // A copy of the service's declarations, loosened in the loop below; the interface that the
    // server end checks against stays strict.
    std::vector<platform::xpc::XPCSelectorDeclaration> loose =
        XPCInterfaceFactory::serviceInterface().selectors();
    // With every argument optional, the client end lets the nil out, so it is the server end that
    // has to refuse it.
    for (auto& declaration : loose) {
        for (auto& slot : declaration.arguments) {
            slot.optional = true;
        }
    }
    link_->client->setRemoteObjectInterface(XPCInterface("SDKServiceProtocol", loose));
    testing::EventCounter invalidated;
    link_->server->setInvalidationHandler([&invalidated] { invalidated.record(); });

    // Calls by selector, because the typed proxy takes a std::string there and cannot express nil.
    // Neither an error handler nor a reply handler is given, as the test watches the server end.
    link_->client->remoteObjectProxyWithErrorHandler({}).call(
        std::string(service_selectors::connect), {XPCValue::nil(), XPCValue::text("tok-5ecret")}, {});

    ASSERT_TRUE(invalidated.waitFor(1));
    // The message counts values from 1, so value 1 is the nil console id in front of the token.
    EXPECT_TRUE(
        diagnostics_.has("invalidated: 'connectWithConsoleId:token:reply:': value 1 is nil where a text is "
                         "required"));
    // Goes through all collected lines and searches for a part of the token, so a shortened copy
    // that still held that part would be found as well.
    for (const auto& line : diagnostics_.lines()) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("5ecret")));
    }
    // The refusal comes before dispatch: the service must not have recorded the request.
    EXPECT_TRUE(service_->calls().empty());
}

}  // namespace
}  // namespace quarn::common
