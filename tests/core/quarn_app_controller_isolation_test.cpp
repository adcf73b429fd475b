#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/identity_app/ovx_keychain_repository.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/change_poll_monitor.hpp"
#include "lan/lan_transport_manager.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using common::OrvexConsoleCredential;
using platform::FileProviderDomain;
using testing::jsonResponse;
using testing::ScriptedOutcome;

const common::LANUserToken kLanToken{"lan-user", "lan-secret"};

OrvexConsoleCredential lanCredential(const std::string& consoleId,
                                     std::optional<common::LANUserToken> lanToken) {
    OrvexConsoleCredential result;
    result.consoleID = consoleId;
    result.token = "t-" + consoleId;
    result.consoleName = "Name " + consoleId;
    result.quarnFeature = true;
    result.sourceURL = "https://nas.local";
    result.lanToken = std::move(lanToken);
    return result;
}

// The controller started as the delegate starts it, on the fake console client, with a watch on the one
// main-thread notice that its domain removals post: each notice notes whether it came on the main thread.
class ControllerIsolationTest : public testing::AppHarness {
  protected:
    ControllerIsolationTest() { watchPosts(std::string(common::OVXPostName::onDemandSyncState)); }

    void writeKeychain(const std::vector<OrvexConsoleCredential>& credentials) {
        common::OVXKeychainRepository(environment_).write(credentials, std::nullopt);
    }

    void writeUnreadableKeychain() {
        platform::Folders::ensurePrivateDirectory(environment_.folders.keychainDir());
        std::ofstream(environment_.folders.keychainDir() / (environment_.settings.keychainGroup + ".json"))
            << "{ not json";
    }

    void startController() {
        clock_.loop().post([this] { controller_->start(); });
        clock_.runUntilIdle();
    }

    // For each removal notice so far: whether it came on the main thread.
    std::vector<bool> noticesOnMainThread() {
        std::lock_guard lock(noticesMutex_);
        return noticesOnMainThread_;
    }

    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());

  private:
    std::mutex noticesMutex_;
    std::vector<bool> noticesOnMainThread_;
    platform::ObserverToken noticeObserver_ =
        notifications_.addObserver("quarnDomainWillBeRemoved", [this](const platform::Notification&) {
            std::lock_guard lock(noticesMutex_);
            noticesOnMainThread_.push_back(clock_.loop().isMainThread());
        });
};

TEST_F(ControllerIsolationTest, ChangeFeedDisabledByAdminIsHandledOnTheMainThreadAfterEveryWait) {
    // The first connection pass stops at the keychain: the domain below stays as the test sets it up.
    writeUnreadableKeychain();
    startController();
    const FileProviderDomain domain{"quarn_console-1", "Console 1"};
    addDomain(domain);
    controller_->consoleToDomainMap["console-1"] = domain.identifier;
    controller_->activeDomains = {domain};
    service_->script("getSyncRank", "console-1",
                     ScriptedOutcome::answering(jsonResponse(
                         403, R"({"error":"service_disabled","service":"desktopOnDemandSync"})")));

    // The feed's loop meets the 403 on the monitor's strand and hands the console to the controller.
    runOnMain(controller_->changePollMonitor->start("console-1", domain));
    const std::string syncState(common::OVXPostName::onDemandSyncState);
    ASSERT_TRUE(clock_.runUntil([&] { return postCount(syncState) == 1; }));

    EXPECT_EQ(noticesOnMainThread(), std::vector<bool>{true})
        << "the domain's removal, after the handler's first wait, runs on the main thread";
    EXPECT_EQ(controller_->adminEnabledByConsole, (std::map<std::string, bool>{{"console-1", false}}));
    EXPECT_TRUE(controller_->activeDomains.empty());
    EXPECT_EQ(postsOf(syncState).front().at(std::string(common::OVXBusKey::consoleId)), "console-1");
}

