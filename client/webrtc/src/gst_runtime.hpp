#pragma once

namespace lumaris::webrtc {

// Initialises GStreamer once per process; every entry point of the component calls it.
void ensureGstreamer();

// The DTLS elements make one certificate per process the first time one is created, which
// takes a noticeable moment; doing it ahead keeps it off the first connection's path.
// Blocks the calling thread while the certificate is made.
void warmUpDtls();

}  // namespace lumaris::webrtc
