/*
 * Posts through OVXNotificationSender from the application's end of the bus and reads what arrives
 * at the identity app's end. The tests fix the wire form: names, keys, numbers for enumerators,
 * and null for an absent value. Observers on ovx_ append to a local list while runUntil turns the
 * loop, and the list is then compared in posting order. Return values get a test of their own,
 * since a failure list reports whether it was delivered and a count does not.
 */
#include "common/identity_app/ovx_notification_sender.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "platform/foundation/folders.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::common {
namespace {

using Json = nlohmann::json;
using platform::DistributedNotification;
using platform::DistributedNotificationCenter;

class OVXNotificationSenderTest : public testing::XdgTest {
  protected:
    testing::ManualClock clock_;
    platform::Folders folders_ = platform::Folders::fromEnvironment();
    // The sender posts through app_ and so must be declared after it. The receiving end, ovx_, has
    // to exist before a post is made, or there is no socket to deliver to.
    DistributedNotificationCenter app_{clock_.loop(), clock_.pool(), folders_, "orvex-quarn"};
    DistributedNotificationCenter ovx_{clock_.loop(), clock_.pool(), folders_, "ovx"};
    OVXNotificationSender sender_{app_};
};

TEST_F(OVXNotificationSenderTest, EachPostReachesTheIdentityAppWithItsArguments) {
    struct Expected {
        std::string_view name;
        Json userInfo;
    };
    // Enumerators cross the bus as numbers: inProcess is 2, warning is 1, and the actions
    // freeUpSpace and manageStorage become 0 and 2. The receiver sees nothing but these numbers,
    // so changing an enumerator's value changes the message. Rows must stand in the order of the
    // posts below.
    const std::vector<Expected> expected = {
        {OVXPostName::launch, Json::object()},
        {OVXPostName::availableToConnect, Json::object()},
        {OVXPostName::unableToConnect, Json::object()},
        {OVXPostName::connectionType, Json{{"connectionType", 2}}},
        {OVXPostName::eventMessage, Json{{"id", "storage.local.low"},
                                         {"consoleId", nullptr},
                                         {"type", 1},
                                         {"title", "Low storage"},
                                         {"message", "Free up space"},
                                         {"notificationTitle", nullptr},
                                         {"notificationMessage", "Only 1 GB left"},
                                         {"actions", Json::array({0, 2})}}},
        {OVXPostName::eventClear, Json{{"id", "connection.clock.skew"}, {"consoleId", "lab"}}},
        {OVXPostName::onDemandSyncState, Json{{"consoleId", "lab"},
                                              {"consoleName", nullptr},
                                              {"adminEnabled", false},
                                              {"userEnabled", true},
                                              {"mounted", true},
                                              {"rootPath", "/data/domains/Lab"}}},
        {OVXPostName::consoleReachability, Json{{"consoleId", "lab"}, {"reachable", false}}},
        {OVXPostName::message, Json{{"title", "Orvex Quarn"}, {"message", "You now have access"}}},
    };
    std::vector<DistributedNotification> received;
    // One observer for each name, with all of them appending to the same list, so the arrival
    // order across names is kept.
    for (const auto& e : expected) {
        ovx_.addObserver(std::string(e.name),
                         [&](const DistributedNotification& n) { received.push_back(n); });
    }

    EXPECT_TRUE(sender_.postLaunch());
    EXPECT_TRUE(sender_.postAvailableToConnect());
    EXPECT_TRUE(sender_.postUnableToConnect());
    EXPECT_TRUE(sender_.postConnectionType(QuarnConnectionType::inProcess));
    // The two nullopt arguments are the console id and the notification title; they arrive as keys
    // with a null value, not as missing keys.
    EXPECT_TRUE(sender_.postEventMessage(OVXEventId::storageLocalLow, std::nullopt, OVXEventType::warning,
                                         "Low storage", "Free up space", std::nullopt, "Only 1 GB left",
                                         {OVXEventAction::freeUpSpace, OVXEventAction::manageStorage}));
    EXPECT_TRUE(sender_.postEventClear(OVXEventId::connectionClockSkew, "lab"));
    EXPECT_TRUE(sender_.postOnDemandSyncState("lab", std::nullopt, false, true, true, "/data/domains/Lab"));
    EXPECT_TRUE(sender_.postConsoleReachability("lab", false));
    EXPECT_TRUE(sender_.postMessage("Orvex Quarn", "You now have access"));

    // The observers run on the loop, so it has to turn before the list fills. Asserting the size
    // keeps the indexed comparison below within the list.
    ASSERT_TRUE(clock_.runUntil([&] { return received.size() == expected.size(); }));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(received[i].name, expected[i].name);
        EXPECT_EQ(received[i].userInfo, expected[i].userInfo);
        EXPECT_EQ(received[i].object, std::nullopt);
    }
}

