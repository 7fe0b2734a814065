#pragma once

#include <expected>

#include "gamestream_control_dispatch/control_dispatch_error.hpp"
#include "gamestream_control_dispatch/control_disposition.hpp"
#include "gamestream_control_dispatch/guarded_control_sink.hpp"
#include "gamestream_control_messages/control_message.hpp"

namespace lumaris::service {

// Turns a parsed request into work for the control actor: media-ready and key-frame requests
// latch a keyframe through the handler at once; input is converted for the backend and left
// in the sink; live quality requests are checked against what the launch negotiated.
std::expected<GameStreamControlDisposition, GameStreamControlDispatchError> dispatch_game_stream_control(
    const GameStreamControlMessage& message, const GameStreamQualityContext& quality_context, GuardedControlSink& sink);

}  // namespace lumaris::service
