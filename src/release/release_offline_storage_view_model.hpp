#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/notification_center.hpp"
#include "platform/ui/observable_object.hpp"

namespace quarn {

// The state of one domain's release of offline storage, shown by the release window. It observes the
// notification that announces its domain's removal ("quarnDomainWillBeRemoved", userInfo "domainId") and
// ends a running release then. Main thread only.
//
// The release task itself (listing the domain's downloaded items and evicting them) is not part of this
// model yet: start() only moves it into the enumerating state, where a release task will pick it up.
class ReleaseOfflineStorageViewModel : public platform::ui::ObservableObject {
  public:
    enum class State : std::uint8_t { idle, enumerating, evicting, finished, cancelled };

    // In free-up mode (`skipPinned`) only items that are not pinned are candidates. `notifications` must
    // outlive the model.
    ReleaseOfflineStorageViewModel(std::string domainId, bool skipPinned,
                                   platform::NotificationCenter& notifications);
    ~ReleaseOfflineStorageViewModel() override;

    const std::string& domainId() const { return domainId_; }
    bool skipPinned() const { return skipPinned_; }
    State state() const { return state_; }
    bool isRunning() const { return state_ == State::enumerating || state_ == State::evicting; }
    // Whether the domain's removal was announced.
    bool domainRemoved() const { return domainRemoved_; }

    // Starts the release unless one is enumerating or evicting.
    void start();
    // Ends a running release; nothing otherwise.
    void cancel();

    static std::string_view caseName(State state);

  private:
    void setState(State state);

    std::string domainId_;
    bool skipPinned_;
    platform::NotificationCenter& notifications_;
    platform::ObserverToken removalObserver_;
    State state_ = State::idle;
    bool domainRemoved_ = false;
};

}  // namespace quarn
