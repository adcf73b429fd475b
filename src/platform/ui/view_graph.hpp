#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/foundation/notification_center.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/view.hpp"
#include "platform/ui/view_node.hpp"
#include "platform/ui/view_state.hpp"

namespace quarn::platform::ui {

// What a host keeps for its tree between builds: the local state of each stateful view by its place (the
// path of child indices from the root) and its type, the local-notification observations of the nodes that
// are shown, and the last value each preference handler heard. One per host; main thread only.
//
// - State: a view that is built at the place where a view of the same type was built last time gets that
//   view's state; a place that now holds another type, or nothing, loses its state for good (its slot is
//   detached, so a late write through a handle does nothing). The root view is at the empty path.
// - Observations: a node's receivers observe the notification centre from the build that first shows
//   them while the host is shown, until a build no longer has them or the host is hidden; each
//   notification goes to the handler of the latest build.
// - Preferences: after each layout, every handler gets the value its subtree publishes under its key (the
//   last publisher in tree order wins; 0 when none publishes) when it differs from the value it heard last
//   (0 at first; two NaN count as equal).
class ViewGraph {
  public:
    // `rebuild` builds the host's tree again; a bound state calls it after every change.
    explicit ViewGraph(std::function<void()> rebuild);
    // Ends every observation; the notification centre must still exist.
    ~ViewGraph();
    ViewGraph(const ViewGraph&) = delete;
    ViewGraph& operator=(const ViewGraph&) = delete;

    // What the views of the tree see; changes reach the views already built.
    ViewEnvironment& environment() { return *environment_; }
    // Where receivers observe (none: they observe nothing). It must outlive the graph.
    void setNotificationCenter(NotificationCenter* center);

    // The root view's tree with every nested view built into it.
    ViewNode build(View& root);
    // Calls the preference handlers of `tree` (measured at `proposal`) whose value changed. The handlers
    // may build the tree again: `tree` is not used after the first call.
    void deliverPreferences(const ViewNode& tree, Size proposal);
    // The host appeared (observations start) or disappeared (they end).
    void setShown(bool shown);

  private:
    using Path = std::vector<std::uint32_t>;
    struct SlotKey {
        Path path;
        std::type_index type;
        bool operator<(const SlotKey& other) const {
            return path != other.path ? path < other.path : type < other.type;
        }
    };
    struct Receiver {
        std::string name;
        // The handler of the latest build; the observation calls whatever it holds.
        std::shared_ptr<std::function<void(const Notification&)>> handler;
        ObserverToken token;
    };
    using ReceiverKey = std::pair<Path, std::size_t>;
    using PreferenceKey = std::pair<Path, std::string>;

    ViewNode bodyOf(View& view, const Path& path, std::set<SlotKey>& visited);
    void expand(ViewNode& node, Path& path, std::set<SlotKey>& visited);
    void collectReceivers(const ViewNode& node, Path& path, std::set<ReceiverKey>& seen);
    void subscribe(Receiver& receiver);
    void unsubscribe(Receiver& receiver);

    std::shared_ptr<const std::function<void()>> rebuild_;
    std::shared_ptr<ViewEnvironment> environment_ = std::make_shared<ViewEnvironment>();
    NotificationCenter* center_ = nullptr;
    bool shown_ = false;
    std::map<SlotKey, std::shared_ptr<ViewStateSlot>> slots_;
    std::map<ReceiverKey, Receiver> receivers_;
    std::map<PreferenceKey, double> preferences_;
};

}  // namespace quarn::platform::ui
