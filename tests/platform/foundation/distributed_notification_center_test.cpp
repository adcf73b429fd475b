/*
 * Drives DistributedNotificationCenter over real Unix datagram sockets, with both ends living in
 * one test process. Centres made by the fixture's join() share one loop, one pool and one set of
 * folders, so they meet in the same bus directory. Bad datagrams are judged on the pool, while
 * observers run on the main loop, which moves when the test drives clock_; received_ therefore has
 * no lock, but the diagnostic lines do. Raw sockets play the peers that a centre would not be, and
 * a good message sent behind a bad one is the barrier that proves the bad one was handled.
 */
#include "platform/foundation/distributed_notification_center.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/folders.hpp"
#include "runtime/diagnostics.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collects runtime diagnostics for the test's lifetime; lines arrive from pool threads.
class DiagnosticCapture {
  public:
    DiagnosticCapture() {
        // The sink holds this, so the capture must stay at one address until its destructor
        // installs an empty sink.
        runtime::setDiagnosticSink([this](runtime::DiagnosticLevel, std::string_view text) {
            std::lock_guard lock(mutex_);
            // The text is copied out of the view because lines_ is read long after the call has
            // returned.
            lines_.emplace_back(text);
            changed_.notify_all();
        });
    }
    ~DiagnosticCapture() { runtime::setDiagnosticSink({}); }

