#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/observable_object.hpp"

namespace quarn {

// What each console's transport is, for display: one row per console of the last connection pass. The core
// replaces the rows as a whole after each pass; between passes the LAN transport manager changes the state
// and the shown URL of single rows, through main-loop jobs it posts in the order it makes the changes.
//
// Main thread only: rows are read and written there, and every write notifies the observers, also when the
// value written equals the one held. A change for a console without a row changes nothing and adds no row;
// with two rows of the same console only the first one changes.
class LanTransportStatus : public platform::ui::ObservableObject {
  public:
    enum class State {
        probing,
        lanHTTP,
        wanWebRTC,
        noLanInfo,
        connectFailed,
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

    // The text shown for a state, and the state a text shows (none for any other text).
    static std::string_view displayText(State state);
    static std::optional<State> stateFromText(std::string_view text);

    // The one instance, made on first use (thread-safe).
    static LanTransportStatus& shared();

    LanTransportStatus() = default;

    const std::vector<Row>& rows() const { return rows_; }
    // Replaces every row.
    void setRows(std::vector<Row> rows);
    // The index of the console's first row.
    std::optional<std::size_t> rowIndex(std::string_view consoleId) const;
    void setRowState(std::string_view consoleId, State state);
    void setRowCandidateURL(std::string_view consoleId, std::string candidateURL);

  private:
    std::vector<Row> rows_;
};

}  // namespace quarn
