#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/notification_center.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "platform/ui/view_query.hpp"
#include "runtime/wall_clock.hpp"

namespace quarn::testing {

// A moment given in UTC.
inline runtime::WallTime utcMoment(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s = 0) {
    using namespace std::chrono;
    return runtime::WallTime{sys_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} +
                             minutes{mi} + seconds{s}};
}

// Hosts one form as a shown window's content would be: on a manual wall clock, with its receivers on a
// notification centre of the test's own. Nodes are looked up afresh for every step, as every step may
// rebuild the tree.
class HostedFormTest : public ::testing::Test {
  public:
    void host(std::shared_ptr<platform::ui::View> view) {
        host_ = std::make_unique<platform::ui::HostingController>(std::move(view));
        host_->environment().wallClock = &clock_;
        host_->setHostingWindow({}, &center_);
        host_->viewDidAppear();
    }

    const platform::ui::ViewNode& node(std::string_view key) {
        const auto* found = platform::ui::ViewQuery::byKey(host_->tree(), key);
        if (found == nullptr) {
            ADD_FAILURE() << "no node " << key;
            static const platform::ui::ViewNode none;
            return none;
        }
        return *found;
    }
    bool has(std::string_view key) { return platform::ui::ViewQuery::byKey(host_->tree(), key) != nullptr; }
    const platform::ui::ViewNode* buttonLabelled(std::string_view label) {
        return platform::ui::ViewQuery::button(host_->tree(), label);
    }
    bool press(std::string_view key) { return node(key).press(); }
    bool setOn(std::string_view key, bool on) { return node(key).setOn(on); }
    bool type(std::string_view key, const std::string& text) { return node(key).type(text); }

    runtime::ManualWallClock clock_;
    platform::NotificationCenter center_;
    std::unique_ptr<platform::ui::HostingController> host_;
};

}  // namespace quarn::testing
