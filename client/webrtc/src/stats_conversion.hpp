#pragma once

// Turns webrtcbin's statistics into the standard report shape and adds what webrtcbin does
// not measure: per received stream the frame counters of its decoder, the frame rate, the
// decoded size and the decoder's name; the codec's MIME type on the receive side; and the
// state and round-trip time of the selected candidate pair. Internal.

#include "stats_report.hpp"

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <optional>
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

// The addresses of a selected candidate pair, as its candidates' statistics give them.
struct SelectedPair {
    std::string localAddress;
    int localPort = 0;
    std::string remoteAddress;
    int remotePort = 0;
};

// The round trip of a selected pair in seconds, measured some other way than by RTCP.
using PairTimer = std::function<std::optional<double>(const SelectedPair& pair)>;

// A selected pair's round trip comes from the RTCP reports about the streams this end
// sends; without one, `timePair` is asked.
StatsReport convertStats(const GstStructure* reply, std::span<const ReceiverStats> receivers,
                         const PairTimer& timePair = {});

// "bytes-received" -> "bytesReceived".
std::string camelCase(std::string_view hyphenated);

}  // namespace lumaris::webrtc