    bool has(const std::string& text) const { return count(text) > 0; }
    // Counts lines that contain the text, not occurrences: a line that has it twice still adds
    // one.
    std::size_t count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(),
                          [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    // Waits (for real time, up to two seconds) for a line that contains `text`.
    bool waitFor(const std::string& text) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so a line that came in earlier counts at once.
        // This blocks the calling thread without running the main loop; a warning that is logged
        // on that loop has to be awaited with clock_.runUntil and has() instead.
        return changed_.wait_for(lock, std::chrono::seconds(2), [&] {
            // Searches lines_ directly because the predicate runs with mutex_ held, and count() or
            // has() would lock it a second time.
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A bare datagram socket of the test's own: sends what a centre would never send.
class RawSocket {
  public:
    // Left unbound unless bindTo() is called; an unbound datagram socket can still send, it just
    // has no address of its own to be answered at.
    RawSocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~RawSocket() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // Binding creates the socket file, and closing the descriptor does not remove it. The test of
    // gone processes relies on that leftover. The ASSERT macros need a void function and leave
    // this helper only, not the test that called it.
    void bindTo(const fs::path& path) {
        const auto address = addressOf(path);
        ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
            << std::strerror(errno);
    }

    // A plain sendto: no credentials of our own (the kernel still stamps the sender's).
    void send(const fs::path& to, const std::string& bytes) {
        const auto address = addressOf(to);
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                           sizeof(address)),
                  static_cast<ssize_t>(bytes.size()))
            << std::strerror(errno);
    }

    // Claims the given credentials; only a process with CAP_SETUID may name another uid.
    void sendAs(const fs::path& to, const std::string& bytes, ucred credentials) {
        auto address = addressOf(to);
        // CMSG_SPACE counts the padding behind the payload, which the buffer must have room for,
        // while cmsg_len below takes CMSG_LEN, which leaves that padding out. The alignment is
        // needed because the start of the buffer is accessed as a cmsghdr.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
        // iov_base is not const because the same struct serves for receiving; sendmsg only reads
        // from it.
        iovec part{const_cast<char*>(bytes.data()), bytes.size()};
        msghdr message{};
        message.msg_name = &address;
        message.msg_namelen = sizeof(address);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // CMSG_FIRSTHDR works from msg_control and msg_controllen, so both have to be set before
        // this; with too small a length it yields null.
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_CREDENTIALS;
        header->cmsg_len = CMSG_LEN(sizeof(ucred));
        std::memcpy(CMSG_DATA(header), &credentials, sizeof(ucred));
        ASSERT_EQ(::sendmsg(fd_, &message, 0), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    }

  private:
    static sockaddr_un addressOf(const fs::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back, so sun_path stays terminated even if
        // the path fills the rest.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        return address;
    }

    int fd_;
};

// Tests let centres go before the members below, since centres are locals of the test body and
// hold on to the loop and pool of clock_.
class DistributedNotificationCenterTest : public testing::XdgTest {
  protected:
    // Returns an owning pointer so that a test can end one participant early with reset() while
    // the others stay on the bus.
    std::unique_ptr<DistributedNotificationCenter> join(
        const std::string& participant,
        std::chrono::milliseconds peerQueueWait = DistributedNotificationCenter::kPeerQueueWait) {
        return std::make_unique<DistributedNotificationCenter>(clock_.loop(), clock_.pool(), folders_,
                                                               participant, peerQueueWait);
    }

    fs::path socketOf(const DistributedNotificationCenter& center) const {
        return DistributedNotificationCenter::busDirectory(folders_) / center.socketName();
    }

    // Records every message named `name` that reaches `center`, and whether it arrived on the main thread.
    void record(DistributedNotificationCenter& center, const std::string& name) {
        center.addObserver(name, [this](const DistributedNotification& message) {
            received_.push_back(message);
            // Once false it stays false, so a single delivery on another thread is still visible
            // at the end of the test.
            onMainThread_ = onMainThread_ && clock_.loop().isMainThread();
        });
    }

    // Runs the loop until a message with that object has been recorded. It searches from the
    // beginning, so an object that was received earlier satisfies it immediately; barriers need a
    // fresh name each time.
    bool receivedObject(const std::string& object) {
        return clock_.runUntil([&] {
            for (const auto& message : received_) {
                if (message.object == object) {
                    return true;
                }
            }
            return false;
        });
    }

    std::vector<std::string> receivedObjects() const {
        std::vector<std::string> objects;
        for (const auto& message : received_) {
            // A message without an object appears as "<null>", which keeps its place in the order.
            objects.push_back(message.object.value_or("<null>"));
        }
        return objects;
    }

    // Declared before clock_, so it is destroyed after it: the sink is still valid for whatever is
    // logged while the clock is torn down.
    DiagnosticCapture diagnostics_;
    testing::ManualClock clock_;
    // Base classes are constructed before members, so what the base puts in the environment is in
    // place when the folders are read here.
    Folders folders_ = Folders::fromEnvironment();
    std::vector<DistributedNotification> received_;
    bool onMainThread_ = true;
};

TEST_F(DistributedNotificationCenterTest, DeliversAPostToOtherParticipantsOnTheMainLoop) {
    auto sender = join("app");
    auto receiver = join("ovx");
    record(*receiver, "status");
    std::vector<std::string> heardBySender;
    sender->addObserver("status", [&](const DistributedNotification& message) {
        heardBySender.push_back(message.object.value_or("<null>"));
    });

    EXPECT_TRUE(sender->post("status", "console-1", Json{{"mounted", true}, {"path", "/x"}}));
    ASSERT_TRUE(receivedObject("console-1"));
    const DistributedNotification& message = received_.front();
    EXPECT_EQ(message.name, "status");
    EXPECT_EQ(message.userInfo, (Json{{"mounted", true}, {"path", "/x"}}));
    EXPECT_EQ(message.senderPid, ::getpid());
    EXPECT_FALSE(message.replyTo.has_value());
    EXPECT_TRUE(onMainThread_);

    // The sender does not hear itself: had it sent to its own socket, that message would have come before
    // this answer, which reaches it through the same queue.
    EXPECT_TRUE(receiver->post("status", "answer"));
    // Pumping the loop until the answer arrives would also deliver any earlier message the sender
    // had queued for itself.
    ASSERT_TRUE(clock_.runUntil([&] { return !heardBySender.empty(); }));
    EXPECT_THAT(heardBySender, ElementsAre("answer"));

    // The struct keyword is required because a function named stat hides the type.
    struct stat bus {};
    ASSERT_EQ(::stat(DistributedNotificationCenter::busDirectory(folders_).c_str(), &bus), 0);
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so the
    // directory must be open to its owner and carry no special bit either.
    EXPECT_EQ(bus.st_mode & 07777, 0700u);
}

TEST_F(DistributedNotificationCenterTest, DropsMalformedDatagramsAndKeepsWorking) {
    auto center = join("app");
    record(*center, "probe");
    const fs::path target = socketOf(*center);
    RawSocket peer;

    struct Case {
        const char* label;
        std::string bytes;
        std::string warning;
    };
    // The braces balance, so this is valid JSON that can fail on depth alone: 40 arrays inside
    // userInfo inside the message.
    std::string deep =
        R"({"name":"probe","userInfo":{"a":)" + std::string(40, '[') + std::string(40, ']') + "}}";
    // The pad by itself is 6 KiB over the cap, so the size is exceeded whatever the surrounding
    // text adds.
    std::string oversized = R"({"name":"probe","object":"big","userInfo":{"pad":")" +
                            std::string(DistributedNotificationCenter::kMaxMessageBytes + 6 * 1024, 'x') +
                            "\"}}";
    const std::vector<Case> cases = {
        {"not JSON", "{\"name\": \"probe\", ", "not JSON"},
        {"not an object", R"(["probe"])", "not a JSON object"},
        {"no name", R"({"object":"bad"})", "no name"},
        {"name not text", R"({"name":5})", "no name"},
        {"object not text", R"({"name":"probe","object":5})", "wrong type"},
        {"userInfo not object", R"({"name":"probe","object":"bad","userInfo":[1]})", "not an object"},
        {"reply address outside the bus",
         R"({"name":"probe","object":"bad","replyTo":"../x.sock","requestId":"1"})", "not a bus socket name"},
        {"reply address without request id", R"({"name":"probe","object":"bad","replyTo":"x-1.sock"})",
         "only one of"},
        {"nested too deeply", deep, "nested too deeply"},
        {"oversized", oversized,
         "larger than " + std::to_string(DistributedNotificationCenter::kMaxMessageBytes) + " bytes"},
    };
    int round = 0;
    // A fresh barrier per case, ok-1 to ok-10 for the ten cases, ties each wait to its own
    // datagram.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        peer.send(target, c.bytes);
        // Handled in order: once the valid message after it is in, the bad one has been judged.
        const std::string barrier = "ok-" + std::to_string(++round);
        peer.send(target, Json{{"name", "probe"}, {"object", barrier}}.dump());
        ASSERT_TRUE(receivedObject(barrier));
        EXPECT_TRUE(diagnostics_.waitFor(c.warning));
        // Quiet for a whole interval: the next drop from this process is written in full again.
        clock_.advance(DistributedNotificationCenter::kDropWarningInterval);
    }
    std::vector<std::string> expected;
    for (int i = 1; i <= round; ++i) {
        expected.push_back("ok-" + std::to_string(i));
    }
    // Several bad datagrams carry the name "probe" with object "bad"; had one got through, it
    // would stand between the barriers here.
    EXPECT_EQ(receivedObjects(), expected);
}

// A process that floods the bus with datagrams it drops costs the log one line, then one line per interval
// that counts the rest, however many it sends.
TEST_F(DistributedNotificationCenterTest, AFloodOfDroppedDatagramsFromOneSenderLogsABoundedNumberOfLines) {
    auto center = join("app");
    record(*center, "probe");
    const fs::path target = socketOf(*center);
    // Both ends are this process, so the warnings name our own pid, and the limit on lines is kept
    // per sender.
    const std::string from = "from pid " + std::to_string(::getpid());
    constexpr auto kInterval = DistributedNotificationCenter::kDropWarningInterval;
    RawSocket peer;
    // Sends `count` bad datagrams, then a good one; once that is in, every bad one has been judged.
    auto flood = [&](int count, const std::string& barrier) {
        for (int i = 0; i < count; ++i) {
            peer.send(target, "not json");
        }
        peer.send(target, Json{{"name", "probe"}, {"object", barrier}}.dump());
        return receivedObject(barrier);
    };

    // The first bad datagram is logged in full and opens the interval; the other 499 are merely
    // counted.
    ASSERT_TRUE(flood(500, "first"));
    clock_.advance(kInterval / 2);
    // Only half an interval has passed, so these 300 join the running count and add no line.
    ASSERT_TRUE(flood(300, "second"));
    EXPECT_EQ(diagnostics_.count("Notification bus:"), 1u);
    EXPECT_EQ(diagnostics_.count("dropped a message " + from + ": not JSON"), 1u);

    clock_.advance(kInterval / 2);
    // 500 + 300 datagrams were dropped and one was written in full, which leaves 799 for the
    // summary once the two halves complete the interval.
    EXPECT_EQ(diagnostics_.count("Notification bus: dropped 799 more messages " + from + " in the last 10 s"),
              1u);

    ASSERT_TRUE(flood(200, "third"));
    clock_.advance(kInterval);
    // No full line for the third batch: the summary began another interval, so all 200 are counted
    // and reported together.
    EXPECT_EQ(diagnostics_.count("Notification bus: dropped 200 more messages " + from + " in the last 10 s"),
              1u);

    // A whole interval without drops; the next one is written in full again.
    clock_.advance(kInterval);
    ASSERT_TRUE(flood(1, "fourth"));
    EXPECT_EQ(diagnostics_.count("dropped a message " + from + ": not JSON"), 2u);
    // The four lines are the first full one, the summaries of 799 and 200, and the full one after
    // the quiet interval.
    EXPECT_EQ(diagnostics_.count("Notification bus:"), 4u);
    EXPECT_THAT(receivedObjects(), ElementsAre("first", "second", "third", "fourth"));
}

TEST_F(DistributedNotificationCenterTest, DropsADatagramFromAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "sending another uid's credentials needs CAP_SETUID";
    }
    auto center = join("app");
    record(*center, "probe");
    RawSocket peer;
    constexpr uid_t kOtherUser = 65534;

