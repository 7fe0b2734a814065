#pragma once

#include <QObject>
#include <QString>

#include <functional>

#include "peer_connection.hpp"

namespace lumaris::app {

// How many channels a viewer may open on one connection before the host ends it. A viewer of this
// program opens none; a few are only closed, but webrtcbin keeps each closed one's elements and a
// thread until its connection ends, so a viewer that goes on opening them loses the connection.
inline constexpr int kViewerOpenedChannelLimit = 8;

// The host opens every data channel of its connections, so one the viewer opens carries nothing
// host mode reads: it is closed as it arrives, and what the viewer sends on it is dropped rather
// than held. The first of a connection is logged; at the limit one more line names the connection
// (`label`) and `endConnection` runs once, queued on `context`, never inside the engine's signal.
// UI thread.
void closeChannelsTheViewerOpens(webrtc::PeerConnection& peer, QObject* context, QString label,
                                 std::function<void()> endConnection);

}  // namespace lumaris::app
