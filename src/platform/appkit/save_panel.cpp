/*
 * Runs a save panel as a chain of main loop jobs. begin() posts a job that hands the panel and a
 * reply to the presenter; the reply's answer goes to finish(), which records the result and posts
 * the completion as another job. Copies of a reply share one Pending, whose panel pointer doubles
 * as the mark that no answer has come yet.
 */
#include "platform/appkit/save_panel.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "runtime/diagnostics.hpp"
#include "runtime/main_loop.hpp"

namespace quarn::platform {

// What an unanswered panel keeps alive: the panel and its completion. Dropped by the first answer.
struct SavePanelReply::Pending {
    std::shared_ptr<SavePanel> panel;
    SavePanel::Completion completion;
};

void SavePanelReply::answer(ModalResponse response, std::optional<std::filesystem::path> file) const {
    if (!pending_ || !pending_->panel) {
        return;
    }
    // Both members are moved out before finish() runs, so another copy of the reply finds no panel
    // and returns.
    auto panel = std::move(pending_->panel);
    auto completion = std::move(pending_->completion);
    pending_->panel.reset();
    panel->finish(response, std::move(file), std::move(completion));
}

void LoggingSavePanelPresenter::present(const SavePanel& panel, SavePanelReply reply) {
    runtime::diagnostic(runtime::DiagnosticLevel::info, "Save panel \"" + panel.nameFieldStringValue() +
                                                            "\" — cancelled (no user to answer)");
    reply.cancel();
}

std::shared_ptr<SavePanel> SavePanel::make(runtime::MainLoop& loop,
                                           std::shared_ptr<SavePanelPresenter> presenter) {
    if (!presenter) {
        presenter = std::make_shared<LoggingSavePanelPresenter>();
    }
    return std::shared_ptr<SavePanel>(new SavePanel(loop, std::move(presenter)));
}

void SavePanel::begin(Completion completion) {
    // The completion passed to a refused call is dropped without being called.
    if (showing_) {
        return;
    }
    showing_ = true;
    // Clears the previous run's choice, so a cancel or an OK without a file leaves no old path
    // behind.
    url_.reset();
    auto pending = std::make_shared<SavePanelReply::Pending>(
        SavePanelReply::Pending{shared_from_this(), std::move(completion)});
    loop_.post([pending] {
        if (!pending->panel) {
            return;
        }
        // A presenter may answer inside present(), which empties Pending. This copy keeps the
        // panel alive until the call returns.
        const auto panel = pending->panel;
        panel->presenter_->present(*panel, SavePanelReply(pending));
    });
}

void SavePanel::finish(ModalResponse response, std::optional<std::filesystem::path> file,
                       Completion completion) {
    // Cleared before the completion is posted, so the completion can begin the same panel again.
    showing_ = false;
    if (response == ModalResponseCode::ok && file) {
        url_ = withAllowedExtension(std::move(*file));
    }
    // The completion runs after the answering call has returned, and keeps the panel until then.
    loop_.post([self = shared_from_this(), response, completion = std::move(completion)] {
        if (completion) {
            completion(response);
        }
    });
}

std::filesystem::path SavePanel::withAllowedExtension(std::filesystem::path file) const {
    if (allowedTypes_.empty() || file.filename().empty()) {
        return file;
    }
    // The extension includes its dot, so ".PNG" has four characters against three in "png", and
    // the comparison starts at the second. A foreign extension is kept and added to: "notes.txt"
    // becomes "notes.txt.png".
    const auto extension = file.extension().string();
    const bool allowed =
        std::any_of(allowedTypes_.begin(), allowedTypes_.end(), [&](const std::string& type) {
            return extension.size() == type.size() + 1 &&
                   std::equal(type.begin(), type.end(), extension.begin() + 1, [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) ==
                              std::tolower(static_cast<unsigned char>(b));
                   });
        });
    if (!allowed) {
        file += "." + allowedTypes_.front();
    }
    return file;
}

}  // namespace quarn::platform
