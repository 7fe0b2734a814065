#pragma once

#include <QString>

#include "core/webrtc_connection_quality_plan.hpp"

namespace lumaris::app {

// "quality-<microseconds since the epoch>-<counter>".
QString webRtcQualityRequestId(qint64 epochMicroseconds, qint64 counter);

// The viewer's `quality` message on the reliable input channel, keys in the order the host
// expects: type, request_id, width (null for native), height, bitrate (kbit/s), fps.
QString buildWebRtcQualityMessage(const QString& requestId, const WebRtcViewerQualityTarget& target);

}  // namespace lumaris::app
