#pragma once

#include <memory>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/observable_object.hpp"
#include "platform/ui/view_node.hpp"

namespace quarn::platform::ui {

// A declarative view: describes its tree from its state each time its host asks. Main thread only.
class View {
  public:
    virtual ~View() = default;

    // The view's tree for its current state.
    virtual ViewNode body() = 0;

    // The objects whose changes rebuild the view's tree.
    virtual std::vector<std::shared_ptr<ObservableObject>> observedObjects() const { return {}; }

    // The view came on screen / went off screen (its window was ordered in / out or closed).
    virtual void onAppear() {}
    virtual void onDisappear() {}

    // The host measured the view's tree again (after every rebuild) at its ideal size.
    virtual void layoutDidChange(Size /*size*/) {}

  protected:
    View() = default;
    View(const View&) = default;
    View& operator=(const View&) = default;
};

}  // namespace quarn::platform::ui
