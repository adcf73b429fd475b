#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view.hpp"
#include "sharelink/share_link_model.hpp"

namespace quarn {

// The share-link window's view of one file. It owns its model, is rebuilt whenever the model changes and
// reports its measured content height whenever that height changes.
class ShareLinkView : public platform::ui::View {
  public:
    static constexpr double kWidth = 480;

    ShareLinkView(std::string fileId, std::shared_ptr<ShareLinkModel> model,
                  std::function<void(double height)> onContentHeightChange);

    const std::string& fileId() const { return fileId_; }
    // The model's console.
    const std::string& consoleId() const { return model_->consoleId(); }
    const std::shared_ptr<ShareLinkModel>& model() const { return model_; }

    platform::ui::ViewNode body() override;
    std::vector<std::shared_ptr<platform::ui::ObservableObject>> observedObjects() const override {
        return {model_};
    }
    void layoutDidChange(platform::ui::Size size) override;

  private:
    std::string fileId_;
    std::shared_ptr<ShareLinkModel> model_;
    std::function<void(double)> onContentHeightChange_;
    std::optional<double> reportedHeight_;
};

}  // namespace quarn
