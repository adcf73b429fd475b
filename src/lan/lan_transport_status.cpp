/*
 * Translates between transport states and their display texts, and holds the rows that observers
 * draw. The texts are written once, in displayText(); stateFromText() searches them in reverse, so
 * the two directions cannot drift apart. A change to a single row looks up its index first, and
 * observers are notified after the new value is stored, so a callback that reads the rows sees the
 * change.
 */
#include "lan/lan_transport_status.hpp"

#include <array>
#include <utility>

namespace quarn {
namespace {

// Every state has to be listed here by hand: the array takes its size from the list, so an omitted
// state would still compile and show its text, yet stateFromText() would never return it.
constexpr std::array kAllStates{
    LanTransportStatus::State::probing,       LanTransportStatus::State::lanHTTP,
    LanTransportStatus::State::wanWebRTC,     LanTransportStatus::State::noLanInfo,
    LanTransportStatus::State::connectFailed, LanTransportStatus::State::adminDisabled,
    LanTransportStatus::State::unsupported,   LanTransportStatus::State::userDisabled,
};

}  // namespace

std::string_view LanTransportStatus::displayText(State state) {
    switch (state) {
        case State::probing:
            return "probing…";
        case State::lanHTTP:
            return "LAN · HTTP";
        case State::wanWebRTC:
            return "WAN · WebRTC";
        case State::noLanInfo:
            return "WAN · WebRTC (no LAN info)";
        case State::connectFailed:
            return "OFFLINE · connect failed (see log)";
        case State::adminDisabled:
            return "NOT MOUNTED · disabled by admin";
        case State::unsupported:
            return "NOT MOUNTED · no desktop sync on console";
        case State::userDisabled:
            return "NOT MOUNTED · off by user";
    }
    // Reached only for a value that is none of the enumerators, which gives an empty text.
    return {};
}

std::optional<LanTransportStatus::State> LanTransportStatus::stateFromText(std::string_view text) {
    for (const State state : kAllStates) {
        // Comparing the whole text keeps "WAN · WebRTC" apart from "WAN · WebRTC (no LAN info)",
        // which begins with it.
        if (displayText(state) == text) {
            return state;
        }
    }
    return std::nullopt;
}

LanTransportStatus& LanTransportStatus::shared() {
    static LanTransportStatus status;
    return status;
}

void LanTransportStatus::setRows(std::vector<Row> rows) {
    rows_ = std::move(rows);
    objectDidChange();
}

std::optional<std::size_t> LanTransportStatus::rowIndex(std::string_view consoleId) const {
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        if (rows_[index].id == consoleId) {
            return index;
        }
    }
    return std::nullopt;
}

void LanTransportStatus::setRowState(std::string_view consoleId, State state) {
    if (const auto index = rowIndex(consoleId)) {
        rows_[*index].state = state;
        objectDidChange();
    }
}

void LanTransportStatus::setRowCandidateURL(std::string_view consoleId, std::string candidateURL) {
    if (const auto index = rowIndex(consoleId)) {
        rows_[*index].candidateURL = std::move(candidateURL);
        objectDidChange();
    }
}

}  // namespace quarn
