#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>  // for the tests on the harness, which write files into its private folders
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_sdk_client.hpp"
#include "core/controller_context.hpp"
#include "platform/appkit/application.hpp"
#include "platform/appkit/running_application_lock.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "platform/foundation/notification_center.hpp"
#include "runtime/task.hpp"
#include "support/environment_fixture.hpp"
#include "support/fake_clock_skew_detector.hpp"
#include "support/fake_network.hpp"
#include "support/fake_quarn_service.hpp"
#include "support/fake_workspace_actions.hpp"
#include "support/test_files.hpp"

namespace quarn::testing {

// A console client library whose start can be made to fail.
class ScriptedSdkClient : public common::QuarnSDKClient {
  public:
    void initializeSDK() override {
        ++initializeCalls;
        if (!failure.empty()) {
            throw std::runtime_error(failure);
        }
    }
    void shutdownSDK() override { ++shutdownCalls; }

    std::string failure;
    int initializeCalls = 0;
    int shutdownCalls = 0;
};

// Everything the application's controller and delegate run on, in a test: virtual time, private folders,
// the log, a bus with a second participant standing for the identity app, an application object whose exit
// is recorded, and a fake console client.
class AppHarness : public EnvironmentTest {
  protected:
    AppHarness()
        : bus_(environment_, "orvex-quarn"),
          identityApp_(environment_, common::OVXBusParticipant::identityApp),
          application_(clock_.loop(), notifications_,
                       [this](int status) { applicationExits_.push_back(status); }) {
        common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::info, false);
    }

    ~AppHarness() override {
        // Nothing on the pool may outlive the objects below it.
        clock_.pool().shutdown();
        common::QuarnLog::shutdown();
    }

    ControllerContext context() {
        auto context = ControllerContext{environment_,
                                         bus_,
                                         notifications_,
                                         application_,
                                         fileProvider_,
                                         sdk_,
                                         [this] {
                                             ++servicesMade_;
                                             return service_;
                                         },
                                         nullptr,
                                         clockSkew_,
                                         pathMonitor_,
                                         nameLookup_};
        context.workspaceActions = workspace_;
        return context;
    }

    // Registers `domain` with the File Provider stand-in, as the system would have it from an earlier run.
    void addDomain(const platform::FileProviderDomain& domain) {
        runtime::spawn(clock_.mainExecutor(), fileProvider_.addDomain(domain));
        clock_.runUntilIdle();
    }

    // Runs `operation` as a main-thread task until it ends.
    void runOnMain(asio::awaitable<void> operation) {
        bool done = false;
        const auto wrapper = [](asio::awaitable<void> body, bool* finished) -> asio::awaitable<void> {
            co_await std::move(body);
            *finished = true;
        };
        runtime::spawn(clock_.mainExecutor(), wrapper(std::move(operation), &done));
        ASSERT_TRUE(clock_.runUntil([&] { return done; }));
    }

    // The identifiers of the File Provider stand-in's registered domains.
    std::set<std::string> registeredDomainIds() {
        std::set<std::string> ids;
        bool done = false;
        const auto list = [](platform::FileProviderSystem* system, std::set<std::string>* out,
                             bool* finished) -> asio::awaitable<void> {
            for (const auto& domain : co_await system->getDomains()) {
                out->insert(domain.identifier);
            }
            *finished = true;
        };
        runtime::spawn(clock_.mainExecutor(), list(&fileProvider_, &ids, &done));
        EXPECT_TRUE(clock_.runUntil([&] { return done; }));
        return ids;
    }

    // Records every post of `name` that reaches the identity app's end of the bus.
    void watchPosts(const std::string& name) {
        identityApp_.addObserver(name, [this](const platform::DistributedNotification& notification) {
            std::lock_guard lock(postsMutex_);
            posts_.push_back(notification.name);
            postInfos_.push_back(notification.userInfo);
        });
    }

    // The userInfo of every watched post of `name`, in arrival order.
    std::vector<nlohmann::json> postsOf(const std::string& name) {
        std::lock_guard lock(postsMutex_);
        std::vector<nlohmann::json> found;
        for (std::size_t index = 0; index < posts_.size(); ++index) {
            if (posts_[index] == name) {
                found.push_back(postInfos_[index]);
            }
        }
        return found;
    }

    int postCount(const std::string& name) {
        std::lock_guard lock(postsMutex_);
        return static_cast<int>(std::count(posts_.begin(), posts_.end(), name));
    }

    std::string logText() {
        common::QuarnLog::flush();
        return readText(xdg_.stateHome() / "orvex-quarn" / "orvex-quarn.log");
    }

    int logCount(const std::string& line) {
        const auto text = logText();
        int count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) {
            ++count;
        }
        return count;
    }

    platform::DistributedNotificationCenter bus_;
    platform::DistributedNotificationCenter identityApp_;
    // The identity app counts as running for the controller's watchdog while this lock is held.
    std::optional<platform::RunningApplicationLock> identityAppRunning_{
        std::in_place, environment_.folders, environment_.settings.identityAppBundleIdentifier};
    platform::NotificationCenter notifications_;
    std::vector<int> applicationExits_;
    platform::Application application_;
    platform::FileProviderSystem fileProvider_{environment_};
    ScriptedSdkClient sdk_;
    std::shared_ptr<FakeQuarnService> service_ = std::make_shared<FakeQuarnService>();
    std::shared_ptr<FakeClockSkewDetector> clockSkew_ = std::make_shared<FakeClockSkewDetector>();
    std::shared_ptr<FakePathMonitor> pathMonitor_ = std::make_shared<FakePathMonitor>();
    std::shared_ptr<ScriptedNameLookup> nameLookup_ = std::make_shared<ScriptedNameLookup>();
    // Records what the controller opens in the file manager; nothing is started.
    std::shared_ptr<FakeWorkspaceActions> workspace_ = std::make_shared<FakeWorkspaceActions>();
    int servicesMade_ = 0;

  private:
    std::mutex postsMutex_;
    std::vector<std::string> posts_;
    std::vector<nlohmann::json> postInfos_;
};

}  // namespace quarn::testing
