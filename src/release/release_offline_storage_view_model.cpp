#include "release/release_offline_storage_view_model.hpp"

#include <utility>

namespace quarn {

ReleaseOfflineStorageViewModel::ReleaseOfflineStorageViewModel(std::string domainId, bool skipPinned,
                                                               platform::NotificationCenter& notifications)
    : domainId_(std::move(domainId)), skipPinned_(skipPinned), notifications_(notifications) {
    // Removed in the destructor, so `this` is never reached once the model is gone.
    removalObserver_ = notifications_.addObserver(
        "quarnDomainWillBeRemoved", [this](const platform::Notification& notification) {
            const auto domain = notification.userInfo.find("domainId");
            if (domain == notification.userInfo.end() || domain->second != domainId_) {
                return;
            }
            domainRemoved_ = true;
            cancel();
        });
}

ReleaseOfflineStorageViewModel::~ReleaseOfflineStorageViewModel() {
    notifications_.removeObserver(removalObserver_);
}

void ReleaseOfflineStorageViewModel::start() {
    if (isRunning()) {
        return;
    }
    setState(State::enumerating);
}

void ReleaseOfflineStorageViewModel::cancel() {
    if (isRunning()) {
        setState(State::cancelled);
    }
}

void ReleaseOfflineStorageViewModel::setState(State state) {
    state_ = state;
    objectDidChange();
}

std::string_view ReleaseOfflineStorageViewModel::caseName(State state) {
    switch (state) {
        case State::idle:
            return "idle";
        case State::enumerating:
            return "enumerating";
        case State::evicting:
            return "evicting";
        case State::finished:
            return "finished";
        case State::cancelled:
            return "cancelled";
    }
    return "?";
}

}  // namespace quarn
