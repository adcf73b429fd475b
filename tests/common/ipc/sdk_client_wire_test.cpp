/*
 * Sends the client protocol's messages over a real connection pair and checks what arrives, what
 * is answered and what reaches the error handler. A call on the proxy travels from the link's
 * client end to its server end, where the exported object passes it to FakeClient, and a reply
 * takes the way back. Work runs asynchronously, so the tests wait on event counters before they
 * compare the recorded messages, answers or error codes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ipc/sdk_client_export.hpp"
#include "common/ipc/sdk_client_remote_proxy.hpp"
#include "common/ipc/sdk_service_remote_proxy.hpp"
#include "common/ipc/xpc_interface_factory.hpp"
#include "platform/xpc/xpc_connection_error.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/temp_xdg_environment.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::common {
namespace {

using platform::xpc::XPCConnectionErrorCode;
using platform::xpc::XPCError;

// The extension's side of the tests: records each message and answers the ping with `alive`.
class FakeClient final : public SDKClientProtocol {
  public:
    // Atomic because the test thread changes them while incoming calls may be reading them.
    std::atomic<bool> alive{true};
    std::atomic<bool> dropPing{false};
    testing::EventCounter messageCount;

    void progressDidUpdate(std::string operationId, std::uint64_t current, std::uint64_t total) override {
        record("progress " + operationId + " " + std::to_string(current) + "/" + std::to_string(total));
    }
    void quarnNotificationDidOccur(std::string consoleId, std::string messageType, std::string eventType,
                                   std::string payloadJson) override {
        record("notification " + consoleId + " " + messageType + " " + eventType + " " + payloadJson);
    }
    void ping(PingReply reply) override {
        record("ping");
        // With dropPing set, the reply is destroyed without being called, which the sender sees as
        // a dropped reply.
        if (!dropPing) {
            reply(alive);
        }
    }
    void cancelAllInFlightRequests(DoneReply reply) override {
        record("cancelAll");
        reply();
    }

    // Returns a copy made under the lock, so the caller can compare it while further messages
    // arrive.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    void record(std::string message) {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
        }
        // Counted after the message is stored, so whoever waits for n events finds at least n
        // messages.
        messageCount.record();
    }

    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// The application dials and sends; the extension's side listens and serves the client protocol.
class SDKClientWireTest : public testing::ManualClockTest {
  protected:
    void SetUp() override {
        const auto path = xdg_.runtimeDir() / "orvex-quarn" / "xpc" / "client.sock";
        // The first setup is the listening end and the second the dialling end. Each names what it
        // exports and then what it expects of its peer, so the two interfaces are crossed over.
        // The dialling end exports no object.
        link_ = std::make_unique<testing::XPCLink>(
            clock_.pool(), path,
            testing::XPCEndSetup{XPCInterfaceFactory::clientInterface(),
                                 std::make_shared<SDKClientExport>(client_),
                                 XPCInterfaceFactory::serviceInterface()},
            testing::XPCEndSetup{XPCInterfaceFactory::serviceInterface(), nullptr,
                                 XPCInterfaceFactory::clientInterface()});
        ASSERT_TRUE(link_->server);
        // The handler holds its own share of errors_, so an error reported late, while the fixture
        // is being destroyed, still has a place to go. The code is stored before the count rises.
        proxy_ =
            SDKClientRemoteProxy::forConnection(*link_->client, [errors = errors_](const XPCError& error) {
                std::lock_guard lock(errors->mutex);
                errors->codes.push_back(error.code);
                errors->count.record();
            });
        ASSERT_TRUE(proxy_);
    }

    struct Errors {
        std::mutex mutex;
        std::vector<std::int64_t> codes;
        testing::EventCounter count;
    };

    // Declared first and so destroyed last: the directory with the socket outlives the link.
    testing::TempXdgEnvironment xdg_;
    std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
    std::unique_ptr<testing::XPCLink> link_;
    std::shared_ptr<Errors> errors_ = std::make_shared<Errors>();
    std::unique_ptr<SDKClientRemoteProxy> proxy_;
};

TEST_F(SDKClientWireTest, TheFourMessagesArriveUnchangedAndTheRepliesReturn) {
    auto answers = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    testing::EventCounter answered;
    auto note = [answers, &answered](std::string answer) {
        {
            std::lock_guard lock(answers->first);
            answers->second.push_back(std::move(answer));
        }
        answered.record();
    };

    // The total is the largest 64-bit unsigned value, which a detour through a signed integer or a
    // double would change.
    proxy_->progressDidUpdate("op-1", 5, 18446744073709551615ULL);
    proxy_->quarnNotificationDidOccur("c1", "event", "CONSOLE_ONLINE", "{\"a\":1}");
    proxy_->ping([note](bool alive) { note(alive ? "alive" : "not alive"); });
    // The first ping must be answered before alive changes, or it could report the new value.
    ASSERT_TRUE(answered.waitFor(1));
    client_->alive = false;
    proxy_->ping([note](bool alive) { note(alive ? "alive" : "not alive"); });
    proxy_->cancelAllInFlightRequests([note] { note("cancelled"); });

    // The count is cumulative: two pings and the cancel. Progress and notification have no reply
    // and show up only in the recorded messages.
    ASSERT_TRUE(answered.waitFor(3));
    EXPECT_EQ(client_->messages(), (std::vector<std::string>{"progress op-1 5/18446744073709551615",
                                                             "notification c1 event CONSOLE_ONLINE {\"a\":1}",
                                                             "ping", "ping", "cancelAll"}));
    std::lock_guard lock(answers->first);
    EXPECT_EQ(answers->second, (std::vector<std::string>{"alive", "not alive", "cancelled"}));
    EXPECT_EQ(errors_->count.count(), 0u);
}

TEST_F(SDKClientWireTest, APingWithoutAnAnswerOrAfterTheExtensionIsGoneFailsThroughTheErrorHandler) {
    client_->dropPing = true;
    testing::EventCounter answered;
    proxy_->ping([&answered](bool) { answered.record(); });
    // Waiting here makes the dropped reply the first recorded error, before the lost connection
    // can add its own.
    ASSERT_TRUE(errors_->count.waitFor(1));

    link_->server.reset();
    // The client end learns of the loss some time later; the next two calls are meant to meet a
    // connection already known to be interrupted.
    ASSERT_TRUE(testing::waitUntil([&] { return link_->client->isInterrupted(); }));
    proxy_->ping([&answered](bool) { answered.record(); });
    proxy_->progressDidUpdate("op-1", 1, 2);

    // One error from the dropped ping and one from each of the two later calls, so even
    // progressDidUpdate, which has no reply, reports its failure. Only the first code is compared.
    ASSERT_TRUE(errors_->count.waitFor(3));
    EXPECT_EQ(answered.count(), 0u);
    std::lock_guard lock(errors_->mutex);
    EXPECT_EQ(errors_->codes.front(), static_cast<std::int64_t>(XPCConnectionErrorCode::replyDropped));
}

TEST_F(SDKClientWireTest, AProxyIsOnlyMadeForAConnectionOfItsProtocol) {
    // What counts is the interface an end expects of its peer: the client end expects the client
    // protocol and the server end the service protocol, so each refuses the other's proxy.
    EXPECT_EQ(SDKServiceRemoteProxy::forConnection(*link_->client, {}), nullptr);
    EXPECT_EQ(SDKClientRemoteProxy::forConnection(*link_->server, {}), nullptr);
    EXPECT_NE(SDKServiceRemoteProxy::forConnection(*link_->server, {}), nullptr);
}

}  // namespace
}  // namespace quarn::common
