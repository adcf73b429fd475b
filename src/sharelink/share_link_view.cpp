#include "sharelink/share_link_view.hpp"

#include <utility>

#include "common/log/localized_text.hpp"

namespace quarn {

namespace ui = platform::ui;

ShareLinkView::ShareLinkView(std::string fileId, std::shared_ptr<ShareLinkModel> model,
                             std::function<void(double height)> onContentHeightChange)
    : fileId_(std::move(fileId)),
      model_(std::move(model)),
      onContentHeightChange_(std::move(onContentHeightChange)) {}

ui::ViewNode ShareLinkView::body() {
    std::vector<ui::ViewNode> rows;
    rows.push_back(ui::text(model_->itemName().value_or(
                                common::LocalizedText::localized("window.shareLink.title", "Share Link")))
                       .font(ui::Font::system(15, ui::FontWeight::semibold))
                       .id("itemName"));
    if (model_->isLoading()) {
        rows.push_back(ui::progressView().id("loading"));
    }
    if (const auto url = model_->shareURL()) {
        rows.push_back(ui::text(*url).font(ui::Font::system(12)).id("link"));
    }
    if (const auto& error = model_->linkError()) {
        rows.push_back(ui::text(error->title())
                           .font(ui::Font::system(12))
                           .foreground(ui::Paint::secondary())
                           .id("error"));
    }
    return ui::vstack(std::move(rows), 12, ui::Alignment::leading)
        .frame(kWidth, std::nullopt)
        .padding(ui::Edge::vertical, 20);
}

void ShareLinkView::layoutDidChange(ui::Size size) {
    if (reportedHeight_ == size.height) {
        return;
    }
    reportedHeight_ = size.height;
    if (onContentHeightChange_) {
        onContentHeightChange_(size.height);
    }
}

}  // namespace quarn
