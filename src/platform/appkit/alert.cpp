/*
 * Builds an alert's window and view and runs them as a modal session. The view reads the texts and
 * buttons from the alert whenever its body is built, while runModal() lays out the window and
 * stores the session's reply. A click goes through answer() to that reply, the same one the
 * presenter receives, so either can end the session. A button is known by its position from the
 * click to the response code.
 */
#include "platform/appkit/alert.hpp"

#include "platform/appkit/alert_presenter.hpp"
#include "platform/appkit/application.hpp"
#include "platform/appkit/window.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "platform/ui/view.hpp"

namespace quarn::platform {

namespace {

constexpr double kAlertWidth = 260;

}  // namespace

// The alert as its window shows it: icon, message, informative text and one button per answer.
class Alert::View final : public ui::View {
  public:
    explicit View(const Alert& alert) : alert_(alert) {}

    ui::ViewNode body() override {
        std::vector<ui::ViewNode> buttons;
        for (std::size_t index = 0; index < alert_.buttons().size(); ++index) {
            const auto& button = alert_.buttons()[index];
            // The index is captured by value, as the loop has moved on before a click arrives: the
            // second button keeps 1 and answers alertFirstButtonReturn + 1.
            auto node = ui::button(button.title, [alert = &alert_, index] { alert->answer(index); });
            if (button.keyEquivalent == "\r") {
                node.keyboardShortcut("defaultAction");
            } else if (button.keyEquivalent == "\x1b") {
                node.keyboardShortcut("cancelAction");
            }
            buttons.push_back(std::move(node));
        }
        return ui::vstack({ui::image(alert_.icon().value_or(Application::applicationIconImage()))
                               .resizable()
                               .frame(64, 64),
                           ui::text(alert_.messageText()).font(ui::Font::system(13, ui::FontWeight::bold)),
                           ui::text(alert_.informativeText()).font(ui::Font::system(11)),
                           ui::vstack(std::move(buttons), 8)},
                          12)
            .frame(kAlertWidth, std::nullopt)
            .padding(20);
    }

  private:
    const Alert& alert_;
};

// The height of 160 is provisional, since runModal() resizes the window to its content.
Alert::Alert(Application& application)
    : application_(application),
      window_(Window::make(application, ui::Rect{{0, 0}, {kAlertWidth, 160}}, WindowStyleMask::titled,
                           BackingStoreType::buffered, false)),
      content_(std::make_shared<ui::HostingController>(std::make_shared<View>(*this))) {
    window_->setLevel(WindowLevel::modalPanel);
    window_->setReleasedWhenClosed(false);
    window_->setContentViewController(content_);
}

Alert::~Alert() {
    // The view refers to the alert: nothing may show it once the alert is gone.
    window_->setContentViewController(nullptr);
}

const AlertButton& Alert::addButton(std::string title) {
    std::string keyEquivalent;
    // The first button gets Return whatever its title: a "Cancel" added first has no Escape key,
    // and cancelButtonIndex() does not find it.
    if (buttons_.empty()) {
        keyEquivalent = "\r";
    } else if (title == "Cancel") {
        keyEquivalent = "\x1b";
    }
    buttons_.push_back(AlertButton{std::move(title), std::move(keyEquivalent)});
    // The reference points into the vector, so adding another button can invalidate it.
    return buttons_.back();
}

ModalResponse Alert::responseForButton(std::size_t index) {
    return ModalResponseCode::alertFirstButtonReturn + static_cast<ModalResponse>(index);
}

std::optional<std::size_t> Alert::cancelButtonIndex() const {
    for (std::size_t index = 0; index < buttons_.size(); ++index) {
        if (buttons_[index].keyEquivalent == "\x1b") {
            return index;
        }
    }
    return std::nullopt;
}

void Alert::answer(std::size_t buttonIndex) const {
    reply_(responseForButton(buttonIndex));
}

ModalResponse Alert::runModal() {
    if (buttons_.empty()) {
        addButton("OK");
    }
    // The view is refreshed before it is measured, as texts and buttons may have been set since
    // construction, and the window gets its size before it is centred, as the centred position
    // depends on that size.
    content_->update();
    window_->setContentSize(content_->fittingSize());
    window_->center();
    auto& presenter = application_.alertPresenter();
    // Runs before the session's nested loop starts. The reply is stored first, so that answer()
    // and isRunning() already refer to this session when the presenter sees the alert; if the
    // presenter answers at once, the loop's end condition holds from the outset.
    return application_.runModalForWindow(window_, [this, &presenter](const ModalReply& reply) {
        reply_ = reply;
        presenter.present(*this, reply);
    });
}

}  // namespace quarn::platform