    peer.sendAs(socketOf(*center), R"({"name":"probe","object":"foreign"})",
                ucred{::getpid(), kOtherUser, 0});
    peer.send(socketOf(*center), R"({"name":"probe","object":"ours"})");

    // The foreign message was sent first, so once ours has arrived it has been judged.
    ASSERT_TRUE(receivedObject("ours"));
    EXPECT_THAT(receivedObjects(), ElementsAre("ours"));
    EXPECT_TRUE(diagnostics_.waitFor("of uid 65534, not ours"));
}

// Each refusal has a different cause: a pad that alone is one byte over the cap, an empty name,
// and userInfo that is an array. The last call gives an optional request id, which is empty when
// nothing was sent.
TEST_F(DistributedNotificationCenterTest, RefusesToPostWhatTheBusWouldDrop) {
    auto center = join("app");
    const std::string pad(DistributedNotificationCenter::kMaxMessageBytes + 1, 'x');
    EXPECT_FALSE(center->post("big", std::nullopt, Json{{"pad", pad}}));
    EXPECT_FALSE(center->post("", std::nullopt));
    EXPECT_FALSE(center->post("list", std::nullopt, Json::array()));
    EXPECT_FALSE(
        center->postRequest("big", std::nullopt, Json{{"pad", pad}}, [](const DistributedNotification&) {}));
}

