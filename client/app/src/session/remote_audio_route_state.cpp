/*
 * Gates a change of remote audio on session work being free, then runs the caller's callbacks; if
 * storing throws, the current tracks stay untouched.
 */
#include "session/remote_audio_route_state.hpp"

namespace lumaris::app {

bool applyRemoteAudioMutationIfAllowed(bool enabled, bool sessionWorkBlocked,
                                       const std::function<void(bool)>& applyToTracks,
                                       const std::function<void(bool)>& store) {
    if (sessionWorkBlocked) return false;
    store(enabled);
    applyToTracks(enabled);
    return true;
}

}  // namespace lumaris::app
