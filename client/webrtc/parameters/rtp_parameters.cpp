/*
 * Turns a sender's optional encoding settings into the concrete values to run with: defaults
 * first, then each setting that is present and in range. The first bad one returns an error and no
 * targets.
 */
#include "rtp_parameters.hpp"

#include <cmath>

namespace lumaris::webrtc {
namespace {

constexpr std::int64_t kMinBitrate = 1'000;
constexpr std::int64_t kMaxBitrate = 1'000'000'000;
constexpr double kMaxFramerate = 240.0;

Error invalid(const char* detail) {
    return Error{ErrorCode::InvalidParameters, detail};
}

}  // namespace

std::expected<EncodingTargets, Error> encodingTargets(const RtpParameters& parameters, int defaultBitrateKbps) {
    if (parameters.encodings.size() != 1) return std::unexpected(invalid("a sender has exactly one encoding"));
    const RtpEncodingParameters& encoding = parameters.encodings.front();

    // The default bitrate is taken as given; only values from the encoding are range-checked.
    EncodingTargets targets{defaultBitrateKbps, std::nullopt, 1.0};
    if (encoding.maxBitrate) {
        if (*encoding.maxBitrate < kMinBitrate || *encoding.maxBitrate > kMaxBitrate) {
            return std::unexpected(invalid("maxBitrate must be between 1000 and 1000000000"));
        }
        // Drops the fraction, so 1999 bit/s becomes 1 kbit/s. The lower limit keeps the result
        // from reaching 0.
        targets.bitrateKbps = static_cast<int>(*encoding.maxBitrate / 1000);
    }
    if (encoding.maxFramerate) {
        // NaN compares false with both limits, so only the isfinite test stops it.
        if (!std::isfinite(*encoding.maxFramerate) || *encoding.maxFramerate < 1.0 ||
            *encoding.maxFramerate > kMaxFramerate) {
            return std::unexpected(invalid("maxFramerate must be between 1 and 240"));
        }
        // Rounds to the nearest whole rate: 29.97 becomes 30.
        targets.maxFramerate = static_cast<int>(std::lround(*encoding.maxFramerate));
    }
    if (encoding.scaleResolutionDownBy) {
        if (!std::isfinite(*encoding.scaleResolutionDownBy) || *encoding.scaleResolutionDownBy < 1.0) {
            return std::unexpected(invalid("scaleResolutionDownBy must be at least 1.0"));
        }
        targets.scaleDownBy = *encoding.scaleResolutionDownBy;
    }
    return targets;
}

}  // namespace lumaris::webrtc
