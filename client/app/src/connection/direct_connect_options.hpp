#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/async_event.hpp"

namespace lumaris::app {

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
    // The WebRTC session exists already: no manager connect, no offer re-cached.
    bool reuseExistingWebRtcSession = false;
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

}  // namespace lumaris::app