TEST_F(DistributedNotificationCenterTest, AMessageOfTheFullCapIsDelivered) {
    auto sender = join("app");
    auto receiver = join("ovx");
    record(*receiver, "big");
    // {"name":"big","object":"full","userInfo":{"pad":"..."}} takes 52 bytes besides the pad.
    const std::string pad(DistributedNotificationCenter::kMaxMessageBytes - 52, 'x');
    // "over" and "full" have the same length, so the 52 bytes hold for both and the extra x makes
    // exactly the cap plus one.
    EXPECT_FALSE(sender->post("big", "over", Json{{"pad", pad + "x"}})) << "one byte over the cap";
    EXPECT_TRUE(sender->post("big", "full", Json{{"pad", pad}}));
    ASSERT_TRUE(receivedObject("full"));
    EXPECT_EQ(received_.front().userInfo.at("pad").get<std::string>().size(), pad.size());
    EXPECT_FALSE(diagnostics_.has("send buffer"));
}

TEST_F(DistributedNotificationCenterTest, ABurstOfMessagesWaitsForAReadingPeerInsteadOfBeingDropped) {
    // A wait long enough for a reader that a loaded machine schedules late: without the wait the kernel's
    // queue overflows within the first few messages whatever the timing.
    auto sender = join("app", std::chrono::seconds(10));
    auto receiver = join("ovx");
    record(*receiver, "burst");
    // Far more than the kernel queues for one socket, each large enough to take its reader a moment.
    const std::string pad(8 * 1024, 'x');
    for (int i = 0; i < 60; ++i) {
        // The main loop does not run during these posts, so the receiver has to empty its socket
        // on the pool for the 60 messages, about 480 KiB, to be accepted.
        EXPECT_TRUE(sender->postReaching("ovx", "burst", std::to_string(i), Json{{"pad", pad}})) << i;
    }
    ASSERT_TRUE(clock_.runUntil([&] { return received_.size() == 60; })) << received_.size();
    EXPECT_EQ(receivedObjects().back(), "59");
    EXPECT_FALSE(diagnostics_.has("not taking messages"));
}