TEST_F(ControllerIsolationTest, ConnectionPassGoesOnOnTheMainThreadAfterTheLanDialLookup) {
    // The console's admin has turned desktop sync off: right after the dial, with no other wait between,
    // the pass removes its domain.
    const auto lanConsole = lanCredential("console-1", kLanToken);
    writeKeychain({lanConsole});
    addDomain(FileProviderDomain{lanConsole.domainId(), "Name console-1"});
    service_->script("getServiceSettings", "console-1",
                     ScriptedOutcome::answering(jsonResponse(200, R"({"data":{"enable":false}})")));

    startController();
    ASSERT_TRUE(
        clock_.runUntil([&] { return !controller_->isConnecting && !noticesOnMainThread().empty(); }));

    EXPECT_EQ(service_->calls("lanDialURLProvider"),
              (std::vector<testing::RecordedCall>{{"lanDialURLProvider", "console-1", "answer=<none>"}}));
    EXPECT_EQ(logCount("[LAN] Dial probe: no candidate answered — dialing WebRTC only"), 1)
        << "the LAN transport manager was asked";
    EXPECT_EQ(noticesOnMainThread(), std::vector<bool>{true})
        << "the pass resumed on the main thread after the lookup";
    EXPECT_TRUE(controller_->connectionState.isConnected());
}

// What a caller of the LAN transport manager saw: the members' bodies on the manager's strand, and the
// caller back on its own thread after each member.
struct LanCallerView {
    std::atomic<int> credentialLookupsOnStrand{0};
    std::atomic<int> credentialLookupsElsewhere{0};
    std::vector<std::string> resumedOffMain;
    std::atomic<bool> done{false};
};

// Braced lists are kept out of the coroutine: g++ 12 miscompiles their arrays in a coroutine frame.
std::vector<LanTransportManager::Target> lanTargets() {
    return {LanTransportManager::Target{"console-1", {"https://nas.local"}}};
}

void noteResumption(const runtime::MainLoop& loop, LanCallerView& view, const char* member) {
    if (!loop.isMainThread()) {
        view.resumedOffMain.emplace_back(member);
    }
}

asio::awaitable<void> callEveryLanMember(std::shared_ptr<LanTransportManager> lan, runtime::MainLoop* loop,
                                         LanCallerView* view) {
    const std::string consoleId = "console-1";
    auto targets = lanTargets();
    const auto candidates = targets.front().candidates;
    co_await lan->dialURL(consoleId, candidates);
    noteResumption(*loop, *view, "dialURL");
    co_await lan->consoleReconnected(consoleId);
    noteResumption(*loop, *view, "consoleReconnected");
    co_await lan->handleUnauthorized(consoleId);
    noteResumption(*loop, *view, "handleUnauthorized");
    co_await lan->setTargets(std::move(targets));
    noteResumption(*loop, *view, "setTargets");
    view->done = true;
}

TEST_F(ControllerIsolationTest, LanTransportMembersRunOnItsStrandAndTheirCallersResumeOnTheirOwnExecutor) {
    const auto strand = clock_.pool().makeStrand();
    LanCallerView view;
    service_->lanCredentialProvider = [&view,
                                       strand](const std::string&) -> std::optional<common::LANUserToken> {
        (strand.running_in_this_thread() ? view.credentialLookupsOnStrand
                                         : view.credentialLookupsElsewhere)++;
        return kLanToken;
    };
    common::LanCredentialGate gate([this] { return clock_.timers().now(); });
    const auto lan = std::make_shared<LanTransportManager>(
        service_, std::move(gate), nullptr,
        LanTransportManager::Services{strand, clock_.loop(), clock_.timers(), pathMonitor_, nameLookup_,
                                      LanTransportStatus::shared()});

    runtime::spawn(clock_.mainExecutor(), callEveryLanMember(lan, &clock_.loop(), &view));
    ASSERT_TRUE(clock_.runUntil([&] { return view.done.load(); }));

    // The dial hook's read, and the evaluation's when it has run by now.
    EXPECT_GE(view.credentialLookupsOnStrand, 1);
    EXPECT_EQ(view.credentialLookupsElsewhere, 0);
    EXPECT_TRUE(view.resumedOffMain.empty())
        << "resumed off the main thread after: " << view.resumedOffMain.front();
    EXPECT_EQ(lan->targets(),
              (std::vector<LanTransportManager::Target>{{"console-1", {"https://nas.local"}}}));
}

}  // namespace
}  // namespace quarn
