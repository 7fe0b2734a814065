#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "gamestream/gamestream_secrets.hpp"

namespace lumaris::app {

// A host's fresh GameStream launch grant for a connection the manager runs already: a launch
// spends the grant it used.
struct GameStreamLaunchGrant {
    QString hostClientId;
    // The signaling session the host granted it in; the previous one has ended.
    QString sessionId;
    QString viewerClientId;
    SecretText launchToken;
    std::int64_t expiresAtMs = 0;
};

// How one direct connect runs, besides the device, PIN and codec.
struct DirectConnectOptions {
    // Set when the caller gives the attempt up.
    std::shared_ptr<AsyncEvent> attemptInvalidated;
    // False once the attempt is obsolete; absent counts as true.
    std::function<bool()> attemptIsCurrent;
    std::optional<int> gameStreamInitialBitrateKbps;
    std::optional<int> gameStreamInitialFps;
    std::optional<std::int64_t> gameStreamRecoveryEpoch;
    // The attempt only re-establishes a GameStream session of the manager's recovery epoch.
    bool gameStreamRecoveryOnly = false;
    std::optional<int> gameStreamTargetBitrateKbps;
    std::optional<int> gameStreamTargetFps;
    // Called with the host and session when the host accepted the connection.
    std::function<void(const QString& hostId, const QString& sessionId)> onAuthorizationAccepted;
    // Called with the host once the service named it.
    std::function<void(const QString& hostId)> onHostResolved;
    // Set when only a fresh launch grant is wanted: the attempt asks for GameStream, hands the
    // grant of the host's endpoint here and completes, without a route selection or a connect
    // of its own (the manager's connect is in flight already), and never ends on WebRTC.
    std::function<void(GameStreamLaunchGrant grant)> onLaunchGrant;
    // The WebRTC session exists already: no manager connect, no offer re-cached.
    bool reuseExistingWebRtcSession = false;
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

}  // namespace lumaris::app
