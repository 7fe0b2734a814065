#pragma once

#include <chrono>

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

namespace lumaris::webrtc {

// A data channel counts a message as sent once it leaves the channel's source, before the SCTP
// encoder has taken it; closing the channel in between releases the encoder's input and loses the
// message, so a last message sent just before a close would never arrive. Call these once the
// channels have nothing buffered.

// Waits, until `deadline`, for every push into the encoders to finish.
void awaitSctpSendersIdle(GstBin* pipeline, std::chrono::steady_clock::time_point deadline);
// Closes `channel` once its push into the encoder, if one is under way, has finished; at once when
// it has no encoder input.
void closeOnceSctpSenderIdle(GstBin* pipeline, GstWebRTCDataChannel* channel);

// GStreamer's SCTP encoder waits inside its chain function until the association has room for the
// message it is writing. When the peer has gone that room never comes, and taking the pipeline down
// would wait for that chain until the association gives up, minutes later. Flushing the encoders'
// inputs ends those waits; call it just before the pipeline goes to NULL.
void releaseBlockedSctpSenders(GstBin* pipeline);

}  // namespace lumaris::webrtc