TEST_F(DistributedNotificationCenterTest, APeerThatDoesNotReadCostsAShortWaitPerMessage) {
    auto sender = join("app");
    RawSocket stuck;
    // Bound but never read, so its kernel queue fills up. The name follows the bus pattern of
    // participant, dash, suffix, which is why postReaching below can address it as "stuck".
    stuck.bindTo(DistributedNotificationCenter::busDirectory(folders_) / "stuck-1.sock");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 14; ++i) {
        // post() reports success even when one peer does not take the message; postReaching() is
        // the call that tells about a given participant.
        EXPECT_TRUE(sender->post("probe", std::to_string(i)));
    }
    // Real time is measured because the waits for a full queue are not driven by the manual clock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(diagnostics_.waitFor("'stuck-1.sock' is not taking messages"));
    EXPECT_FALSE(sender->postReaching("stuck", "probe", "late")) << "dropped for it";
}

TEST_F(DistributedNotificationCenterTest, PostReachingAnswersWhetherTheParticipantTookTheMessage) {
    auto sender = join("app");
    // A match on the prefix "ovx-" would wrongly accept this socket as the participant "ovx".
    auto lookalike = join("ovx-extra");
    record(*lookalike, "list");
    EXPECT_FALSE(sender->postReaching("ovx", "list", "before"))
        << "only a participant of another name is there";
    ASSERT_TRUE(receivedObject("before")) << "the others still get it";

    auto ovx = join("ovx");
    record(*ovx, "list");
    EXPECT_TRUE(sender->postReaching("ovx", "list", "after"));
    // "before" reached the lookalike alone and "after" reached both, which makes three.
    ASSERT_TRUE(clock_.runUntil([&] { return received_.size() == 3; })) << "both participants get it";

    // The centre object lives on, so this shows that being reachable depends on the socket file.
    ovx->removeSocketFile();
    EXPECT_FALSE(sender->postReaching("ovx", "list", "gone")) << "off the bus";
    EXPECT_FALSE(sender->postReaching("ovx", "list", std::nullopt, Json::array())) << "not postable";
}

TEST_F(DistributedNotificationCenterTest, AReplyReachesTheRequesterOnce) {
    auto app = join("app");
    auto ovx = join("ovx");
    app->addObserver("prepare", [&](const DistributedNotification& request) {
        // The observer calls back into the centre that is delivering to it, so delivery must allow
        // that. True means the reply was sent, not that somebody was waiting for it.
        EXPECT_TRUE(app->reply(request, Json{{"ready", true}}));
        // A second answer finds nobody waiting and is dropped by the requester.
        EXPECT_TRUE(app->reply(request, Json{{"ready", false}}));
    });
    std::vector<DistributedNotification> replies;
    const auto requestId =
        ovx->postRequest("prepare", std::nullopt, Json::object(), [&](const DistributedNotification& reply) {
            EXPECT_TRUE(clock_.loop().isMainThread());
            replies.push_back(reply);
        });
    ASSERT_TRUE(requestId.has_value());

    ASSERT_TRUE(clock_.runUntil([&] { return !replies.empty(); }));
    EXPECT_EQ(replies.front().name, "prepare");
    EXPECT_EQ(replies.front().userInfo, (Json{{"ready", true}}));
    // The extra answer is judged on the main loop, where replies are handed over.
    EXPECT_TRUE(clock_.runUntil([&] { return diagnostics_.has("answers no waiting request"); }));
    // The second answer has been judged by now, so the count can no longer grow because of it.
    EXPECT_EQ(replies.size(), 1u);

    // A plain post asked for no answer.
    DistributedNotification plain;
    // Built by hand without replyTo or a request id, so reply() has no address to send to.
    plain.name = "status";
    EXPECT_FALSE(app->reply(plain, Json::object()));
}

