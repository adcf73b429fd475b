/*
 * Drives a LanCredentialGate with a hand-moved clock, so that a fifteen-minute block can be tested
 * without waiting. didEnable names the credential a console is using and authRejected reports that
 * the console turned it down. After that, use and isBlocked tell whether a credential may be tried
 * again, and needsReenable whether it differs from the enabled one. Rejections are kept per
 * console, and the order of calls decides the answers. The address test at the end stands apart
 * and shares none of this state.
 */
#include "common/network/lan_credential_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/network/lan_address.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::common {
namespace {

using namespace std::chrono_literals;
using Use = LanCredentialGate::Use;
using AuthRejection = LanCredentialGate::AuthRejection;

const LANUserToken kOld{"lan-user", "old-token"};
const LANUserToken kNew{"lan-user", "new-token"};
const std::string kConsole = "console-a";

class LanCredentialGateTest : public ::testing::Test {
  protected:
    // A gate on which kOld is enabled for kConsole and then rejected by it.
    void rejectOld() {
        // Enabling comes first because a rejection is recorded against the credential in use; with
        // nothing enabled, authRejected answers newerCredential or noAction instead.
        gate_.didEnable(kOld, kConsole);
        ASSERT_EQ(gate_.authRejected(kConsole, kOld), AuthRejection::rejected);
    }

    // Declared before gate_, whose clock function reads it through this: members are destroyed in
    // reverse order, so the timers outlive the gate.
    runtime::ManualTimerService timers_;
    LanCredentialGate gate_{[this] { return timers_.now(); }};
};

TEST_F(LanCredentialGateTest, RejectedCredentialIsBlockedForFifteenMinutesOfMonotonicTime) {
    struct Case {
        std::chrono::seconds after;
        LANUserToken credential;
        Use expected;
    };
    const std::vector<Case> cases{
        {0s, kOld, Use::blocked},
        {14min + 59s, kOld, Use::blocked},
        {15min, kOld, Use::cooldownOver},
        {2h, kOld, Use::cooldownOver},
        {0s, kNew, Use::changedSinceRejection},
        {14min, kNew, Use::changedSinceRejection},
    };
    for (const auto& c : cases) {
        // Each row gets a new gate, but timers_ runs on from row to row, so c.after counts from
        // that row's own rejection. The third row starts at 14:59 and ends at 29:59, which is
        // again exactly fifteen minutes.
        LanCredentialGate gate([this] { return timers_.now(); });
        gate.didEnable(kOld, kConsole);
        ASSERT_EQ(gate.authRejected(kConsole, kOld), AuthRejection::rejected);
        timers_.advance(c.after);
        // isBlocked is asked before use and must leave the rejection alone: in the 15min row the
        // use call below still has to answer cooldownOver.
        EXPECT_EQ(gate.isBlocked(c.credential, kConsole), c.expected == Use::blocked)
            << c.after.count() << " s, " << c.credential.token;
        EXPECT_EQ(gate.use(c.credential, kConsole), c.expected)
            << c.after.count() << " s, " << c.credential.token;
        // cooldownOver and changedSinceRejection clear the rejection; blocked keeps it.
        EXPECT_EQ(gate.use(kOld, kConsole), c.expected == Use::blocked ? Use::blocked : Use::allowed)
            << c.after.count() << " s, " << c.credential.token;
    }
}

TEST_F(LanCredentialGateTest, UseWithoutRejectionIsAllowedPerConsole) {
    EXPECT_EQ(gate_.use(kOld, kConsole), Use::allowed);
    rejectOld();
    EXPECT_EQ(gate_.use(kOld, "console-b"), Use::allowed);
    EXPECT_FALSE(gate_.isBlocked(kOld, "console-b"));
    // Enabling or disabling does not lift a rejection.
    gate_.didDisable(kConsole);
    gate_.didEnable(kOld, kConsole);
    EXPECT_EQ(gate_.use(kOld, kConsole), Use::blocked);
}

TEST_F(LanCredentialGateTest, AuthRejectedTellsNewerFromRejectedAndRepeats) {
    struct Case {
        const char* name;
        std::optional<LANUserToken> enabled;
        bool alreadyRejected;
        std::optional<LANUserToken> current;
        AuthRejection expected;
    };
    const std::vector<Case> cases{
        {"current is the enabled one", kOld, false, kOld, AuthRejection::rejected},
        {"no current, the enabled one in use", kOld, false, std::nullopt, AuthRejection::rejected},
        {"keychain holds a newer one", kOld, false, kNew, AuthRejection::newerCredential},
        {"nothing enabled, one current", std::nullopt, false, kNew, AuthRejection::newerCredential},
        {"nothing enabled, none current", std::nullopt, false, std::nullopt, AuthRejection::noAction},
        {"the one in use already rejected", kOld, true, kOld, AuthRejection::noAction},
    };
    for (const auto& c : cases) {
        LanCredentialGate gate([this] { return timers_.now(); });
        // The last row is rejected twice. The first rejection survives the second didEnable, so
        // the repeat answers noAction while kOld stays blocked.
        if (c.alreadyRejected) {
            gate.didEnable(kOld, kConsole);
            ASSERT_EQ(gate.authRejected(kConsole, kOld), AuthRejection::rejected) << c.name;
        }
        if (c.enabled) {
            gate.didEnable(*c.enabled, kConsole);
        }
        EXPECT_EQ(gate.authRejected(kConsole, c.current), c.expected) << c.name;
        // newerCredential and noAction record nothing themselves. With kOld enabled and kNew
        // current, for example, kOld is still not blocked afterwards.
        const bool recorded = c.expected == AuthRejection::rejected || c.alreadyRejected;
        EXPECT_EQ(gate.isBlocked(kOld, kConsole), recorded) << c.name;
    }
}

TEST_F(LanCredentialGateTest, NeedsReenableWhenTheEnabledCredentialIsNotTheCurrent) {
    EXPECT_TRUE(gate_.needsReenable(kOld, kConsole));
    gate_.didEnable(kOld, kConsole);
    EXPECT_FALSE(gate_.needsReenable(kOld, kConsole));
    EXPECT_TRUE(gate_.needsReenable(kNew, kConsole));
    gate_.didDisable(kConsole);
    EXPECT_TRUE(gate_.needsReenable(kOld, kConsole));
}

TEST(LanAddressPrivateTest, IsPrivateIPv4AtTheRangeBoundaries) {
    struct Case {
        const char* address;
        bool expected;
    };
    const std::vector<Case> cases{
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"9.255.255.255", false},
        {"11.0.0.0", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.15.255.255", false},
        {"172.32.0.0", false},
        {"192.168.0.0", true},
        {"192.168.255.255", true},
        {"192.167.255.255", false},
        {"192.169.0.0", false},
        {"169.254.0.1", true},
        {"169.253.255.255", false},
        {"169.255.0.0", false},
        {"127.0.0.1", true},
        {"127.255.255.255", true},
        {"126.255.255.255", false},
        {"128.0.0.0", false},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"127.1", false},
        {"010.0.0.1", false},
        {"10.0.0.1 ", false},
        {"", false},
        {"::1", false},
        {"10.0.0.256", false},
        {"10.0.0", false},
        {"192.168.1.1.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanAddress::isPrivateIPv4(c.address), c.expected) << c.address;
    }
}

}  // namespace
}  // namespace quarn::common
