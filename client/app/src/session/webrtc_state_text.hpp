#pragma once

#include <QString>

#include "data_channel.hpp"
#include "peer_connection.hpp"

namespace lumaris::app {

// The engine's name of a peer, ICE or data-channel state, for the session's log lines.
template <typename State>
QString webRtcStateText(State state) {
    return QString::fromUtf8(webrtc::stateName(state));
}

}  // namespace lumaris::app
