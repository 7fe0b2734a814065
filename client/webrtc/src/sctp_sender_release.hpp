#pragma once

#include <gst/gst.h>

namespace lumaris::webrtc {

// GStreamer's SCTP encoder waits inside its chain function until the association has room for the
// message it is writing. When the peer has gone that room never comes, and taking the pipeline down
// would wait for that chain until the association gives up, minutes later. Flushing the encoders'
// inputs ends those waits; call it just before the pipeline goes to NULL.
void releaseBlockedSctpSenders(GstBin* pipeline);

}  // namespace lumaris::webrtc
