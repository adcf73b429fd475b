#pragma once

#include <functional>

#include "platform/ui/view.hpp"

namespace quarn {

// The clock-skew alert's content: a warning symbol with the application's icon over its corner, a title, a
// message and an OK button that runs `onClose`.
class ClockSkewAlertView : public platform::ui::View {
  public:
    static constexpr double kWidth = 260;

    platform::ui::ViewNode body() override;

    std::function<void()> onClose;
};

}  // namespace quarn
