#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/quarn_app_controller.hpp"
#include "runtime/when_all.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

class DomainSignalsTest : public testing::AppHarness {
  protected:
    void add(const platform::FileProviderDomain& domain) {
        runtime::spawn(clock_.mainExecutor(), fileProvider_.addDomain(domain));
        clock_.runUntilIdle();
    }

    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
};

TEST_F(DomainSignalsTest, ExitGroupDisconnectsEveryDomainWithAManagerTemporarilyAndDropsFailures) {
    const platform::FileProviderDomain first{"quarn_a", "A"};
    const platform::FileProviderDomain failing{"quarn_b", "B"};
    const platform::FileProviderDomain unregistered{"quarn_c", "C"};
    add(first);
    add(failing);
    fileProvider_.faults().failNext(
        platform::FileProviderOperation::disconnect,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable), 1,
        failing.identifier);

    auto children = controller_->disconnectDomainsInGroup({first, failing, unregistered}, "Quitting");
    EXPECT_EQ(children.size(), 2u) << "no child for a domain without a manager";
    EXPECT_TRUE(controller_->disconnectDomainsInGroup({}, "Quitting").empty());

    bool done = false;
    const auto group = [](std::vector<asio::awaitable<void>> work, bool* finished) -> asio::awaitable<void> {
        co_await runtime::whenAll(std::move(work));
        *finished = true;
    };
    runtime::spawn(clock_.mainExecutor(), group(std::move(children), &done));
    ASSERT_TRUE(clock_.runUntil([&] { return done; })) << "a failed disconnect is dropped";

    const auto manager = fileProvider_.managerForDomain(first);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->isDisconnected());
    EXPECT_EQ(manager->lastDisconnectReason(), "Quitting");
    EXPECT_EQ(manager->lastDisconnectOptions(), platform::DisconnectOptions{true});
}

}  // namespace
}  // namespace quarn
