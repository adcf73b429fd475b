#include "platform/xpc/xpc_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/private_file.hpp"
#include "platform/foundation/unix_socket_address.hpp"
#include "platform/xpc/allocation_cap.hpp"
#include "platform/xpc/xpc_connection_error.hpp"
#include "platform/xpc/xpc_frame.hpp"
#include "platform/xpc/xpc_frame_reader.hpp"
#include "platform/xpc/xpc_listener.hpp"
#include "platform/xpc/xpc_peer_credentials.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/temp_xdg_environment.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::platform::xpc {
namespace {

namespace fs = std::filesystem;
using testing::DiagnosticLines;
using ::testing::Each;
using testing::EventCounter;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::XPCEndSetup;
using testing::XPCLink;

constexpr std::int64_t code(XPCConnectionErrorCode c) {
    return static_cast<std::int64_t>(c);
}

const XPCSlot kText = XPCSlot::of(XPCValueType::text);

// What the tests export: each selector exercises one behaviour of the receiving side.
XPCInterface testInterface() {
    const std::vector<XPCSlot> all{
        XPCSlot::optionalOf(XPCValueType::text),  kText,
        XPCSlot::of(XPCValueType::i32),           XPCSlot::of(XPCValueType::u32),
        XPCSlot::of(XPCValueType::u64),           XPCSlot::of(XPCValueType::boolean),
        XPCSlot::optionalOf(XPCValueType::bytes), XPCSlot::optionalOf(XPCValueType::error)};
    const std::vector<XPCSlot> flag{XPCSlot::of(XPCValueType::boolean)};
    return XPCInterface("TestProtocol", {
                                            {"echo:reply:", {kText}, std::vector<XPCSlot>{kText}},
                                            {"allTypes:reply:", all, all},
                                            {"hold:reply:", {}, flag},
                                            {"drop:reply:", {}, flag},
                                            {"twice:reply:", {}, std::vector<XPCSlot>{kText}},
                                            {"big:reply:",
                                             {XPCSlot::of(XPCValueType::u64)},
                                             std::vector<XPCSlot>{XPCSlot::optionalOf(XPCValueType::bytes)}},
                                            {"note:",
                                             {XPCSlot::of(XPCValueType::u64), XPCSlot::of(XPCValueType::u64),
                                              XPCSlot::of(XPCValueType::bytes)},
                                             std::nullopt},
                                        });
}

class TestObject final : public XPCExportedObject {
  public:
    void receive(XPCIncomingMessage message) override {
        {
            std::lock_guard lock(mutex_);
            lastConnection_ = currentConnection();
            ranOnTestThread_ = ranOnTestThread_ || std::this_thread::get_id() == testThread_;
        }
        auto& a = message.arguments;
        if (message.selector == "echo:reply:" || message.selector == "allTypes:reply:") {
            message.reply->reply(std::move(a));
        } else if (message.selector == "hold:reply:") {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(*message.reply));
            heldCount_.record();
        } else if (message.selector == "twice:reply:") {
            message.reply->reply({XPCValue::text("first")});
            message.reply->reply({XPCValue::text("second")});
        } else if (message.selector == "big:reply:") {
            std::vector<XPCValue> values;
            values.push_back(XPCValue::bytes(XPCBytes(a[0].asU64())));
            message.reply->reply(std::move(values));
        } else if (message.selector == "note:") {
            std::lock_guard lock(mutex_);
            notes_.emplace_back(a[0].asU64(), a[1].asU64());
            callsBeforeNotes_.push_back(heldCount_.count());
            noteCount_.record();
        }
        // "drop:reply:" lets its reply block go unanswered.
    }

    std::optional<XPCConnectionId> lastConnection() const {
        std::lock_guard lock(mutex_);
        return lastConnection_;
    }
    bool ranOnTestThread() const {
        std::lock_guard lock(mutex_);
        return ranOnTestThread_;
    }
    std::vector<XPCReplyBlock> takeHeld() {
        std::lock_guard lock(mutex_);
        return std::move(held_);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> notes() const {
        std::lock_guard lock(mutex_);
        return notes_;
    }
    // For each note, how many "hold:reply:" calls had arrived before it.
    std::vector<std::size_t> callsBeforeNotes() const {
        std::lock_guard lock(mutex_);
        return callsBeforeNotes_;
    }

    EventCounter heldCount_;
    EventCounter noteCount_;

  private:
    const std::thread::id testThread_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::optional<XPCConnectionId> lastConnection_;
    bool ranOnTestThread_ = false;
    std::vector<XPCReplyBlock> held_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> notes_;
    std::vector<std::size_t> callsBeforeNotes_;
};

// Errors that reach a proxy's error handler, in order. Copies share the record, so a handler that runs after
// the test's scope has ended finds it alive.
class ErrorLog {
  public:
    XPCRemoteProxy::ErrorHandler handler() const {
        return [state = state_](const XPCError& error) {
            {
                std::lock_guard lock(state->mutex);
                state->codes.push_back(error.code);
            }
            state->counter.record();
        };
    }
    std::vector<std::int64_t> codes() const {
        std::lock_guard lock(state_->mutex);
        return state_->codes;
    }
    bool waitFor(std::size_t n) const { return state_->counter.waitFor(n); }
    std::size_t count() const { return state_->counter.count(); }

  private:
    struct State {
        std::mutex mutex;
        std::vector<std::int64_t> codes;
        EventCounter counter;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The handlers of one connection, counted. Copies share the counts, for the same reason.
class HandlerCounts {
  public:
    void install(XPCConnection& connection) const {
        connection.setInterruptionHandler([state = state_] { state->interruptions.record(); });
        connection.setInvalidationHandler([state = state_] { state->invalidations.record(); });
    }
    EventCounter& interruptions() const { return state_->interruptions; }
    EventCounter& invalidations() const { return state_->invalidations; }

  private:
    struct State {
        EventCounter interruptions;
        EventCounter invalidations;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A bare stream socket of the test's own: sends what a connection never would.
class RawPeer {
  public:
    explicit RawPeer(FileDescriptor fd) : fd_(std::move(fd)) {}

