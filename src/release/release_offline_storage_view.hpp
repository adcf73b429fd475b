#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/view.hpp"
#include "release/release_offline_storage_view_model.hpp"

namespace quarn {

// The release window's view: it observes its view model, starts it when it is shown and cancels it when it
// is hidden, and closes its window through `onClose`.
class ReleaseOfflineStorageView : public platform::ui::View {
  public:
    explicit ReleaseOfflineStorageView(std::shared_ptr<ReleaseOfflineStorageViewModel> model)
        : viewModel(std::move(model)) {}

    platform::ui::ViewNode body() override;
    std::vector<std::shared_ptr<platform::ui::ObservableObject>> observedObjects() const override {
        return {viewModel};
    }
    void onAppear() override;
    void onDisappear() override;

    const std::shared_ptr<ReleaseOfflineStorageViewModel> viewModel;
    std::function<void()> onClose;
};

}  // namespace quarn
