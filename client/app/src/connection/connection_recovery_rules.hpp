#pragma once

#include <QString>

#include <optional>

#include "connection/device_info.hpp"

namespace lumaris::app {

// The credential that re-authorises the target's host: the target's own, else its device with its
// non-empty reconnect PIN, or with none; nothing for a target that names no device.
std::optional<HostDevicePinCredential> webRtcFallbackCredentialFor(const DeviceInfo& target);

// The host must authorise this viewer again unless its signaling client id is unchanged since it
// sent the request.
bool gameStreamFallbackNeedsPeerReauthorization(const std::optional<QString>& requestClientId,
                                                const std::optional<QString>& currentClientId);

// A fallback reason as one line of at most 240 characters; "GameStream unavailable" when blank.
QString gameStreamFallbackReasonForWire(const std::optional<QString>& reason);

struct GameStreamRecoveryQuality {
    int initialBitrateKbps = 0;
    int targetBitrateKbps = 0;
    int initialFps = 0;
    int targetFps = 0;

    bool operator==(const GameStreamRecoveryQuality&) const = default;
};

// Targets within 1..100000 kbit/s and 1..120 fps; the session's current figures as the start,
// never above the target.
GameStreamRecoveryQuality gameStreamRecoveryQuality(int currentBitrateKbps, int currentFps, int targetBitrateKbps,
                                                    int targetFps);

}  // namespace lumaris::app
