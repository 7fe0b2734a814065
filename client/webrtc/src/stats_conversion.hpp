#pragma once

// Turns webrtcbin's statistics into the standard report shape and adds what webrtcbin does
// not measure: per received stream the frame counters of its decoder, the frame rate, the
// decoded size and the decoder's name; the codec's MIME type on the receive side; and the
// state and round-trip time of the selected candidate pair. Internal.

#include "stats_report.hpp"

#include <gst/gst.h>

#include <cstdint>
#include <span>
#include <string>

namespace lumaris::webrtc {

struct ReceiverStats {
    std::uint32_t ssrc;
    std::string kind;
    std::string mimeType;
    std::uint64_t framesReceived;
    std::uint64_t framesDecoded;
    double framesPerSecond;
    int frameWidth;
    int frameHeight;
    std::string decoderImplementation;
};

StatsReport convertStats(const GstStructure* reply, std::span<const ReceiverStats> receivers);

// "bytes-received" -> "bytesReceived".
std::string camelCase(std::string_view hyphenated);

}  // namespace lumaris::webrtc
