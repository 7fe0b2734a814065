#pragma once

#include <functional>

namespace lumaris::app {

// Whether the host's WebRTC audio plays; a track that arrives later starts as this says.
class RemoteAudioRouteState {
public:
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

private:
    bool enabled_ = true;
};

// While session work is blocked nothing changes (false); otherwise the value is stored first, so
// that tracks arriving afterwards follow it, then applied to the current tracks (true).
bool applyRemoteAudioMutationIfAllowed(bool enabled, bool sessionWorkBlocked,
                                       const std::function<void(bool)>& applyToTracks,
                                       const std::function<void(bool)>& store);

}  // namespace lumaris::app
