#pragma once

#include <QObject>

#include "peer_connection.hpp"

namespace lumaris::app {

// The host opens every data channel of its connections, so one the viewer opens carries nothing
// host mode reads: it is closed as it arrives, and what the viewer sends on it is dropped rather
// than held. The first of a connection is logged; later ones close quietly. UI thread.
void closeChannelsTheViewerOpens(webrtc::PeerConnection& peer, QObject* context);

}  // namespace lumaris::app
