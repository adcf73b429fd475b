#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/quarn_app_delegate.hpp"
#include "common/log/crash_reporter.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/appkit/alert.hpp"
#include "platform/appkit/alert_presenter.hpp"
#include "support/app_harness.hpp"

namespace quarn::testing {

// Stands in for the user in front of the delegate's alerts: records each one as it is shown and leaves it
// open, so that the test answers it (or does not) from inside its modal run.
class HeldAlertPresenter : public platform::AlertPresenter {
  public:
    struct Shown {
        std::string message;
        std::string informative;
        std::vector<std::string> buttons;
        platform::AlertStyle style;
        platform::ui::Image icon;
        platform::ModalReply reply;
        const platform::Alert* alert;
    };

    void present(const platform::Alert& alert, const platform::ModalReply& reply) override {
        std::vector<std::string> buttons;
        for (const auto& button : alert.buttons()) {
            buttons.push_back(button.title);
        }
        shown.push_back(Shown{alert.messageText(), alert.informativeText(), buttons, alert.alertStyle(),
                              alert.icon().value_or(platform::ui::Image{}), reply, &alert});
        if (onPresent) {
            onPresent(shown.back());
        }
    }

    std::vector<Shown> shown;
    // Runs inside the alert's modal session, once it is shown.
    std::function<void(Shown&)> onPresent;
};

// The delegate on the application harness, launched as the platform launches it.
class DelegateTest : public AppHarness {
  protected:
    DelegateTest() {
        application_.setDelegate(delegate_);
        application_.setAlertPresenter(presenter_);
    }

    void launch() {
        clock_.loop().post([this] { delegate_->applicationDidFinishLaunching(); });
        clock_.runUntilIdle();
    }

    common::CrashReporterSetup crashReporter_{environment_,
                                              common::CrashReporterSetup::Options{{}, false, false}};
    std::vector<int> delegateExits_;
    std::shared_ptr<QuarnAppDelegate> delegate_ = std::make_shared<QuarnAppDelegate>(
        context(), crashReporter_, [this](int status) { delegateExits_.push_back(status); });
    std::shared_ptr<HeldAlertPresenter> presenter_ = std::make_shared<HeldAlertPresenter>();
};

}  // namespace quarn::testing
