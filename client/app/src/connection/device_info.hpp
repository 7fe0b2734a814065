#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "gamestream/gamestream_secrets.hpp"
#include "gamestream/gamestream_udp_target.hpp"

namespace lumaris::app {

// The device and PIN a host was authorised with, so that the same host can be authorised again.
struct HostDevicePinCredential {
    QString deviceId;
    std::optional<QString> pin;

    bool operator==(const HostDevicePinCredential&) const = default;
};

// The connect target that direct connect hands to the connection manager: the device, the codec
// and the host's signaling client id, and on the GameStream path the route and launch grant.
struct DeviceInfo {
    QString deviceId;
    QString codec;
    QString hostClientId;

    // The selected host address and NVHTTP port.
    std::optional<QString> localIp;
    std::optional<int> localPort;
    // This viewer's signaling client id when the request was sent.
    std::optional<QString> viewerClientId;
    std::optional<QString> gameStreamHostId;
    std::optional<QString> gameStreamSignalingSessionId;
    std::optional<SecretText> gameStreamLaunchToken;
    std::optional<qint64> gameStreamLaunchExpiresAtMs;
    std::optional<QString> gameStreamCertificateSha256;
    std::vector<GameStreamUdpTarget> gameStreamUdpTargets;
    // Setup requests travel through signaling instead of pinned HTTPS.
    bool gameStreamControlViaSignaling = false;
    std::optional<QString> reconnectPin;
    std::optional<HostDevicePinCredential> reauthorizationCredential;
    // The target only re-establishes a GameStream session of the manager's recovery epoch.
    bool gameStreamRecoveryOnly = false;
    std::optional<std::int64_t> gameStreamRecoveryEpoch;
    std::optional<int> gameStreamInitialBitrateKbps;
    std::optional<int> gameStreamTargetBitrateKbps;
    std::optional<int> gameStreamInitialFps;
    std::optional<int> gameStreamTargetFps;
};

}  // namespace lumaris::app
