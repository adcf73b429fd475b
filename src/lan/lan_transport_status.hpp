#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// What the status window shows of each console's transport: one row per console of the last connection pass,
// which the LAN transport manager updates between passes. Main thread only.
class LanTransportStatus {
  public:
    enum class State {
        probing,
        lanHTTP,
        wanWebRTC,
        noLanInfo,
        debugHTTP,
        connectFailed,
        manualWebRTC,
        adminDisabled,
        unsupported,
        userDisabled,
    };

    struct Row {
        std::string id;            // the console id
        std::string name;          // the console's display name
        std::string candidateURL;  // the URL shown, "—" when there is none
        State state = State::probing;

        bool operator==(const Row&) const = default;
    };

    // The text shown for a state.
    static std::string_view displayText(State state);

    static LanTransportStatus& shared();

    // The rows, replaced as a whole by each connection pass.
    std::vector<Row> rows;
};

}  // namespace quarn
