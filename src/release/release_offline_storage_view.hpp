#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/view.hpp"
#include "release/release_offline_storage_view_model.hpp"

namespace quarn {

// The release window's content: an icon, the title, the model's status line, a progress bar while the
// release runs, and the buttons of the state (Cancel while running; Close, and Start only in idle). It
// starts the model when it comes on screen and cancels it when it goes off screen; a bridge behind the
// content keeps the hosting window's close button disabled while the release runs and cancels the release
// when that window is about to close. Main thread only.
class ReleaseOfflineStorageView : public platform::ui::View {
  public:
    static constexpr double kWidth = 360;

    ReleaseOfflineStorageView(std::shared_ptr<ReleaseOfflineStorageViewModel> model,
                              std::function<void()> close, ReleaseEnvironment environment)
        : viewModel(std::move(model)), onClose(std::move(close)), environment_(std::move(environment)) {}

    platform::ui::ViewNode body() override;
    std::vector<std::shared_ptr<platform::ui::ObservableObject>> observedObjects() const override {
        return {viewModel};
    }
    void onAppear() override;
    void onDisappear() override;

    const std::shared_ptr<ReleaseOfflineStorageViewModel> viewModel;
    const std::function<void()> onClose;

  private:
    ReleaseEnvironment environment_;
};

}  // namespace quarn
