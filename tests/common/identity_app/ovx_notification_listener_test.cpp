/*
 * Runs the listener against two notification centers on one bus, one for the application and one
 * for the identity app, both on the test's event loop. Requests posted on one side should reach
 * the matching callback, which records a line in calls_. A barrier sent after them tells when they
 * have been handled, so a test can also prove that nothing was called. Prepare-for-shutdown goes
 * further: a raw socket plays the requester and counts the answers that the completion sends.
 */
#include "common/identity_app/ovx_notification_listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "platform/foundation/folders.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::common {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using platform::DistributedNotification;
using platform::DistributedNotificationCenter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kBarrier = "test.barrier";

class OVXNotificationListenerTest : public testing::XdgTest {
  protected:
    OVXNotificationListenerTest() {
        // Every callback records what it got and checks that it runs on the main loop.
        const auto note = [this](std::string line) {
            EXPECT_TRUE(clock_.loop().isMainThread()) << line;
            calls_.push_back(std::move(line));
        };
        listener_->onCredentialsChanged = [note] { note("credentialsChanged"); };
        listener_->onOpenRootFolder = [note] { note("openRootFolder"); };
        listener_->onReleaseOfflineStorage = [note] { note("releaseOfflineStorage"); };
        listener_->onRevealSyncFailure = [note](const std::string& id) { note("reveal " + id); };
        listener_->onRetrySyncFailure = [note](const std::string& id) { note("retry " + id); };
        listener_->onDismissSyncFailure = [note](const std::string& id) { note("dismiss " + id); };
        listener_->onSetOnDemandSync = [note](bool on) { note(on ? "sync on" : "sync off"); };
        // Keeping the completion leaves the request unanswered after the callback returns; the
        // shutdown test decides later how it ends.
        listener_->onPrepareForShutdown = [this, note](OVXNotificationListener::Completion completion) {
            note("prepareForShutdown");
            completion_ = std::move(completion);
        };
        // Observed on the center directly and not through the listener, so send can wait even when
        // no listener is running.
        app_.addObserver(std::string(kBarrier), [this](const DistributedNotification&) { ++barriers_; });
    }

    // Sends the requests, then a barrier; the bus keeps their order, so once the barrier is in, every
    // request before it has been handled.
    void send(const std::vector<std::pair<std::string_view, Json>>& requests) {
        for (const auto& [name, userInfo] : requests) {
            ASSERT_TRUE(ovx_.post(name, std::nullopt, userInfo));
        }
        const int expected = barriers_ + 1;
        ASSERT_TRUE(ovx_.post(kBarrier, std::nullopt));
        ASSERT_TRUE(clock_.runUntil([&] { return barriers_ == expected; }));
    }

    // Declaration order matters: the centers use the clock's loop, its pool and the folders, and
    // the listener uses app_, so each must be built after what it uses. Destruction runs the other
    // way, so a completion still held is dropped while the listener and app_ exist.
    testing::ManualClock clock_;
    platform::Folders folders_ = platform::Folders::fromEnvironment();
    DistributedNotificationCenter app_{clock_.loop(), clock_.pool(), folders_, "orvex-quarn"};
    DistributedNotificationCenter ovx_{clock_.loop(), clock_.pool(), folders_, "ovx"};
    std::unique_ptr<OVXNotificationListener> listener_ = std::make_unique<OVXNotificationListener>(app_);
    std::vector<std::string> calls_;
    OVXNotificationListener::Completion completion_;
    int barriers_ = 0;
};

TEST_F(OVXNotificationListenerTest, EachRequestReachesItsCallbackOnTheMainLoop) {
    listener_->startListening();
    listener_->startListening();  // a second start adds nothing

    send({
        {OVXRequestName::credentialsChanged, Json::object()},
        {OVXRequestName::openRootFolder, Json::object()},
        {OVXRequestName::releaseOfflineStorage, Json::object()},
        {OVXRequestName::revealSyncFailure, Json{{"failureId", "f-1"}}},
        {OVXRequestName::retrySyncFailure, Json{{"failureId", "f-2"}}},
        {OVXRequestName::dismissSyncFailure, Json{{"failureId", "f-3"}}},
        {OVXRequestName::setOnDemandSync, Json{{"enabled", false}}},
        {OVXRequestName::setOnDemandSync, Json{{"enabled", true}}},
        {OVXRequestName::prepareForShutdown, Json::object()},
        // An empty id is still a text: the application warns about it as a malformed id.
        {OVXRequestName::revealSyncFailure, Json{{"failureId", ""}}},
        {OVXRequestName::retrySyncFailure, Json{{"failureId", ""}}},
        {OVXRequestName::dismissSyncFailure, Json{{"failureId", ""}}},
    });
    // The exact list checks order and count as well: had the second start registered again, lines
    // would appear twice.
    EXPECT_THAT(calls_, ElementsAre("credentialsChanged", "openRootFolder", "releaseOfflineStorage",
                                    "reveal f-1", "retry f-2", "dismiss f-3", "sync off", "sync on",
                                    "prepareForShutdown", "reveal ", "retry ", "dismiss "));
}

