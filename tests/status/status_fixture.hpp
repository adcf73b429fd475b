#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/monitors/local_storage_monitor.hpp"
#include "core/quarn_app_controller.hpp"
#include "support/app_harness.hpp"

namespace quarn::testing {

// A disk whose measurement the test sets.
class ScriptedDisk final : public common::LocalStorageMonitor {
  public:
    common::StorageInfo checkDiskSpace() override {
        ++checks;
        return info;
    }

    common::StorageInfo info;
    int checks = 0;
};

// One banner post or clear that reached the identity app.
struct BannerPost {
    bool clear = false;
    std::string id;
    std::optional<std::string> consoleId;
    nlohmann::json info;

    std::string title() const { return info.value("title", std::string()); }
    std::string notificationTitle() const { return info.value("notificationTitle", std::string()); }
    // "post ID CONSOLE" or "clear ID CONSOLE" ("-" without a console).
    std::string summary() const { return (clear ? "clear " : "post ") + id + " " + consoleId.value_or("-"); }
};

// The controller with a fake console client, a scripted disk and the identity app's end of the bus, whose
// banner posts and clears are kept in arrival order.
class StatusFixture : public AppHarness {
  protected:
    StatusFixture() {
        controller_->quarnService = service_;
        controller_->localStorageMonitor = disk_;
        for (const auto name : {common::OVXPostName::eventMessage, common::OVXPostName::eventClear}) {
            const bool clear = name == common::OVXPostName::eventClear;
            identityApp_.addObserver(
                std::string(name), [this, clear](const platform::DistributedNotification& n) {
                    BannerPost post{clear, n.userInfo.value("id", std::string()), std::nullopt, n.userInfo};
                    if (n.userInfo.contains("consoleId") && n.userInfo["consoleId"].is_string()) {
                        post.consoleId = n.userInfo["consoleId"].get<std::string>();
                    }
                    banners_.push_back(std::move(post));
                });
        }
        identityApp_.addObserver(kSentinel,
                                 [this](const platform::DistributedNotification&) { ++sentinels_; });
    }

    // Every banner post and clear so far, once all that was posted before this call has arrived (the bus
    // keeps one sender's order: a marker posted last arrives last).
    std::vector<BannerPost> banners() {
        const int expected = sentinels_ + 1;
        bus_.post(kSentinel, std::nullopt);
        EXPECT_TRUE(clock_.runUntil([&] { return sentinels_ >= expected; }));
        return banners_;
    }

    // The summaries of the banners that arrived since the last call.
    std::vector<std::string> newBanners() {
        const auto all = banners();
        std::vector<std::string> fresh;
        for (std::size_t index = seen_; index < all.size(); ++index) {
            fresh.push_back(all[index].summary());
        }
        seen_ = all.size();
        return fresh;
    }

    // The last banner post (not clear) of `id`.
    std::optional<BannerPost> lastPost(const std::string& id) {
        const auto all = banners();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (!it->clear && it->id == id) {
                return *it;
            }
        }
        return std::nullopt;
    }

    void connectConsoles(const std::vector<std::string>& consoleIds) {
        for (const auto& consoleId : consoleIds) {
            runOnMain(service_->connect(consoleId, "token-" + consoleId));
        }
    }

    void disconnectConsole(const std::string& consoleId) { runOnMain(service_->disconnect(consoleId)); }

    void pollOnce() { runOnMain(controller_->pollQuota()); }

    // Moves the timers (and the wall clock with them) on.
    void pass(runtime::Duration delta) {
        clock_.wallClock().advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(delta));
        clock_.advance(delta);
    }

    static constexpr const char* kSentinel = "test.banner.sentinel";
    std::shared_ptr<ScriptedDisk> disk_ = std::make_shared<ScriptedDisk>();
    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());

  private:
    std::vector<BannerPost> banners_;
    int sentinels_ = 0;
    std::size_t seen_ = 0;
};

}  // namespace quarn::testing
