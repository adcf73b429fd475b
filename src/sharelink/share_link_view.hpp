#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view_state.hpp"
#include "runtime/task.hpp"
#include "sharelink/share_link_model.hpp"
#include "sharelink/share_link_window_actions.hpp"

namespace quarn {

// The share-link window's own state.
struct ShareLinkViewState {
    // True while the update form is shown.
    bool isEditing = false;
};

// The root view of the share-link window of one file on one console. It holds the window's model for its
// whole life (a rebuild never makes another), starts the model's load when it is first shown and cancels
// that load when it goes (its window is ordered out or closed, or the view is destroyed).
//
// Content, chosen afresh at every change the model publishes and every change of isEditing, the first
// rule that matches winning: a spinner while the model loads without a link; the update form while
// editing a held link; the create form while no link is held; else the link display. Over it, always, an
// overlay layer: the error card while the model holds an error, nothing otherwise (the layer is always
// there, so the content keeps its place in the tree and the update form its typed values when the card
// shows). The content is 480 points wide and at least 400 high while an error shows; its measured height
// goes to `onContentHeightChange` through a ShareLinkContentHeightReporter (above 0 and changed only).
//
// Actions: create, edit, update and delete each start a task of their own on the main loop that holds the
// model strongly and refers to the view's state and window only weakly, so a window closed meanwhile ends
// nothing early and is never touched once gone; the view adds no guard (two clicks make two tasks). The
// update form's Cancel acts at once. The window is closed and titled through ShareLinkWindowActions: only
// the view's own window, and only while it is key.
//
// The title follows every change of the model's item name after the value seen at the first build.
//
// fileId() and consoleId() let the window's owner recognise a window that already shows a file. Main
// thread only.
class ShareLinkView : public platform::ui::StatefulView<ShareLinkViewState> {
  public:
    static constexpr double kWidth = 480;
    static constexpr double kErrorMinHeight = 400;
    static constexpr double kSpinnerHeight = 160;

    ShareLinkView(std::string fileId, std::shared_ptr<ShareLinkModel> model,
                  std::function<void(double height)> onContentHeightChange);
    ~ShareLinkView() override;
    ShareLinkView(const ShareLinkView&) = delete;
    ShareLinkView& operator=(const ShareLinkView&) = delete;

    const std::string& fileId() const { return fileId_; }
    // The model's console, as it was when the view was made.
    const std::string& consoleId() const { return consoleId_; }
    const std::shared_ptr<ShareLinkModel>& model() const { return model_; }

    platform::ui::ViewNode body() override;
    std::vector<std::shared_ptr<platform::ui::ObservableObject>> observedObjects() const override {
        return {model_};
    }
    void onAppear() override;
    void onDisappear() override;

    // Closes the view's window while it is key; otherwise nothing.
    void closeWindow() const;
    // Titles the view's window "Share %@" with `itemName` while it is key; otherwise nothing.
    void updateWindowTitle(const std::optional<std::string>& itemName) const;
    // The error card's button: clears the model's error, then closes the window (not found), loads again
    // in a task of its own (already exists) or does nothing more (the other errors).
    void handleErrorAction(const ShareLinkError& error) const;

  protected:
    ShareLinkViewState initialState(const platform::ui::ViewEnvironment& environment) const override;

  private:
    platform::ui::ViewNode content() const;
    platform::ui::ViewNode errorLayer() const;
    void followItemName();

    std::string fileId_;
    std::string consoleId_;
    std::shared_ptr<ShareLinkModel> model_;
    std::shared_ptr<ShareLinkContentHeightReporter> heightReporter_;
    runtime::Task<void> loadTask_;
    // The item name of the last build; none before the first.
    std::optional<std::optional<std::string>> seenItemName_;
};

}  // namespace quarn
