#include "lan/lan_transport_status.hpp"

namespace quarn {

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
        case State::debugHTTP:
            return "HTTP (debug override)";
        case State::connectFailed:
            return "OFFLINE · connect failed (see log)";
        case State::manualWebRTC:
            return "WAN · WebRTC (pinned)";
        case State::adminDisabled:
            return "NOT MOUNTED · disabled by admin";
        case State::unsupported:
            return "NOT MOUNTED · no desktop sync on console";
        case State::userDisabled:
            return "NOT MOUNTED · off by user";
    }
    return {};
}

LanTransportStatus& LanTransportStatus::shared() {
    static LanTransportStatus status;
    return status;
}

}  // namespace quarn
