/*
 * Pins down two things a caller of LanTransportStatus relies on: the exact text for the states
 * listed here, in both directions, and how edits to its rows reach observers. The second test
 * keeps one running count of notifications, so its steps depend on each other and must stay in
 * this order.
 */
#include "lan/lan_transport_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

using State = LanTransportStatus::State;
using Row = LanTransportStatus::Row;

TEST(LanTransportStatusTest, EveryStateHasItsTextAndEveryTextItsState) {
    const std::vector<std::pair<State, std::string>> cases{
        {State::probing, "probing…"},
        {State::lanHTTP, "LAN · HTTP"},
        {State::wanWebRTC, "WAN · WebRTC"},
        {State::noLanInfo, "WAN · WebRTC (no LAN info)"},
        {State::connectFailed, "OFFLINE · connect failed (see log)"},
        {State::adminDisabled, "NOT MOUNTED · disabled by admin"},
        {State::unsupported, "NOT MOUNTED · no desktop sync on console"},
        {State::userDisabled, "NOT MOUNTED · off by user"},
    };
    for (const auto& [state, text] : cases) {
        EXPECT_EQ(LanTransportStatus::displayText(state), text);
        EXPECT_EQ(LanTransportStatus::stateFromText(text), state) << text;
    }
    // Lookup is by exact text. A prefix, an ASCII dot for the middle dot or three dots for the
    // ellipsis character gives nullopt, and so does the empty string.
    for (const std::string text : {"", "LAN", "LAN . HTTP", "probing...", "HTTP (debug override)"}) {
        EXPECT_EQ(LanTransportStatus::stateFromText(text), std::nullopt) << text;
    }
}

TEST(LanTransportStatusTest, ChangesReachTheFirstRowOfAConsoleOnlyAndNotifyEvenWhenUnchanged) {
    LanTransportStatus status;
    int changes = 0;
    const auto watch = status.observe([&] { ++changes; });

    status.setRowState("a", State::lanHTTP);  // no rows yet: nothing, no row made
    EXPECT_TRUE(status.rows().empty());
    EXPECT_EQ(changes, 0);

    // Id "a" stands at index 0 and again at index 2, so the checks below can tell an update of the
    // first match from an update of both.
    status.setRows({Row{"a", "A", "—", State::wanWebRTC}, Row{"b", "B", "—", State::probing},
                    Row{"a", "A again", "—", State::wanWebRTC}});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(status.rowIndex("b"), 1u);
    EXPECT_EQ(status.rowIndex("a"), 0u);
    EXPECT_EQ(status.rowIndex("c"), std::nullopt);

    status.setRowState("a", State::lanHTTP);
    status.setRowCandidateURL("a", "https://10.0.0.2");
    // The state and the URL were set by separate calls, and the row holds both, so neither call
    // resets the other's field.
    EXPECT_EQ(status.rows()[0], (Row{"a", "A", "https://10.0.0.2", State::lanHTTP}));
    EXPECT_EQ(status.rows()[2], (Row{"a", "A again", "—", State::wanWebRTC}));
    EXPECT_EQ(changes, 3);

    status.setRowState("a", State::lanHTTP);  // the same value: written and notified all the same
    EXPECT_EQ(changes, 4);
    // An id without a row changes nothing: the count stays at 4 and no fourth row appears.
    status.setRowCandidateURL("c", "https://10.0.0.3");
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(status.rows().size(), 3u);
}

}  // namespace
}  // namespace quarn
