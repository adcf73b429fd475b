/*
 * Builds a host's view tree and carries state, observations and heard preference values from one
 * build to the next, matching them by child-index path. A build runs the view bodies from the root
 * down, drops the state slots it did not visit, then matches the receivers of the finished tree
 * with those already kept. Preferences are delivered in a separate step, on a tree that has been
 * built. Observations are registered only while the host is shown and a notification centre is
 * set.
 */
#include "platform/ui/view_graph.hpp"

#include <cmath>
#include <typeinfo>

#include "platform/ui/layout.hpp"

namespace quarn::platform::ui {

namespace {

// NaN never equals itself, so without the second test a height that stays NaN would call its
// handler after every layout.
bool samePreference(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Holds a copy of the handler, so that the call can still be made after the tree it came from is
// replaced.
struct PreferenceCall {
    std::function<void(double)> handler;
    double value;
};

// The values a subtree publishes, by key; gathers the calls of the handlers whose value changed.
std::map<std::string, double> publishedValues(
    const ViewNode& node, std::vector<std::uint32_t>& path, Size proposal,
    std::map<std::pair<std::vector<std::uint32_t>, std::string>, double>& last,
    std::set<std::pair<std::vector<std::uint32_t>, std::string>>& seen, std::vector<PreferenceCall>& calls) {
    // Children are merged in order and the node's own height comes last, so later publishers
    // replace earlier ones. With children publishing 20 and 30 under one key, 30 goes up; if the
    // node publishes 50 under it too, 50 does.
    std::map<std::string, double> values;
    for (std::uint32_t index = 0; index < node.children.size(); ++index) {
        path.push_back(index);
        for (const auto& [key, value] :
             publishedValues(node.children[index], path, proposal, last, seen, calls)) {
            values.insert_or_assign(key, value);
        }
        path.pop_back();
    }
    if (!node.events.heightPreferenceKey.empty()) {
        values.insert_or_assign(node.events.heightPreferenceKey, Layout::measure(node, proposal).height);
    }
    // Runs after the node's own height is merged in, so a handler also hears what its own node
    // publishes.
    for (const auto& [key, handler] : node.events.preferenceHandlers) {
        const auto found = values.find(key);
        const double value = found != values.end() ? found->second : 0;
        auto entry = std::make_pair(path, key);
        seen.insert(entry);
        // A new entry starts at 0: a first value of 20 is reported, a first value of 0 is not. If
        // the publisher later goes away, the value falls from 20 to 0 and that is reported as
        // well.
        auto [heard, inserted] = last.try_emplace(std::move(entry), 0);
        if (!samePreference(heard->second, value)) {
            heard->second = value;
            if (handler) {
                calls.push_back(PreferenceCall{handler, value});
            }
        }
        (void)inserted;
    }
    return values;
}

}  // namespace

// The callback is held by a shared pointer so that every state slot can be attached to the same
// one.
ViewGraph::ViewGraph(std::function<void()> rebuild)
    : rebuild_(std::make_shared<const std::function<void()>>(std::move(rebuild))) {}

ViewGraph::~ViewGraph() {
    for (auto& [key, receiver] : receivers_) {
        unsubscribe(receiver);
    }
    // Views bound to a slot were given the shared pointer and may outlast the graph, so dropping
    // the map's own reference would not be enough.
    for (auto& [key, slot] : slots_) {
        slot->detach();
    }
}

void ViewGraph::setNotificationCenter(NotificationCenter* center) {
    if (center == center_) {
        return;
    }
    // Must come before the centre is replaced, because the tokens belong to the old one.
    for (auto& [key, receiver] : receivers_) {
        unsubscribe(receiver);
    }
    center_ = center;
    if (shown_) {
        for (auto& [key, receiver] : receivers_) {
            subscribe(receiver);
        }
    }
}

ViewNode ViewGraph::build(View& root) {
    std::set<SlotKey> visited;
    Path path;
    ViewNode tree = bodyOf(root, path, visited);
    expand(tree, path, visited);
    // Slots can be dropped only once the whole tree is expanded, since nested views mark theirs as
    // visited along the way.
    for (auto slot = slots_.begin(); slot != slots_.end();) {
        if (visited.contains(slot->first)) {
            ++slot;
            continue;
        }
        slot->second->detach();
        slot = slots_.erase(slot);
    }

    std::set<ReceiverKey> seen;
    // The path is empty again here, as expand pops every index it pushes, so receiver keys also
    // start at the root.
    collectReceivers(tree, path, seen);
    for (auto receiver = receivers_.begin(); receiver != receivers_.end();) {
        if (seen.contains(receiver->first)) {
            ++receiver;
            continue;
        }
        unsubscribe(receiver->second);
        receiver = receivers_.erase(receiver);
    }
    return tree;
}

ViewNode ViewGraph::bodyOf(View& view, const Path& path, std::set<SlotKey>& visited) {
    if (auto* stateful = dynamic_cast<StatefulViewBase*>(&view)) {
        // Uses the dynamic type of the view, so two view classes at the same path get separate
        // slots.
        SlotKey key{path, std::type_index(typeid(view))};
        auto slot = slots_.find(key);
        if (slot == slots_.end()) {
            auto made = stateful->makeStateSlot(*environment_);
            made->attach(rebuild_);
            slot = slots_.emplace(key, std::move(made)).first;
        }
        visited.insert(std::move(key));
        // State is bound before the body runs, because the body reads it; a kept slot is bound
        // again since the view object may be new.
        stateful->bindState(slot->second, environment_);
    }
    return view.body();
}

void ViewGraph::expand(ViewNode& node, Path& path, std::set<SlotKey>& visited) {
    if (node.kind == NodeKind::view && node.view && node.children.empty()) {
        // Hold the view: its body may be all that refers to it.
        const auto view = node.view;
        // The body becomes child 0 of the view's node, and the loop below then expands it in turn.
        // A node that already has children is not built again.
        node.children.push_back(bodyOf(*view, path, visited));
    }
    for (std::uint32_t index = 0; index < node.children.size(); ++index) {
        path.push_back(index);
        expand(node.children[index], path, visited);
        path.pop_back();
    }
}

void ViewGraph::collectReceivers(const ViewNode& node, Path& path, std::set<ReceiverKey>& seen) {
    for (std::size_t index = 0; index < node.events.receivers.size(); ++index) {
        const auto& [name, handler] = node.events.receivers[index];
        ReceiverKey key{path, index};
        seen.insert(key);
        auto found = receivers_.find(key);
        // The centre observes by name, so a receiver whose name changed has to be registered anew.
        // With the same name the observation stays and only the held handler is replaced.
        if (found != receivers_.end() && found->second.name != name) {
            unsubscribe(found->second);
            receivers_.erase(found);
            found = receivers_.end();
        }
        if (found == receivers_.end()) {
            Receiver receiver{name, std::make_shared<std::function<void(const Notification&)>>(handler), {}};
            found = receivers_.emplace(std::move(key), std::move(receiver)).first;
            if (shown_) {
                subscribe(found->second);
            }
        } else {
            *found->second.handler = handler;
        }
    }
    for (std::uint32_t index = 0; index < node.children.size(); ++index) {
        path.push_back(index);
        collectReceivers(node.children[index], path, seen);
        path.pop_back();
    }
}

void ViewGraph::subscribe(Receiver& receiver) {
    // An existing token means the receiver is already observing, so a repeated call does not
    // register it twice.
    if (!center_ || receiver.token) {
        return;
    }
    // Held weakly, so the observation does not keep alive the handler of a receiver that was
    // dropped.
    const std::weak_ptr<std::function<void(const Notification&)>> weakHandler = receiver.handler;
    receiver.token = center_->addObserver(receiver.name, [weakHandler](const Notification& notification) {
        const auto holder = weakHandler.lock();
        if (!holder || !*holder) {
            return;
        }
        // The handler may build the tree again, which replaces what the holder holds.
        const auto handler = *holder;
        handler(notification);
    });
}

void ViewGraph::unsubscribe(Receiver& receiver) {
    if (center_ && receiver.token) {
        center_->removeObserver(receiver.token);
    }
    // Cleared even without a centre, so that a later subscribe can register the receiver again.
    receiver.token = {};
}

void ViewGraph::deliverPreferences(const ViewNode& tree, Size proposal) {
    std::vector<PreferenceCall> calls;
    std::set<PreferenceKey> seen;
    Path path;
    // Gathers the calls and records the new values before any handler runs, so a handler that
    // causes another delivery is compared with up-to-date values.
    publishedValues(tree, path, proposal, preferences_, seen, calls);
    // Forgets handlers that left the tree; one that comes back at the same place starts from 0
    // again.
    std::erase_if(preferences_, [&seen](const auto& entry) { return !seen.contains(entry.first); });
    for (const auto& call : calls) {
        call.handler(call.value);
    }
}

void ViewGraph::setShown(bool shown) {
    if (shown == shown_) {
        return;
    }
    shown_ = shown;
    for (auto& [key, receiver] : receivers_) {
        if (shown) {
            subscribe(receiver);
        } else {
            unsubscribe(receiver);
        }
    }
}

}  // namespace quarn::platform::ui
