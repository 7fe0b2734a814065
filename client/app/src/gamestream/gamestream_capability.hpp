#pragma once

#include <QString>
#include <QUrl>

#include <chrono>
#include <expected>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "gamestream/gamestream_error.hpp"
#include "gamestream/gamestream_secrets.hpp"
#include "gamestream/gamestream_udp_target.hpp"
#include "signaling/gamestream_control_messages.hpp"

namespace lumaris::app {

inline constexpr int kDefaultGameStreamHttpsPort = 47989;
// How long an installed capability serves setup requests.
inline constexpr std::chrono::seconds kGameStreamCapabilityLifetime{120};

// The GameStream fields of a host's endpoint record and its launch grant, as the connection
// manager hands them to a session.
struct GameStreamAuthenticatedEndpoint {
    QString certificateSha256;
    bool controlViaSignaling = false;
    qint64 expiresAtMs = 0;
    QString hostClientId;
    int hostNvhttpsPort = kDefaultGameStreamHttpsPort;
    QString launchToken;
    QString signalingSessionId;
    std::vector<GameStreamUdpTarget> udpTargets;
    QString viewerClientId;
};

// What a session may use to talk to its host: identities, the one-time launch token, the
// certificate pin and the time it was installed.
struct GameStreamCapability {
    // The viewer's signaling client id (before an endpoint is installed, a random id).
    QString uniqueId;
    QString hostClientId;
    QString signalingSessionId;
    SecretText launchToken;
    std::optional<std::chrono::steady_clock::time_point> installedAt;
    // 64 lower-case hexadecimal digits.
    QString certificatePin;
    int httpsPort = kDefaultGameStreamHttpsPort;
    // Requests go through signaling instead of pinned HTTPS.
    bool relay = false;
    std::vector<GameStreamUdpTarget> udpTargets;
};

// Whether an expiry (ms since the epoch) lies within 300 s of clock skew of the wall clock, or up
// to 120 s more ahead: now − 300000 < expiresAtMs ≤ now + 420000.
bool isPlausibleGameStreamCapabilityExpiry(const Clock& clock, qint64 expiresAtMs);

// The endpoint's checks in order (identities, token, expiry, pin, port, UDP targets), then the
// capability it grants, installed now. No error carries the launch token.
std::expected<GameStreamCapability, GameStreamError> installGameStreamCapability(
    const Clock& clock, const GameStreamAuthenticatedEndpoint& endpoint);

// The identity that every request needs, and the 120 s freshness that most need.
std::expected<void, GameStreamError> requireLaunchIdentity(const GameStreamCapability& capability);
std::expected<void, GameStreamError> requireFreshLaunchCapability(const Clock& clock,
                                                                  const GameStreamCapability& capability);

// "uniqueid", "hostid" and "launch_token", then the parameters; a parameter with one of those
// keys replaces its value in place.
GameStreamControlQuery authenticatedControlQuery(const QString& uniqueId, const QString& hostId,
                                                 const QString& launchToken, const GameStreamControlQuery& parameters);

// https://host:port/path?<authenticated query>, percent-encoded.
QUrl buildGameStreamNvhttpsUri(const QString& host, const QString& hostId, const QString& launchToken,
                               const GameStreamControlQuery& parameters, const QString& path, int port,
                               const QString& uniqueId);

}  // namespace lumaris::app
