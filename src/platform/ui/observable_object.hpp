#pragma once

#include <functional>

#include "platform/ui/subscription.hpp"

namespace quarn::platform::ui {

// State that views are rebuilt from: a model calls objectDidChange() after it changed what its views show,
// and every hosting controller that observes it builds its tree again. Main thread only.
class ObservableObject {
  public:
    virtual ~ObservableObject() = default;

    [[nodiscard]] Subscription observe(std::function<void()> onChange) {
        return observers_.add(std::move(onChange));
    }

  protected:
    ObservableObject() = default;
    ObservableObject(const ObservableObject&) = delete;
    ObservableObject& operator=(const ObservableObject&) = delete;

    void objectDidChange() { observers_.notify(); }

  private:
    ObserverList<> observers_;
};

}  // namespace quarn::platform::ui