TEST_F(OVXNotificationListenerTest, DropsRequestsOfTheWrongShape) {
    listener_->startListening();
    // Missing, null and wrongly typed arguments are dropped without any conversion: 0 is not read
    // as false, nor 5 as an id.
    send({
        {OVXRequestName::revealSyncFailure, Json::object()},
        {OVXRequestName::retrySyncFailure, Json{{"failureId", 5}}},
        {OVXRequestName::dismissSyncFailure, Json{{"failureId", nullptr}}},
        {OVXRequestName::setOnDemandSync, Json::object()},
        {OVXRequestName::setOnDemandSync, Json{{"enabled", "no"}}},
        {OVXRequestName::setOnDemandSync, Json{{"enabled", 0}}},
    });
    EXPECT_THAT(calls_, IsEmpty());
}

TEST_F(OVXNotificationListenerTest, NothingIsCalledBeforeStartOrAfterTheListenerIsGone) {
    // The barrier gets through without a started listener, so this request has been delivered by
    // the time send returns and has found no callback.
    send({{OVXRequestName::credentialsChanged, Json::object()}});
    listener_->startListening();
    // Destroying the listener has to end its observing on app_, which lives on; otherwise the next
    // request would call into a dead object.
    listener_.reset();
    send({{OVXRequestName::credentialsChanged, Json::object()}});
    EXPECT_THAT(calls_, IsEmpty());
}

// The identity app's end of a prepare-for-shutdown request, as a bare socket: it sees every answer that
// was sent, so a second one cannot hide.
class RawRequester {
  public:
    // The socket file lies in the bus directory, and its bare file name serves as the reply
    // address in request.
    explicit RawRequester(const fs::path& bus) : path_(bus / "ovx-raw-1.sock") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto address = addressOf(path_);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    }
    ~RawRequester() { ::close(fd_); }
    RawRequester(const RawRequester&) = delete;
    RawRequester& operator=(const RawRequester&) = delete;

    void request(const fs::path& to, const std::string& requestId) {
        // Built by hand in the form the bus carries: replyTo names the socket for the answer, and
        // requestId is what the answer must repeat as inReplyTo.
        const std::string body = Json{
            {"name", OVXRequestName::prepareForShutdown},
            {"replyTo", path_.filename().string()},
            {"requestId", requestId}}.dump();
        const auto address = addressOf(to);
        ASSERT_EQ(::sendto(fd_, body.data(), body.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                           sizeof(address)),
                  static_cast<ssize_t>(body.size()));
    }

    // The answers waiting now (other traffic on the bus is skipped). Replies are sent synchronously on the
    // main loop, so none is in flight.
    std::vector<Json> answers() {
        std::vector<Json> received;
        char buffer[4096];
        for (;;) {
            // Does not block: when nothing is waiting, recv returns -1, which ends the loop with
            // what has been gathered.
            const ssize_t length = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (length < 0) {
                return received;
            }
            Json message = Json::parse(std::string(buffer, static_cast<std::size_t>(length)));
            if (message.contains("inReplyTo")) {
                received.push_back(std::move(message));
            }
        }
    }

  private:
    static sockaddr_un addressOf(const fs::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Leaves the last byte of the zeroed array alone, so the path stays terminated; a longer
        // path is cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        return address;
    }

    fs::path path_;
    int fd_ = -1;
};

TEST_F(OVXNotificationListenerTest, PrepareForShutdownIsAnsweredExactlyOnce) {
    struct Case {
        const char* label;
        bool withCallback;
        // What the application does with the completion after the callback has returned.
        std::function<void(OVXNotificationListener::Completion&)> then;
        std::size_t answersBeforeThen;
    };
    // The first case calls the completion through two copies, and the second destroys it without a
    // call; each must yield a single answer. With no callback there is nobody to hold the
    // completion, so the answer is already there before then runs.
    const std::vector<Case> cases = {
        {"completion called twice", true,
         [](auto& completion) {
             auto copy = completion;
             completion();
             copy();
         },
         0},
        {"completion dropped uncalled", true, [](auto& completion) { completion = nullptr; }, 0},
        {"no callback set", false, [](auto&) {}, 1},
    };
    listener_->startListening();
    RawRequester requester(DistributedNotificationCenter::busDirectory(folders_));
    const fs::path appSocket = DistributedNotificationCenter::busDirectory(folders_) / app_.socketName();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Not set again afterwards, so this case has to stay last. The listener sees the change
        // although it has already started.
        if (!c.withCallback) {
            listener_->onPrepareForShutdown = nullptr;
        }
        const std::string requestId = "r-" + std::to_string(++round);
        requester.request(appSocket, requestId);
        // Sends just the barrier. The raw request was queued at the application's socket before
        // it, so once send returns the request has been handled.
        send({});

        // While the application holds the completion, the identity app waits.
        EXPECT_EQ(requester.answers().size(), c.answersBeforeThen);
        c.then(completion_);
        const auto answers = requester.answers();
        if (c.answersBeforeThen == 0) {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers.front()["inReplyTo"], requestId);
            EXPECT_EQ(answers.front()["name"], OVXRequestName::prepareForShutdown);
        } else {
            EXPECT_THAT(answers, IsEmpty());
        }
        // After the first case this still holds a completion that was called; letting it go must
        // not send another answer.
        completion_ = nullptr;
        EXPECT_THAT(requester.answers(), IsEmpty());
    }
}

}  // namespace
}  // namespace quarn::common
