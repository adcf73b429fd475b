#pragma once

#include <functional>
#include <string>

#include "platform/ui/view.hpp"

namespace quarn {

// The texts of an error card: a failure's title, its message and the title of the card's one button.
struct ShareLinkErrorCardTexts {
    std::string title;
    std::string message;
    std::string buttonTitle;
};

// The card that the share-link window lays over its content while the model holds an error: a 25 % black
// backdrop over the whole window and a centred card with the warning icon, the title, the message and one
// button that runs `onPrimary`.
class ShareLinkErrorView : public platform::ui::View {
  public:
    ShareLinkErrorView(ShareLinkErrorCardTexts texts, std::function<void()> onPrimary)
        : texts_(std::move(texts)), onPrimary_(std::move(onPrimary)) {}

    platform::ui::ViewNode body() override;

  private:
    ShareLinkErrorCardTexts texts_;
    std::function<void()> onPrimary_;
};

}  // namespace quarn
