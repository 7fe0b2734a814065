/*
 * Decides from counts and flags alone whether sending should pause after a given packet, so that
 * long frames leave in groups of 32 or 64.
 */
#include "gamestream/video_pacing.hpp"

namespace lumaris::service {

namespace {

constexpr std::size_t kSmallRawFrame = 256;  // packets

VideoPause every(std::size_t period, std::size_t packets_sent, VideoPause pause) {
    return packets_sent % period == 0 ? pause : VideoPause::None;
}

}  // namespace

VideoPause video_pause_after(VideoLayout layout, bool keyframe, bool pace_keyframes, std::size_t packet_count,
                             std::size_t packets_sent) {
    if (packets_sent == 0 || packets_sent >= packet_count) return VideoPause::None;
    if (keyframe && pace_keyframes) return every(64, packets_sent, VideoPause::Sleep);
    if (layout != VideoLayout::Raw) return keyframe ? every(64, packets_sent, VideoPause::Yield) : VideoPause::None;
    if (packet_count <= kSmallRawFrame) {
        return keyframe ? every(64, packets_sent, VideoPause::Yield) : VideoPause::None;
    }
    // Above 256 raw packets other frames pause too: with pace_keyframes off, 300 packets sleep
    // nine times (32 to 288); with it on, four times (64 to 256).
    return pace_keyframes ? every(64, packets_sent, VideoPause::Sleep) : every(32, packets_sent, VideoPause::Sleep);
}

}  // namespace lumaris::service
