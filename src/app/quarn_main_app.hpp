#pragma once

#include <memory>

#include "app/quarn_app_delegate.hpp"
#include "core/controller_context.hpp"

namespace quarn::common {
class CrashReporterSetup;
}

namespace quarn {

// The application object's description: it starts the log, the crash and hang reporter and the other
// launch-time services, then creates the one delegate and hands control to the application's run loop.
class QuarnMainApp {
  public:
    QuarnMainApp(ControllerContext context, common::CrashReporterSetup& crashReporter,
                 QuarnAppDelegate::ExitFunction exit);

    // Runs the application until it ends the process (or, with an injected exit, until it has exited).
    void run();

    const std::shared_ptr<QuarnAppDelegate>& appDelegate() const { return appDelegate_; }

  private:
    ControllerContext context_;
    std::shared_ptr<QuarnAppDelegate> appDelegate_;
};

}  // namespace quarn
