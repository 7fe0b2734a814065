/*
 * Copies the state and lays the change's set fields over the copy.
 */
#include "gamestream/gs_session_state.hpp"

namespace lumaris::app {

GsSessionState GsSessionState::copyWith(const GsSessionStateChange& change) const {
    GsSessionState next = *this;
    if (change.status) next.status = *change.status;
    if (change.stats) next.stats = *change.stats;
    next.errorMessage = change.errorMessage;
    // An empty name means no change, so a name once set cannot be cleared this way.
    if (change.serverName) next.serverName = change.serverName;
    if (change.width) next.width = *change.width;
    if (change.height) next.height = *change.height;
    if (change.decodableVideoCodecs) next.decodableVideoCodecs = *change.decodableVideoCodecs;
    if (change.videoCodec) next.videoCodec = change.videoCodec;
    // Must follow the assignment above, or a change with both would keep the codec.
    if (change.clearVideoCodec) next.videoCodec.reset();
    if (change.encoderName) next.encoderName = *change.encoderName;
    if (change.cursorEmbeddedInVideo) next.cursorEmbeddedInVideo = *change.cursorEmbeddedInVideo;
    return next;
}

}  // namespace lumaris::app
