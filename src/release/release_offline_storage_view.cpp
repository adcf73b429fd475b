/*
 * Builds the release window's content from the view model's state, afresh on each call of body().
 * The model's buttons and the window handler hold it weakly, so a node tree kept by the UI does
 * not keep the model alive. Appearing starts a run and disappearing cancels it, so the view itself
 * decides when work begins and ends.
 */
#include "release/release_offline_storage_view.hpp"

#include <string>

#include "common/log/localized_text.hpp"
#include "release/window_lifecycle_handler.hpp"

namespace quarn {

namespace ui = platform::ui;
using common::LocalizedText;
using Model = ReleaseOfflineStorageViewModel;

namespace {

constexpr double kSpacing = 20;
constexpr double kButtonSpacing = 12;
constexpr double kPadding = 30;
constexpr double kIconSize = 36;

// 0 while scanning; current/total while evicting (0 for a total below 1).
double progressOf(const Model::State& state) {
    // Dividing as doubles keeps the fraction: 3 of 12 files gives 0.25, where integer division
    // would give 0.
    if (const auto* evicting = std::get_if<Model::Evicting>(&state); evicting && evicting->total >= 1) {
        return static_cast<double>(evicting->current) / static_cast<double>(evicting->total);
    }
    return 0;
}

}  // namespace

ui::ViewNode ReleaseOfflineStorageView::body() {
    const auto& state = viewModel->state();
    const bool running = viewModel->isRunning();
    const std::weak_ptr<Model> weakModel = viewModel;

    std::vector<ui::ViewNode> rows;
    rows.push_back(ui::image(ui::Image::systemSymbol("externaldrive.badge.minus"))
                       .font(ui::Font::system(kIconSize))
                       .foreground(ui::Paint::secondary()));
    rows.push_back(ui::text(LocalizedText::localized("releaseStorage.title", "Release Offline Storage"))
                       .font(ui::Font::system(13, ui::FontWeight::semibold)));
    rows.push_back(ui::text(viewModel->statusText())
                       .id("status")
                       .font(ui::Font::system(12))
                       .foreground(ui::Paint::secondary())
                       .multilineTextAlignment(ui::TextAlignment::center));
    if (running) {
        rows.push_back(ui::progressView(progressOf(state)).id("progress"));
    }

    std::vector<ui::ViewNode> buttons;
    if (running) {
        buttons.push_back(
            ui::button(LocalizedText::localized("releaseStorage.cancel", "Cancel"), [weakModel] {
                if (const auto model = weakModel.lock()) {
                    model->cancel();
                }
            }).buttonStyle("bordered"));
    } else {
        // The close function is copied into the button, so pressing it does not depend on this
        // view object; an empty function makes the press do nothing.
        buttons.push_back(
            ui::button(LocalizedText::localized("releaseStorage.close", "Close"), [close = onClose] {
                if (close) {
                    close();
                }
            }).buttonStyle("bordered"));
        // No step of a run sets idle again, so after completed, cancelled or failed Close stands
        // alone.
        if (std::holds_alternative<Model::Idle>(state)) {
            buttons.push_back(
                ui::button(LocalizedText::localized("releaseStorage.start", "Start"), [weakModel] {
                    if (const auto model = weakModel.lock()) {
                        model->start();
                    }
                }).buttonStyle("borderedProminent"));
        }
    }
    rows.push_back(ui::hstack(std::move(buttons), kButtonSpacing));

    auto content = ui::vstack(std::move(rows), kSpacing);
    content.padding(kPadding).frame(kWidth, std::nullopt);
    // Each build passes the running flag of that moment, so a change of state reaches the handler
    // through the next build of the body.
    auto handler = std::make_shared<WindowLifecycleHandler>(
        running,
        [weakModel] {
            if (const auto model = weakModel.lock()) {
                model->cancel();
            }
        },
        environment_.mainLoop, environment_.notifications);
    return ui::zstack({ui::bridgeNode(std::move(handler)), std::move(content)});
}

void ReleaseOfflineStorageView::onAppear() {
    // start() returns at once while a run is active, so appearing again does not begin a second
    // one; after a finished run it begins a new one.
    viewModel->start();
}

void ReleaseOfflineStorageView::onDisappear() {
    // This only requests the end: the run holds its own pointer to the model and sets its last
    // state later.
    viewModel->cancel();
}

}  // namespace quarn