TEST_F(OVXNotificationSenderTest, AbsentOptionalsAreNull) {
    std::vector<Json> received;
    ovx_.addObserver(std::string(OVXPostName::onDemandSyncState),
                     [&](const DistributedNotification& n) { received.push_back(n.userInfo); });
    // False and unknown must stay apart: adminEnabled is nullopt and arrives as null, while
    // userEnabled and mounted arrive as false.
    EXPECT_TRUE(sender_.postOnDemandSyncState("lab", "Lab", std::nullopt, false, false, std::nullopt));
    ASSERT_TRUE(clock_.runUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received.front(), (Json{{"consoleId", "lab"},
                                      {"consoleName", "Lab"},
                                      {"adminEnabled", nullptr},
                                      {"userEnabled", false},
                                      {"mounted", false},
                                      {"rootPath", nullptr}}));
}

TEST_F(OVXNotificationSenderTest, SyncingCountsAndFailureListsOfAllConsolesOrOne) {
    std::vector<Json> received;
    for (const auto name : {OVXPostName::syncingCount, OVXPostName::syncFailures}) {
        ovx_.addObserver(std::string(name), [&](const DistributedNotification& n) {
            // Both kinds of post land in one list, so the name is kept beside the arguments to
            // tell them apart.
            received.push_back(Json{{"name", n.name}, {"userInfo", n.userInfo}});
        });
    }
    const SyncFailure failure{.id = "0b7c8e0e-4a55-4a43-9d56-2f8f7d1f8c11",
                              .domainId = "quarn_lab",
                              .consoleId = "lab",
                              .path = "Docs/a.txt",
                              .message = "Upload failed",
                              .kind = SyncFailureKind::conflictCopy};
    // Without a console id the count is for all consoles and consoleId is null; with one it is for
    // that console alone.
    EXPECT_TRUE(sender_.postSyncingCount(3, 1));
    EXPECT_TRUE(sender_.postSyncingCount(0, 0, "lab"));
    EXPECT_TRUE(sender_.postSyncFailures({failure}));
    // An empty list is still posted, as an empty array, so the receiver can learn that lab has no
    // failures.
    EXPECT_TRUE(sender_.postSyncFailures({}, "lab"));

    // The kind is the number of conflictCopy, 8; the remaining fields pass through unchanged.
    const Json entry{{"id", failure.id},     {"domainId", "quarn_lab"},    {"consoleId", "lab"},
                     {"path", "Docs/a.txt"}, {"message", "Upload failed"}, {"kind", 8}};
    const std::vector<Json> expected = {
        {{"name", OVXPostName::syncingCount},
         {"userInfo", {{"consoleId", nullptr}, {"count", 3}, {"failedCount", 1}}}},
        {{"name", OVXPostName::syncingCount},
         {"userInfo", {{"consoleId", "lab"}, {"count", 0}, {"failedCount", 0}}}},
        {{"name", OVXPostName::syncFailures},
         {"userInfo", {{"consoleId", nullptr}, {"failures", Json::array({entry})}}}},
        {{"name", OVXPostName::syncFailures},
         {"userInfo", {{"consoleId", "lab"}, {"failures", Json::array()}}}},
    };
    ASSERT_TRUE(clock_.runUntil([&] { return received.size() == expected.size(); }));
    EXPECT_EQ(received, expected);
}

TEST_F(OVXNotificationSenderTest, AFailureListCountsAsDeliveredOnlyWhenTheIdentityAppTookIt) {
    // A second sender on the same center, aimed at a name that nobody on the bus has taken.
    OVXNotificationSender toNobody(app_, "absent-app");
    EXPECT_FALSE(toNobody.postSyncFailures({})) << "no identity app on the bus";
    EXPECT_TRUE(sender_.postSyncFailures({}));
    // The ovx_ object still exists, but without its socket file a post can no longer reach it, so
    // the same sender that succeeded a line earlier now reports failure.
    ovx_.removeSocketFile();
    EXPECT_FALSE(sender_.postSyncFailures({}, "lab")) << "the identity app left the bus";
    EXPECT_TRUE(sender_.postSyncingCount(1, 0)) << "counts do not ask for delivery";
}

}  // namespace
}  // namespace quarn::common
