#include "release/release_offline_storage_view.hpp"

#include <string>

#include "common/log/localized_text.hpp"

namespace quarn {

namespace ui = platform::ui;
using common::LocalizedText;

ui::ViewNode ReleaseOfflineStorageView::body() {
    std::vector<ui::ViewNode> rows;
    rows.push_back(ui::text(LocalizedText::localized("releaseStorage.title", "Release Offline Storage"))
                       .font(ui::Font::system(14, ui::FontWeight::bold)));
    if (viewModel->isRunning()) {
        rows.push_back(ui::progressView().id("progress"));
    }
    rows.push_back(
        ui::text(std::string(ReleaseOfflineStorageViewModel::caseName(viewModel->state()))).id("state"));
    rows.push_back(ui::button(LocalizedText::localized("releaseStorage.cancel", "Cancel"), [this] {
        if (onClose) {
            onClose();
        }
    }));
    return ui::vstack(std::move(rows), 12).frame(360, std::nullopt).padding(ui::Edge::vertical, 20);
}

void ReleaseOfflineStorageView::onAppear() {
    viewModel->start();
}

void ReleaseOfflineStorageView::onDisappear() {
    viewModel->cancel();
}

}  // namespace quarn
