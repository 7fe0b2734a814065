#pragma once

#include "webrtc_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace lumaris::webrtc {

enum class DegradationPreference { Balanced, MaintainFramerate, MaintainResolution, Disabled };

struct RtpEncodingParameters {
    std::optional<std::int64_t> maxBitrate;       // bits per second
    std::optional<double> maxFramerate;           // frames per second
    std::optional<double> scaleResolutionDownBy;  // 1.0 keeps the source size

    bool operator==(const RtpEncodingParameters&) const = default;
};

// A sender's parameters: one encoding per sender (no simulcast here).
struct RtpParameters {
    std::vector<RtpEncodingParameters> encodings;
    DegradationPreference degradationPreference = DegradationPreference::Balanced;

    bool operator==(const RtpParameters&) const = default;
};

// The values a send chain runs with, from checked parameters.
struct EncodingTargets {
    int bitrateKbps;
    std::optional<int> maxFramerate;
    double scaleDownBy;
};

// Checks parameters against the sender's single encoding: a bitrate from 1 kbit/s to
// 1 Gbit/s, a frame rate from 1 to 240 and a scale of at least 1.0.
std::expected<EncodingTargets, Error> encodingTargets(const RtpParameters& parameters, int defaultBitrateKbps);

}  // namespace lumaris::webrtc
