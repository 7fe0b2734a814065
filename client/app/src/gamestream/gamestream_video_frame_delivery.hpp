#pragma once

#include <optional>

#include "gamestream/gamestream_video_handoff_gate.hpp"
#include "gamestream/gamestream_video_statistics.hpp"
#include "gamestream/gs_video_codec.hpp"
#include "gamestream/gs_video_frame.hpp"

namespace lumaris::app {

// Hands one assembled frame to the configured decoder: counted, and the first of a session
// logged (`fromWorker` when it came through the receive worker). Without a codec or a handler
// it is dropped with a warning; false then.
bool deliverGameStreamVideoFrame(const std::optional<GsVideoCodec>& codec, const GsVideoFrameHandler& handler,
                                 GameStreamVideoStatistics& statistics, GameStreamVideoHandoffFrame frame,
                                 bool fromWorker);

}  // namespace lumaris::app
