/*
 * Sends sync counts and failure lists from the application's notification center to the identity
 * app's and checks the lines printed on the receiving side. Both centers use the same folders and
 * one manual clock, which the tests drive until the lines have arrived. One test pushes oversized,
 * awkward text through to check the limits; the other compares the printed lines exactly.
 */
#include "identity_sim_receiver.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/identity_app/ovx_notification_sender.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "platform/foundation/folders.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::tools {
namespace {

using Json = nlohmann::json;
using Sender = common::OVXNotificationSender;

class IdentitySimReceiverTest : public testing::XdgTest {
  protected:
    IdentitySimReceiverTest() {
        printApplicationPosts(identitySim_, [this](const std::string& line) { lines_.push_back(line); });
    }

    // Declared before both centers because they are built from its loop and pool; it is also
    // destroyed after them.
    testing::ManualClock clock_;
    platform::Folders folders_ = platform::Folders::fromEnvironment();
    platform::DistributedNotificationCenter app_{clock_.loop(), clock_.pool(), folders_, "orvex-quarn"};
    platform::DistributedNotificationCenter identitySim_{clock_.loop(), clock_.pool(), folders_,
                                                         common::OVXBusParticipant::identityApp};
    Sender sender_{app_};
    std::vector<std::string> lines_;
};

// Far longer than every bound, and as costly in JSON as a text can be: quotes, backslashes, control
// characters, multi-byte characters, bytes that are no UTF-8 and placeholders.
std::string maximalText(char tag) {
    std::string text(1, tag);
    // Whole 14-byte chunks are added: after the tag, 286 of them make 4005 bytes. Not cutting the
    // last one keeps its multi-byte characters intact, so the only invalid UTF-8 is the 0xFF byte
    // put in on purpose.
    while (text.size() < 4000) {
        text += std::string("\"\\\x01\xC3\xA9\xF0\x9F\x93\x81\xFF%@{}", 14);
    }
    return text;
}

TEST_F(IdentitySimReceiverTest, AListOfTwoHundredMaximalFailuresArrivesWhole) {
    std::vector<common::SyncFailure> failures;
    // 250 failures exceed the list limit of 200, and the index ending each path shows later which
    // ones were kept and in what order.
    for (int index = 0; index < 250; ++index) {
        failures.push_back(common::SyncFailure{.id = maximalText('i'),
                                               .domainId = maximalText('d'),
                                               .consoleId = maximalText('c'),
                                               .path = maximalText('p') + "/file-" + std::to_string(index),
                                               .message = maximalText('m'),
                                               .kind = common::SyncFailureKind::other});
    }
    ASSERT_TRUE(sender_.postSyncFailures(failures, maximalText('c')));
    ASSERT_TRUE(clock_.runUntil([&] { return !lines_.empty(); }));

    const std::string prefix = "received " + std::string(common::OVXPostName::syncFailures) + " ";
    ASSERT_EQ(lines_.front().rfind(prefix, 0), 0u);
    const Json userInfo = Json::parse(lines_.front().substr(prefix.size()));
    const auto& entries = userInfo.at("failures");
    ASSERT_EQ(entries.size(), Sender::kMaxListedFailures) << "the first 200, in order";
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const auto& entry = entries[index];
        const auto path = entry.at("path").get<std::string>();
        EXPECT_TRUE(path.ends_with("/file-" + std::to_string(index))) << "a path keeps its end";
        // The bound applies to the text as escaped in JSON, where a quote takes two bytes; the 2
        // subtracted are the enclosing quotes. dump() throws on invalid UTF-8, so the stray bytes
        // must be gone by now.
        EXPECT_LE(Json(path).dump().size() - 2, Sender::FailureTextBounds::path);
        EXPECT_LE(Json(entry.at("message")).dump().size() - 2, Sender::FailureTextBounds::message);
        EXPECT_EQ(entry.at("kind"), 11);
    }
}

TEST_F(IdentitySimReceiverTest, PrintsCountsAndListsOnceEachInOrder) {
    sender_.postSyncingCount(0, 0);
    sender_.postSyncFailures({});
    sender_.postSyncingCount(2, 1, "console-1.example");
    ASSERT_TRUE(clock_.runUntil([&] { return lines_.size() == 3; }));
    // nlohmann::json sorts object keys, which keeps these exact strings stable. An omitted console
    // id is expected as null, and an empty failure list is still posted.
    EXPECT_EQ(
        lines_,
        (std::vector<std::string>{
            "received com.orvex.quarn.ovx.syncingCount {\"consoleId\":null,\"count\":0,\"failedCount\":0}",
            "received com.orvex.quarn.ovx.syncFailures {\"consoleId\":null,\"failures\":[]}",
            "received com.orvex.quarn.ovx.syncingCount "
            "{\"consoleId\":\"console-1.example\",\"count\":2,\"failedCount\":1}",
        }));
}

}  // namespace
}  // namespace quarn::tools