TEST_F(DistributedNotificationCenterTest, AnObserverRemovedByAnEarlierOneIsNotCalled) {
    auto app = join("app");
    auto ovx = join("ovx");
    int secondCalls = 0;
    int firstCalls = 0;
    // Captured by reference and filled in below, before the loop delivers anything, so the first
    // observer sees the real token.
    DistributedNotificationCenter::ObserverToken second = 0;
    app->addObserver("ping", [&](const DistributedNotification&) {
        ++firstCalls;
        // Runs for both pings; the second time the token is already gone, and removing it again
        // must do no harm.
        app->removeObserver(second);
    });
    second = app->addObserver("ping", [&](const DistributedNotification&) { ++secondCalls; });

    ovx->post("ping", std::nullopt);
    ovx->post("ping", std::nullopt);
    // The first ping shows that a removal counts during the delivery in progress, the second that
    // it lasts.
    ASSERT_TRUE(clock_.runUntil([&] { return firstCalls == 2; }));
    EXPECT_EQ(secondCalls, 0);
}

TEST_F(DistributedNotificationCenterTest, NothingIsCalledAfterDestructionAndTheSocketFileGoes) {
    auto app = join("app");
    int calls = 0;
    app->addObserver("probe", [&](const DistributedNotification&) { ++calls; });
    const fs::path appSocket = socketOf(*app);
    RawSocket peer;

    // The second datagram's warning, logged on the pool, shows that the first was taken in and its
    // delivery queued for the main loop, which has not run yet.
    peer.send(appSocket, R"({"name":"probe"})");
    peer.send(appSocket, "not json");
    ASSERT_TRUE(diagnostics_.waitFor("not JSON"));

    app.reset();
    // Gives the delivery that was queued before the reset its chance to run; it must notice that
    // its centre is gone.
    clock_.runUntilIdle();
    EXPECT_EQ(calls, 0);
    // symlink_status looks at the directory entry itself, so even a dangling link would count as
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(appSocket)));
}

// For the last moment of a process that ends past its destructors: the file goes at once.
TEST_F(DistributedNotificationCenterTest, RemovingTheSocketFileTakesTheCentreOffTheBus) {
    auto app = join("app");
    auto ovx = join("ovx");
    const fs::path appSocket = socketOf(*app);

    app->removeSocketFile();
    EXPECT_FALSE(fs::exists(fs::symlink_status(appSocket)));
    EXPECT_TRUE(ovx->post("probe", std::nullopt)) << "the others post as before";
    // The destructor meets a socket file that has already been removed and must leave the other
    // participant's file alone.
    app.reset();
    EXPECT_TRUE(fs::exists(socketOf(*ovx))) << "and stay on the bus";
}

TEST_F(DistributedNotificationCenterTest, PostingRemovesSocketsOfGoneProcessesOnly) {
    auto app = join("app");
    const fs::path bus = DistributedNotificationCenter::busDirectory(folders_);
    {
        // A socket whose process has exited: the file stays, nobody reads it.
        RawSocket gone;
        gone.bindTo(bus / "ghost-1.sock");
    }
    // A regular file with the socket suffix: clean-up has to look at what the entry is, as neither
    // its name nor a failed send proves a dead socket.
    std::ofstream(bus / "notes.sock") << "not a socket";

    // Posting is what triggers the clean-up, and it succeeds although no other participant is
    // there to receive.
    EXPECT_TRUE(app->post("status", std::nullopt));
    EXPECT_FALSE(fs::exists(fs::symlink_status(bus / "ghost-1.sock")));
    EXPECT_TRUE(fs::exists(bus / "notes.sock"));
    EXPECT_TRUE(fs::exists(socketOf(*app)));
}

TEST_F(DistributedNotificationCenterTest, RefusesAParticipantNameThatIsNotPlain) {
    // The participant becomes part of a file name in the bus directory, so an empty name, a
    // separator, a leading dot and a space are each rejected by the constructor.
    for (const char* name : {"", "a/b", "../up", ".hidden", "sp ace"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(join(name), DistributedNotificationError);
    }
}

}  // namespace
}  // namespace quarn::platform
