/*
 * Fits requested rates into one tier's limits, so zero and negative requests become the minimum; a
 * bitrate of 500 becomes 1000.
 */
#include "core/remote_quality_rates.hpp"

#include <algorithm>

namespace lumaris::app {

RemoteQualityRates normalizeRemoteQualityRates(std::int64_t bitrate, std::int64_t fps, bool extended) {
    const RemoteQualityRateLimits& limits = extended ? kExtendedQualityRateLimits : kStandardQualityRateLimits;
    return {.bitrate = std::clamp(bitrate, limits.minimumBitrate, limits.maximumBitrate),
            .fps = std::clamp<std::int64_t>(fps, 1, limits.maximumFps)};
}

}  // namespace lumaris::app