    static RawPeer dial(const fs::path& path) {
        FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const quarn::platform::UnixSocketAddress address(path);
        EXPECT_EQ(::connect(fd.get(), address.get(), address.size()), 0) << std::strerror(errno);
        return RawPeer(std::move(fd));
    }

    // Never raises SIGPIPE: a connection may already have closed its end.
    void write(const XPCBytes& bytes) { write(bytes.data(), bytes.size()); }
    void write(const std::uint8_t* bytes, std::size_t size) {
        std::size_t offset = 0;
        while (offset < size) {
            const ssize_t n = ::send(fd_.get(), bytes + offset, size - offset, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            offset += static_cast<std::size_t>(n);
        }
    }
    // `count` zero bytes (nil tags, in a frame's values).
    void writeZeros(std::size_t count) {
        const XPCBytes zeros(1024 * 1024, 0);
        for (std::size_t sent = 0; sent < count; sent += zeros.size()) {
            write(zeros.data(), std::min(zeros.size(), count - sent));
        }
    }
    // The next `count` messages the connection sent, waiting (real time, five seconds at most) for them;
    // fewer when the stream ends or stalls first.
    std::vector<XPCMessage> read(std::size_t count) {
        const timeval timeout{5, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::vector<XPCMessage> messages;
        while (messages.size() < count) {
            const auto space = reader_->prepare();
            const ssize_t n = ::recv(fd_.get(), space.data(), space.size(), 0);
            if (n <= 0) {
                break;
            }
            reader_->commit(static_cast<std::size_t>(n));
            while (auto message = reader_->next(kAnyCount)) {
                messages.push_back(std::move(*message));
            }
        }
        return messages;
    }
    // Ends the stream as a peer that sent everything it will send.
    void finishWriting() { ::shutdown(fd_.get(), SHUT_WR); }
    void close() { fd_.close(); }

  private:
    static constexpr std::size_t kAnyCount = 64;

    FileDescriptor fd_;
    std::unique_ptr<XPCFrameReader> reader_ = std::make_unique<XPCFrameReader>();
};

void putU32(XPCBytes& frame, std::size_t at, std::size_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        frame[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The length prefix and the head of a call to "echo:reply:" with a body of `bodyBytes`, its value count
// announcing a nil for every byte after the head: sent with that many zero bytes (the nil tag), a frame that
// costs its sender one byte per value.
XPCBytes headOfCallOfNils(std::size_t bodyBytes) {
    XPCBytes frame = encodeFrame(XPCMessage{XPCMessageKind::call, 1, "echo:reply:", {}});
    putU32(frame, 0, bodyBytes);
    putU32(frame, frame.size() - 4, kXPCFrameHeaderBytes + bodyBytes - frame.size());
    return frame;
}

// The length prefix and the head of a one-way "note:" whose bytes value fills a body of `bodyBytes`: a
// frame the receiver must take once the rest of it has arrived.
XPCBytes headOfLongNote(std::size_t bodyBytes) {
    XPCBytes frame = encodeFrame(XPCMessage{
        XPCMessageKind::oneWay, 1, "note:", {XPCValue::u64(1), XPCValue::u64(2), XPCValue::bytes({})}});
    putU32(frame, 0, bodyBytes);
    putU32(frame, frame.size() - 4, kXPCFrameHeaderBytes + bodyBytes - frame.size());
    return frame;
}

std::size_t linesWith(const DiagnosticLines& diagnostics, const std::string& text) {
    const auto lines = diagnostics.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

// Adds `message`, framed, to the bytes a raw peer writes.
void appendFrame(XPCBytes& stream, const XPCMessage& message) {
    const auto frame = encodeFrame(message);
    stream.insert(stream.end(), frame.begin(), frame.end());
}

class XPCConnectionTest : public testing::ManualClockTest {
  protected:
    fs::path socketPath(const std::string& name) const {
        return xdg_.runtimeDir() / "orvex-quarn" / "xpc" / (name + ".sock");
    }

    XPCEndSetup serving() { return {testInterface(), object_, XPCInterface()}; }
    static XPCEndSetup calling() { return {XPCInterface(), nullptr, testInterface()}; }

    std::unique_ptr<XPCLink> makeLink(const std::string& name = "link") {
        auto link = std::make_unique<XPCLink>(clock_.pool(), socketPath(name), serving(), calling());
        EXPECT_TRUE(link->server) << "the listener accepted no connection";
        return link;
    }

    // A connection over one end of a socket pair, set up like a client of the test object's side; the test
    // holds the other end raw.
    std::pair<std::shared_ptr<XPCConnection>, RawPeer> adoptPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto connection = XPCConnection::adopt(clock_.pool(), fds[0]);
        connection->setRemoteObjectInterface(testInterface());
        return {connection, RawPeer(FileDescriptor(fds[1]))};
    }

    // A connection over one end of a socket pair that serves the test object; the test holds the other end
    // raw. Not resumed.
    std::pair<std::shared_ptr<XPCConnection>, RawPeer> adoptServing(XPCConnectionOptions options = {}) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto connection = XPCConnection::adopt(clock_.pool(), fds[0], options);
        connection->setExportedInterface(testInterface());
        connection->setExportedObject(object_);
        return {connection, RawPeer(FileDescriptor(fds[1]))};
    }

    // Whether an echo through `link` comes back: the connection is well.
    static bool echoes(const XPCLink& link) {
        EventCounter echoed;
        link.client->remoteObjectProxyWithErrorHandler({}).call(
            "echo:reply:", {XPCValue::text("still here")}, [&](std::vector<XPCValue>) { echoed.record(); });
        return echoed.waitFor(1);
    }

    // Waits until `call` through `connection` fails: a barrier behind everything the connection queued on its
    // strand before.
    static std::int64_t failureOfAnotherCall(XPCConnection& connection) {
        ErrorLog errors;
        connection.remoteObjectProxyWithErrorHandler(errors.handler())
            .call("echo:reply:", {XPCValue::text("x")}, {});
        EXPECT_TRUE(errors.waitFor(1));
        return errors.codes().empty() ? 0 : errors.codes().front();
    }

    // Answers the test object's held calls as they come in, until `calls` were answered: the most it held at
    // once, or none (with a failure) when the next call did not come.
    std::optional<std::size_t> answerHeldCalls(std::size_t calls) {
        std::size_t answered = 0;
        std::size_t mostHeld = 0;
        while (answered < calls) {
            if (!testing::waitUntil([&] { return object_->heldCount_.count() > answered; })) {
                ADD_FAILURE() << answered << " answered";
                return std::nullopt;
            }
            auto held = object_->takeHeld();
            mostHeld = std::max(mostHeld, held.size());
            for (auto& block : held) {
                block.reply({XPCValue::boolean(true)});
                ++answered;
            }
        }
        return mostHeld;
    }

    DiagnosticLines diagnostics_;
    testing::TempXdgEnvironment xdg_;
    std::shared_ptr<TestObject> object_ = std::make_shared<TestObject>();
};

TEST_F(XPCConnectionTest, CallsRoundTripEveryValueTypeOnThePoolWithTheConnectionCurrent) {
    const auto link = makeLink();
    ASSERT_TRUE(link->server);
    const std::vector<XPCValue> sent{XPCValue::nil(),           XPCValue::text(""),
                                     XPCValue::i32(-7),         XPCValue::u32(7),
                                     XPCValue::u64(1ULL << 40), XPCValue::boolean(true),
                                     XPCValue::bytes({1, 2}),   XPCValue::error(XPCError{"D", -3, "bad"})};
    ErrorLog errors;
    EventCounter replies;
    std::mutex mutex;
    std::vector<XPCValue> received;
    bool replyOnTestThread = false;
    const auto testThread = std::this_thread::get_id();

    link->client->remoteObjectProxyWithErrorHandler(errors.handler())
        .call("allTypes:reply:", sent, [&](std::vector<XPCValue> reply) {
            {
                std::lock_guard lock(mutex);
                received = std::move(reply);
                replyOnTestThread = std::this_thread::get_id() == testThread;
            }
            replies.record();
        });

    ASSERT_TRUE(replies.waitFor(1));
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(errors.count(), 0u);
    EXPECT_FALSE(replyOnTestThread);
    EXPECT_FALSE(object_->ranOnTestThread());
    EXPECT_EQ(object_->lastConnection(), link->server->serialId());
    EXPECT_NE(link->client->serialId(), link->server->serialId());
    EXPECT_EQ(currentConnection(), std::nullopt);
}

TEST_F(XPCConnectionTest, CallsMadeBeforeResumeAreSentWhenItComes) {
    XPCListener listener(clock_.pool(), socketPath("early"));
    std::mutex mutex;
    std::vector<std::shared_ptr<XPCConnection>> accepted;
    listener.setNewConnectionHandler([&](const std::shared_ptr<XPCConnection>& connection) {
        connection->setExportedInterface(testInterface());
        connection->setExportedObject(object_);
        connection->resume();
        std::lock_guard lock(mutex);
        accepted.push_back(connection);
        return true;
    });
    listener.resume();
    const auto client = XPCConnection::dial(clock_.pool(), socketPath("early"));
    client->setRemoteObjectInterface(testInterface());
    EventCounter replies;
    client->remoteObjectProxyWithErrorHandler({}).call("echo:reply:", {XPCValue::text("hi")},
                                                       [&](std::vector<XPCValue>) { replies.record(); });

    client->resume();

    EXPECT_TRUE(replies.waitFor(1));
}

TEST_F(XPCConnectionTest, SendsFromManyThreadsArriveWholeAndInTheirOrder) {
    const auto link = makeLink();
    ASSERT_TRUE(link->server);
    constexpr std::uint64_t kThreads = 4;
    constexpr std::uint64_t kPerThread = 200;
    std::vector<std::thread> senders;
    for (std::uint64_t t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            const auto proxy = link->client->remoteObjectProxyWithErrorHandler({});
            std::mt19937 random(static_cast<unsigned>(t));
            for (std::uint64_t seq = 0; seq < kPerThread; ++seq) {
                // Sizes from a few bytes to beyond one write batch, so frames split across writes and reads.
                const auto size = (seq % 100 == 99) ? 1'100'000 : random() % 3000;
                proxy.send("note:", {XPCValue::u64(t), XPCValue::u64(seq), XPCValue::bytes(XPCBytes(size))});
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }

    ASSERT_TRUE(object_->noteCount_.waitFor(kThreads * kPerThread));
    std::map<std::uint64_t, std::uint64_t> nextOf;
    for (const auto& [thread, seq] : object_->notes()) {
        EXPECT_EQ(seq, nextOf[thread]) << "thread " << thread;
        nextOf[thread] = seq + 1;
    }
    EXPECT_FALSE(link->client->isInvalidated());
}

TEST_F(XPCConnectionTest, AReplyBlockAnswersExactlyOnceEvenWhenDroppedOrCalledTwice) {
    const auto link = makeLink();
    ASSERT_TRUE(link->server);
    ErrorLog errors;
    const auto proxy = link->client->remoteObjectProxyWithErrorHandler(errors.handler());
    EventCounter dropReplies;
    std::mutex mutex;
    std::vector<std::string> twiceReplies;
    EventCounter echoed;

    proxy.call("drop:reply:", {}, [&](std::vector<XPCValue>) { dropReplies.record(); });
    proxy.call("twice:reply:", {}, [&](std::vector<XPCValue> reply) {
        std::lock_guard lock(mutex);
        twiceReplies.push_back(reply.front().asText());
    });
    proxy.call("echo:reply:", {XPCValue::text("after")}, [&](std::vector<XPCValue>) { echoed.record(); });

    // Replies come back in the order the receiver sent them, so the echo arrives last.
    ASSERT_TRUE(echoed.waitFor(1));
    EXPECT_EQ(dropReplies.count(), 0u);
    EXPECT_EQ(errors.codes(), std::vector<std::int64_t>{code(XPCConnectionErrorCode::replyDropped)});
    std::lock_guard lock(mutex);
    EXPECT_EQ(twiceReplies, std::vector<std::string>{"first"});
}

TEST_F(XPCConnectionTest, AReplyHandlerThatThrowsIsLoggedAndTheConnectionGoesOn) {
    const auto link = makeLink();
    ASSERT_TRUE(link->server);

    link->client->remoteObjectProxyWithErrorHandler({}).call(
        "echo:reply:", {XPCValue::text("x")},
        [](std::vector<XPCValue>) { throw std::runtime_error("handler bug"); });

    EXPECT_TRUE(diagnostics_.waitFor("the reply handler of 'echo:reply:' threw; ignored"));
    EXPECT_TRUE(echoes(*link));
    EXPECT_FALSE(link->client->isInvalidated());
}

TEST_F(XPCConnectionTest, InvalidateFailsEveryPendingCallOnceAndRunsItsHandlerLaterWithoutBlocking) {
    const auto link = makeLink();
    ASSERT_TRUE(link->server);
    HandlerCounts client;
    HandlerCounts server;
    std::mutex ownLock;  // held by the test around invalidate(); the handler takes it too
    std::thread::id handlerThread;
    client.install(*link->client);
    link->client->setInvalidationHandler([&, client] {
        std::lock_guard lock(ownLock);
        handlerThread = std::this_thread::get_id();
        client.invalidations().record();
    });
    server.install(*link->server);
    ErrorLog errors;
    const auto proxy = link->client->remoteObjectProxyWithErrorHandler(errors.handler());
    for (int i = 0; i < 3; ++i) {
        proxy.call("hold:reply:", {},
                   [](std::vector<XPCValue>) { ADD_FAILURE() << "a held call was answered"; });
    }
    ASSERT_TRUE(object_->heldCount_.waitFor(3));

    {
        std::lock_guard lock(ownLock);
        link->client->invalidate();
        link->client->invalidate();
        EXPECT_EQ(client.invalidations().count(), 0u);
    }

    ASSERT_TRUE(errors.waitFor(3));
    ASSERT_TRUE(client.invalidations().waitFor(1));
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    EXPECT_THAT(errors.codes(), Each(code(XPCConnectionErrorCode::invalid)));
    // The peer saw its caller go away; its late answers go nowhere.
    ASSERT_TRUE(server.interruptions().waitFor(1));
    for (auto& block : object_->takeHeld()) {
        block.reply({XPCValue::boolean(true)});
    }
    EXPECT_EQ(failureOfAnotherCall(*link->client), code(XPCConnectionErrorCode::invalid));
    EXPECT_EQ(errors.count(), 3u);
    EXPECT_EQ(client.invalidations().count(), 1u);
    EXPECT_EQ(client.interruptions().count(), 0u);
    EXPECT_EQ(server.invalidations().count(), 0u);
}

// The application dials the extension; when the extension goes away (its process exits, or it drops its end),
// the application's connection is interrupted, not invalidated: its owner decides what comes next, and its
// own invalidate() afterwards still reaches the invalidation handler.
TEST_F(XPCConnectionTest, APeerThatGoesAwayInterruptsTheConnectionOnly) {
    const auto link = makeLink();
    ASSERT_TRUE(link->server);
    HandlerCounts client;
    HandlerCounts server;
    client.install(*link->client);
    server.install(*link->server);
    ErrorLog errors;
    link->client->remoteObjectProxyWithErrorHandler(errors.handler()).call("hold:reply:", {}, {});
    ASSERT_TRUE(object_->heldCount_.waitFor(1));

    link->server.reset();  // the last handle: as if the extension had exited

    ASSERT_TRUE(client.interruptions().waitFor(1));
    ASSERT_TRUE(errors.waitFor(1));
    EXPECT_EQ(errors.codes().front(), code(XPCConnectionErrorCode::interrupted));
    EXPECT_EQ(failureOfAnotherCall(*link->client), code(XPCConnectionErrorCode::interrupted));
    EXPECT_TRUE(link->client->isInterrupted());
    EXPECT_FALSE(link->client->isInvalidated());
    EXPECT_EQ(client.invalidations().count(), 0u);
    EXPECT_TRUE(server.invalidations().waitFor(1));

    link->client->invalidate();

    ASSERT_TRUE(client.invalidations().waitFor(1));
    EXPECT_EQ(client.interruptions().count(), 1u);
    EXPECT_EQ(errors.count(), 1u);
}

TEST_F(XPCConnectionTest, HandlersCanBeClearedAndCanInvalidateFromInside) {
    {
        auto [connection, peer] = adoptPair();
        HandlerCounts counts;
        counts.install(*connection);
        connection->setInterruptionHandler(nullptr);
        connection->setInvalidationHandler(nullptr);
        connection->resume();
        peer.close();
        connection->invalidate();
        EXPECT_EQ(failureOfAnotherCall(*connection), code(XPCConnectionErrorCode::invalid));
        EXPECT_EQ(counts.interruptions().count() + counts.invalidations().count(), 0u);
    }
    {
        auto [connection, peer] = adoptPair();
        HandlerCounts counts;
        const std::weak_ptr<XPCConnection> weak = connection;
        connection->setInterruptionHandler([counts, weak] {
            counts.interruptions().record();
            if (const auto self = weak.lock()) {
                self->invalidate();
            }
        });
        connection->setInvalidationHandler([counts, weak] {
            counts.invalidations().record();
            if (const auto self = weak.lock()) {
                self->invalidate();
                self->setInvalidationHandler([counts] { counts.invalidations().record(); });
            }
        });
        connection->resume();

        peer.close();

        ASSERT_TRUE(counts.invalidations().waitFor(1));
        EXPECT_EQ(failureOfAnotherCall(*connection), code(XPCConnectionErrorCode::invalid));
        EXPECT_EQ(counts.interruptions().count(), 1u);
        EXPECT_EQ(counts.invalidations().count(), 1u);
    }
}

TEST_F(XPCConnectionTest, AFullSendQueueInvalidatesTheConnectionWithoutBlockingTheSender) {
    // A listener that never accepts: the kernel takes the connection into its backlog and nobody reads.
    const auto path = socketPath("deaf");
    prepareListeningPath(path);
    FileDescriptor deaf(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const quarn::platform::UnixSocketAddress address(path);
    ASSERT_EQ(::bind(deaf.get(), address.get(), address.size()), 0);
    ASSERT_EQ(::listen(deaf.get(), 4), 0);
    XPCConnectionOptions options;
    options.maxQueuedFrames = 4;
    const auto client = XPCConnection::dial(clock_.pool(), path, options);
    client->setRemoteObjectInterface(testInterface());
    HandlerCounts counts;
    counts.install(*client);
    client->resume();
    ErrorLog errors;
    const auto proxy = client->remoteObjectProxyWithErrorHandler(errors.handler());

    for (std::uint64_t i = 0; i < 64 && errors.count() == 0; ++i) {
        proxy.send("note:", {XPCValue::u64(0), XPCValue::u64(i), XPCValue::bytes(XPCBytes(1024 * 1024))});
    }

    ASSERT_TRUE(counts.invalidations().waitFor(1));
    EXPECT_TRUE(errors.waitFor(1));
    EXPECT_THAT(errors.codes(), Each(code(XPCConnectionErrorCode::invalid)));
    EXPECT_TRUE(diagnostics_.has("invalidated: the send queue is full"));
    EXPECT_EQ(counts.interruptions().count(), 0u);
}

// Accepts every connection with the test object exported, keeps it, and counts how each one ends.
class CountingListener {
  public:
    CountingListener(runtime::Pool& pool, const fs::path& path, std::shared_ptr<XPCExportedObject> object)
        : listener_(pool, path) {
        listener_.setNewConnectionHandler([this, object](const std::shared_ptr<XPCConnection>& connection) {
            connection->setExportedInterface(testInterface());
            connection->setExportedObject(object);
            counts.install(*connection);
            {
                std::lock_guard lock(mutex_);
                kept_.push_back(connection);
            }
            connection->resume();
            return true;
        });
        listener_.resume();
    }

    HandlerCounts counts;

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<XPCConnection>> kept_;
    XPCListener listener_;  // goes first: no handler runs once it is gone
};

TEST_F(XPCConnectionTest, EachMessageThatDoesNotFitInvalidatesItsConnectionNamingTheFaultButNoValue) {
    const std::string secret = "tok-5ecret";
    CountingListener listener(clock_.pool(), socketPath("faults"), object_);
    struct Case {
        XPCMessage message;
        const char* reason;
    };
    const std::vector<Case> cases{
        {{XPCMessageKind::call, 1, "exfiltrate:", {XPCValue::text(secret)}},
         "invalidated: undeclared selector 'exfiltrate:'"},
        {{XPCMessageKind::call, 2, "echo:reply:", {XPCValue::text(secret), XPCValue::text(secret)}},
         "invalidated: 'echo:reply:': 2 values where 1 are declared"},
        {{XPCMessageKind::call, 3, "echo:reply:", {XPCValue::bytes({1})}},
         "invalidated: 'echo:reply:': value 1 is bytes where text is declared"},
        {{XPCMessageKind::call, 4, "echo:reply:", {XPCValue::nil()}},
         "invalidated: 'echo:reply:': value 1 is nil where a text is required"},
        {{XPCMessageKind::call, 5, "note:", {XPCValue::u64(1), XPCValue::u64(2), XPCValue::bytes({})}},
         "invalidated: 'note:' is one-way but arrived as a call"},
        {{XPCMessageKind::reply, 99, "", {XPCValue::text(secret)}},
         "invalidated: reply to unknown message id 99"},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        auto peer = RawPeer::dial(socketPath("faults"));
        peer.write(encodeFrame(c.message));
        ++expected;
        EXPECT_TRUE(listener.counts.invalidations().waitFor(expected)) << c.reason;
        EXPECT_TRUE(diagnostics_.waitFor(c.reason)) << c.reason;
    }

    for (const auto& line : diagnostics_.lines()) {
        EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
    EXPECT_EQ(listener.counts.interruptions().count(), 0u);
}

// A bounded loop of random bytes and spoiled frames (fixed seed), each from its own peer: every such
// connection ends in invalidation, the process goes on, and a well-behaved connection beside them is
// unaffected.
TEST_F(XPCConnectionTest, RandomAndTruncatedFramesInvalidateOnlyTheirOwnConnection) {
    const auto link = makeLink("healthy");
    ASSERT_TRUE(link->server);
    CountingListener listener(clock_.pool(), socketPath("garbage"), object_);
    // An undeclared selector, so no flip can turn it into a message the object would take.
    const auto good =
        encodeFrame(XPCMessage{XPCMessageKind::call,
                               1,
                               "nothing:here:",
                               {XPCValue::text("abc"), XPCValue::u64(5), XPCValue::bytes({1, 2})}});
    std::mt19937 random(424242);
    constexpr std::size_t kRounds = 60;

    for (std::size_t round = 0; round < kRounds; ++round) {
        XPCBytes input;
        switch (round % 4) {
            case 0:
                input.resize(1 + random() % 64);
                for (auto& byte : input) {
                    byte = static_cast<std::uint8_t>(random());
                }
                break;
            case 1:
                input = good;
                input[random() % input.size()] = static_cast<std::uint8_t>(random());
                break;
            case 2:
                input.assign(good.begin(),
                             good.begin() + static_cast<std::ptrdiff_t>(1 + random() % (good.size() - 1)));
                break;
            default:
                input = {0x01, 0x00, 0x00, 0x04};  // announces a body beyond the frame limit
                break;
        }
        auto peer = RawPeer::dial(socketPath("garbage"));
        peer.write(input);
        peer.finishWriting();
        ASSERT_TRUE(listener.counts.invalidations().waitFor(round + 1)) << "round " << round;
    }

    EXPECT_EQ(listener.counts.interruptions().count(), 0u);
    EventCounter echoed;
    link->client->remoteObjectProxyWithErrorHandler({}).call("echo:reply:", {XPCValue::text("still here")},
                                                             [&](std::vector<XPCValue>) { echoed.record(); });
    EXPECT_TRUE(echoed.waitFor(1));
}

// A nil value is one byte on the wire and far more in memory: a frame of the largest size made of nils must
// be refused for its count, before anything is set aside for its values, and end only its own connection.
TEST_F(XPCConnectionTest, AFrameOfNilsBeyondEveryDeclaredArityInvalidatesOnlyItsConnection) {
    const auto link = makeLink("healthy");
    ASSERT_TRUE(link->server);
    auto served = adoptServing();
    auto& [connection, peer] = served;
    HandlerCounts counts;
    counts.install(*connection);
    const XPCBytes head = headOfCallOfNils(kXPCMaxFrameBytes);
    const std::size_t refusals = testing::AllocationCap::refusals();
    // Room for the frame itself (64 MiB), none for gigabytes of values.
    const testing::AllocationCap cap(256 * 1024 * 1024);
    connection->resume();

    std::thread writer([&peer = served.second, &head] {
        peer.write(head);
        peer.writeZeros(kXPCFrameHeaderBytes + kXPCMaxFrameBytes - head.size());
    });
    const bool invalidated = counts.invalidations().waitFor(1);
    writer.join();

    ASSERT_TRUE(invalidated);
    EXPECT_TRUE(diagnostics_.has("invalidated: malformed frame: value count " +
                                 std::to_string(kXPCMaxFrameBytes - 28) +
                                 " exceeds the 8 values a message may carry"));
    EXPECT_EQ(testing::AllocationCap::refusals(), refusals);
    EXPECT_EQ(counts.interruptions().count(), 0u);
    EXPECT_TRUE(echoes(*link));
}

// Peers that announce the largest frame and send a little of it hold a little memory each: the reader grows
// with what arrives. A length beyond the limit ends its connection at once.
TEST_F(XPCConnectionTest, AnAnnouncedFrameCostsOnlyTheBytesThatHaveArrived) {
    const auto link = makeLink("healthy");
    ASSERT_TRUE(link->server);
    CountingListener listener(clock_.pool(), socketPath("announcers"), object_);
    constexpr std::size_t kSent = 1024 * 1024;
    const XPCBytes head = headOfLongNote(kXPCMaxFrameBytes);
    const std::size_t refusals = testing::AllocationCap::refusals();
    // Far below one announced frame.
    const testing::AllocationCap cap(8 * 1024 * 1024);
    constexpr std::size_t kPeers = 8;
    std::vector<RawPeer> peers;

    for (std::size_t i = 0; i < kPeers; ++i) {
        peers.push_back(RawPeer::dial(socketPath("announcers")));
        peers.back().write(head);
        peers.back().writeZeros(kSent - (head.size() - kXPCFrameHeaderBytes));
    }
    auto liar = RawPeer::dial(socketPath("announcers"));
    liar.write({0xFF, 0xFF, 0xFF, 0xFF});
    for (auto& peer : peers) {
        peer.close();
    }

    ASSERT_TRUE(listener.counts.invalidations().waitFor(kPeers + 1));
    EXPECT_TRUE(diagnostics_.has("invalidated: malformed frame: frame length 4294967295 exceeds the limit"));
    EXPECT_EQ(linesWith(diagnostics_, "invalidated: malformed frame: the stream ended inside a frame (" +
                                          std::to_string(kXPCFrameHeaderBytes + kSent) + " bytes)"),
              kPeers);
    EXPECT_EQ(testing::AllocationCap::refusals(), refusals);
    EXPECT_TRUE(echoes(*link));
}

// Whatever fails while a frame is read (here the memory for it cannot be had) ends that connection with a
// logged reason; the process and the other connections go on.
TEST_F(XPCConnectionTest, MemoryThatCannotBeHadWhileReadingInvalidatesOnlyThatConnection) {
    const auto link = makeLink("healthy");
    ASSERT_TRUE(link->server);
    auto served = adoptServing();
    auto& [connection, peer] = served;
    HandlerCounts counts;
    counts.install(*connection);
    const XPCBytes frame =
        encodeFrame(XPCMessage{XPCMessageKind::oneWay,
                               1,
                               "note:",
                               {XPCValue::u64(1), XPCValue::u64(2), XPCValue::bytes(XPCBytes(4 << 20))}});
    const std::size_t refusals = testing::AllocationCap::refusals();
    const testing::AllocationCap cap(1024 * 1024);
    connection->resume();

    std::thread writer([&peer = served.second, &frame] { peer.write(frame); });
    const bool invalidated = counts.invalidations().waitFor(1);
    writer.join();

    ASSERT_TRUE(invalidated);
    EXPECT_TRUE(diagnostics_.has("invalidated: out of memory while reading a frame"));
    EXPECT_GT(testing::AllocationCap::refusals(), refusals);
    EXPECT_EQ(object_->noteCount_.count(), 0u);
    EXPECT_TRUE(echoes(*link));
}

// Calls the exported object has not answered count against the limit: the ones behind wait in the stream,
// and each answer lets one more in. Every call is answered in the end.
TEST_F(XPCConnectionTest, IncomingCallsInFlightAreBoundedAndReadingResumesAsAnswersGoOut) {
    XPCConnectionOptions options;
    options.maxIncomingCallsInFlight = 4;
    auto served = adoptServing(options);
    auto& [connection, peer] = served;
    constexpr std::uint64_t kCalls = 40;
    XPCBytes calls;
    for (std::uint64_t id = 1; id <= kCalls; ++id) {
        appendFrame(calls, XPCMessage{XPCMessageKind::call, id, "hold:reply:", {}});
    }
    peer.write(calls);  // all waiting before the connection reads at all
    connection->resume();

    const auto mostHeld = answerHeldCalls(kCalls);
    ASSERT_TRUE(mostHeld);
    EXPECT_EQ(*mostHeld, 4u);
    const auto replies = peer.read(kCalls);
    ASSERT_EQ(replies.size(), kCalls);
    for (std::uint64_t id = 1; id <= kCalls; ++id) {
        EXPECT_EQ(replies[id - 1].kind, XPCMessageKind::reply);
        EXPECT_EQ(replies[id - 1].id, id);
    }
    EXPECT_FALSE(connection->isInvalidated());
}

// Calls beyond the limit are held, with the one-way messages behind them, and reading goes on: the reply to a
// call of ours arrives while the peer's calls wait, so a busy peer still answers. The held messages reach the
// exported object in the order they were sent as answers go out; beyond their own bound reading pauses, and
// it resumes as they go in.
TEST_F(XPCConnectionTest, RepliesToOurCallsArriveWhileThePeersCallsAreHeldInOrder) {
    XPCConnectionOptions options;
    options.maxIncomingCallsInFlight = 4;
    options.maxHeldIncomingMessages = 8;
    auto served = adoptServing(options);
    auto& [connection, peer] = served;
    connection->setRemoteObjectInterface(testInterface());
    connection->resume();
    EventCounter answered;
    std::vector<XPCValue> answer;
    connection->remoteObjectProxyWithErrorHandler({}).call("echo:reply:", {XPCValue::text("are you there")},
                                                           [&](std::vector<XPCValue> values) {
                                                               answer = std::move(values);
                                                               answered.record();
                                                           });
    const auto ours = peer.read(1);
    ASSERT_EQ(ours.size(), 1u);

    // Seven calls (four in flight, three held), a note behind them, then the answer to our call; later a
    // flood of calls beyond what may be held.
    constexpr std::uint64_t kFirstCalls = 7;
    constexpr std::uint64_t kCalls = 40;
    XPCBytes stream;
    for (std::uint64_t id = 1; id <= kFirstCalls; ++id) {
        appendFrame(stream, XPCMessage{XPCMessageKind::call, id, "hold:reply:", {}});
    }
    appendFrame(stream, XPCMessage{XPCMessageKind::oneWay,
                                   100,
                                   "note:",
                                   {XPCValue::u64(1), XPCValue::u64(2), XPCValue::bytes(XPCBytes(3))}});
    appendFrame(stream, XPCMessage{XPCMessageKind::reply, ours[0].id, "", {XPCValue::text("here")}});
    peer.write(stream);

    ASSERT_TRUE(answered.waitFor(1)) << "the answer to our call is read while the peer's calls are held";
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].asText(), "here");
    EXPECT_EQ(object_->heldCount_.count(), 4u);
    EXPECT_EQ(object_->noteCount_.count(), 0u) << "the note waits behind the calls sent before it";

    stream.clear();
    for (std::uint64_t id = kFirstCalls + 1; id <= kCalls; ++id) {
        appendFrame(stream, XPCMessage{XPCMessageKind::call, id, "hold:reply:", {}});
    }
    peer.write(stream);
    const auto mostInFlight = answerHeldCalls(kCalls);
    ASSERT_TRUE(mostInFlight);
    EXPECT_EQ(*mostInFlight, 4u);
    EXPECT_EQ(object_->callsBeforeNotes(), std::vector<std::size_t>{kFirstCalls});
    const auto replies = peer.read(kCalls);
    ASSERT_EQ(replies.size(), kCalls);
    for (std::uint64_t id = 1; id <= kCalls; ++id) {
        EXPECT_EQ(replies[id - 1].id, id);
    }
    EXPECT_FALSE(connection->isInvalidated());
}

// A peer that sends many calls and reads no answers for a while: the answers waiting for the socket stay
// within the limit of calls in flight, far from the send queue's bound, and all of them arrive once it reads.
TEST_F(XPCConnectionTest, APeerThatFloodsCallsWithoutReadingLosesNothingOnceItReads) {
    XPCConnectionOptions options;
    options.maxIncomingCallsInFlight = 4;
    options.maxQueuedFrames = 16;
    auto served = adoptServing(options);
    auto& [connection, peer] = served;
    constexpr std::uint64_t kCalls = 100;
    constexpr std::uint64_t kReplyBytes = 256 * 1024;  // beyond what the socket holds
    XPCBytes calls;
    for (std::uint64_t id = 1; id <= kCalls; ++id) {
        appendFrame(calls, XPCMessage{XPCMessageKind::call, id, "big:reply:", {XPCValue::u64(kReplyBytes)}});
    }
    peer.write(calls);
    connection->resume();

    const auto replies = peer.read(kCalls);

    ASSERT_EQ(replies.size(), kCalls);
    for (std::uint64_t id = 1; id <= kCalls; ++id) {
        const auto& reply = replies[id - 1];
        EXPECT_EQ(reply.id, id);
        ASSERT_EQ(reply.kind, XPCMessageKind::reply);
        EXPECT_EQ(reply.values.front().asBytes().size(), kReplyBytes);
    }
    EXPECT_FALSE(connection->isInvalidated());
    EXPECT_FALSE(diagnostics_.has("the send queue is full"));
}

TEST_F(XPCConnectionTest, AReplyTooLargeForAFrameBecomesAnErrorAndTheConnectionStays) {
    const auto link = makeLink();
    ASSERT_TRUE(link->server);
    ErrorLog errors;
    const auto proxy = link->client->remoteObjectProxyWithErrorHandler(errors.handler());
    EventCounter echoed;

    proxy.call("big:reply:", {XPCValue::u64(kXPCMaxFrameBytes)},
               [](std::vector<XPCValue>) { ADD_FAILURE() << "an oversize reply arrived"; });
    proxy.call("echo:reply:", {XPCValue::text("next")}, [&](std::vector<XPCValue>) { echoed.record(); });

    ASSERT_TRUE(echoed.waitFor(1));
    EXPECT_EQ(errors.codes(), std::vector<std::int64_t>{code(XPCConnectionErrorCode::replyTooLarge)});
    EXPECT_TRUE(diagnostics_.has("exceeds the frame limit"));
    EXPECT_FALSE(link->client->isInvalidated());
}

TEST_F(XPCConnectionTest, MessagesThatDoNotFitTheRemoteInterfaceAreNotSent) {
    const auto link = makeLink();
    ASSERT_TRUE(link->server);
    ErrorLog errors;
    const auto proxy = link->client->remoteObjectProxyWithErrorHandler(errors.handler());

    proxy.call("unknown:reply:", {}, {});
    proxy.send("echo:reply:", {XPCValue::text("one-way to a call")});
    proxy.call("echo:reply:", {XPCValue::text("bad UTF-8 \xC3")}, {});

    ASSERT_TRUE(errors.waitFor(3));
    EXPECT_THAT(errors.codes(), Each(code(XPCConnectionErrorCode::messageRefused)));
    EventCounter echoed;
    proxy.call("echo:reply:", {XPCValue::text("fine")}, [&](std::vector<XPCValue>) { echoed.record(); });
    EXPECT_TRUE(echoed.waitFor(1));
}

TEST_F(XPCConnectionTest, TheListenerKeepsItsSocketInAPrivateFolderAndReplacesAStaleOne) {
    const auto path = socketPath("stale");
    fs::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0755);
    {
        // A socket file left behind by a listener that is gone.
        FileDescriptor old(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const quarn::platform::UnixSocketAddress address(path);
        ASSERT_EQ(::bind(old.get(), address.get(), address.size()), 0);
    }

    auto link = makeLink("stale");

    ASSERT_TRUE(link->server);
    struct stat info {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    link->listener.reset();
    EXPECT_FALSE(fs::exists(path));

    const auto occupied = socketPath("occupied");
    std::ofstream(occupied) << "not a socket";
    EXPECT_THROW(XPCListener(clock_.pool(), occupied), XPCListenerError);
    std::ifstream kept(occupied);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a socket");
}

// Owners capture themselves in the handler, so invalidating (or destroying) the listener must wait for a
// handler that is running and keep any later one from starting.
TEST_F(XPCConnectionTest, InvalidateWaitsForARunningHandlerAndNoneRunsAfterIt) {
    auto listener = std::make_unique<XPCListener>(clock_.pool(), socketPath("owner"));
    EventCounter entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> runs{0};
    listener->setNewConnectionHandler([&, released](const std::shared_ptr<XPCConnection>&) {
        ++runs;
        entered.record();
        released.wait();
        return false;
    });
    listener->resume();
    auto first = RawPeer::dial(socketPath("owner"));
    ASSERT_TRUE(entered.waitFor(1));
    auto second = RawPeer::dial(socketPath("owner"));  // queued behind the running handler

    auto invalidation = std::async(std::launch::async, [&] { listener->invalidate(); });
    EXPECT_EQ(invalidation.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(invalidation.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    listener.reset();

    EXPECT_FALSE(testing::waitUntil([&] { return runs.load() > 1; }, std::chrono::milliseconds(200)));
}

TEST_F(XPCConnectionTest, APeerOfAnotherUidIsRefusedOnEitherSide) {
    const uid_t stranger = ::geteuid() + 1;
    {
        XPCConnectionOptions strict;
        strict.requiredPeerUid = stranger;
        XPCListener listener(clock_.pool(), socketPath("strict-listener"), strict);
        EventCounter offered;
        listener.setNewConnectionHandler([&](const std::shared_ptr<XPCConnection>&) {
            offered.record();
            return false;
        });
        listener.resume();
        const auto client = XPCConnection::dial(clock_.pool(), socketPath("strict-listener"));
        HandlerCounts counts;
        counts.install(*client);
        client->resume();

        EXPECT_TRUE(diagnostics_.waitFor("refused a connection: the peer's uid " +
                                         std::to_string(::geteuid()) + " is not " +
                                         std::to_string(stranger)));
        EXPECT_TRUE(counts.interruptions().waitFor(1));
        EXPECT_EQ(offered.count(), 0u);
    }
    {
        auto link = makeLink("strict-dialler");
        XPCConnectionOptions strict;
        strict.requiredPeerUid = stranger;
        const auto client = XPCConnection::dial(clock_.pool(), socketPath("strict-dialler"), strict);
        HandlerCounts counts;
        counts.install(*client);
        client->resume();

        EXPECT_TRUE(counts.invalidations().waitFor(1));
        EXPECT_TRUE(diagnostics_.has("invalidated: refused the peer: the peer's uid"));
    }
    EXPECT_EQ(peerRefusal(std::nullopt, ::geteuid()), "the peer's uid is unknown");
    EXPECT_EQ(peerRefusal(::geteuid(), ::geteuid()), std::nullopt);
}

TEST_F(XPCConnectionTest, ADialThatFindsNoListenerInvalidatesAndFailsItsCalls) {
    const auto client = XPCConnection::dial(clock_.pool(), socketPath("nobody"));
    client->setRemoteObjectInterface(testInterface());
    HandlerCounts counts;
    counts.install(*client);
    ErrorLog errors;
    client->remoteObjectProxyWithErrorHandler(errors.handler())
        .call("echo:reply:", {XPCValue::text("x")}, {});

    client->resume();

    ASSERT_TRUE(counts.invalidations().waitFor(1));
    ASSERT_TRUE(errors.waitFor(1));
    EXPECT_EQ(errors.codes(), std::vector<std::int64_t>{code(XPCConnectionErrorCode::invalid)});
    EXPECT_TRUE(diagnostics_.has("invalidated: cannot connect to '" + socketPath("nobody").string()));
    EXPECT_EQ(counts.interruptions().count(), 0u);
}

}  // namespace
}  // namespace quarn::platform::xpc
