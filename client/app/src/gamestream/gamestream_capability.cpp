/*
 * Checks a host's authenticated endpoint and turns it into the capability a session uses for its
 * requests, then builds those requests' queries and URLs. Installation stamps the steady clock,
 * and requireFreshLaunchCapability later measures the capability's age from that stamp. The
 * endpoint's own expiry is judged once, against the wall clock, at installation. Failures come
 * back as error values, so no partly checked capability is ever returned.
 */
#include "gamestream/gamestream_capability.hpp"

#include <QRegularExpression>

#include <algorithm>

namespace lumaris::app {
namespace {

// Tolerance for viewer and host clocks that disagree; it applies on both sides of now, while the
// grant length below widens only the future side.
constexpr qint64 kClockSkewMs = 300000;
constexpr qint64 kLongestGrantMs = 120000;

// Anchoring makes the pattern cover the whole text. Without it, a 200-character id would pass on
// its first 128 characters.
bool matchesWhole(const QString& text, const QString& pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

const QString kClientIdPattern = QStringLiteral("[A-Za-z0-9._:-]{1,128}");

std::expected<void, GameStreamError> checkEndpoint(const Clock& clock,
                                                   const GameStreamAuthenticatedEndpoint& endpoint) {
    using Error = GameStreamError;
    // The trimmed form is checked, so surrounding spaces are tolerated here;
    // installGameStreamCapability must trim again, because the endpoint itself stays unchanged.
    if (!matchesWhole(endpoint.viewerClientId.trimmed(), kClientIdPattern)) {
        return std::unexpected(Error::argument(QStringLiteral("viewerClientId"),
                                               QStringLiteral("must be a bounded signaling client identifier"),
                                               endpoint.viewerClientId));
    }
    if (!matchesWhole(endpoint.hostClientId.trimmed(), kClientIdPattern)) {
        return std::unexpected(Error::argument(QStringLiteral("hostClientId"),
                                               QStringLiteral("must be a bounded signaling host identifier"),
                                               endpoint.hostClientId));
    }
    if (endpoint.signalingSessionId.trimmed().isEmpty()) {
        return std::unexpected(
            Error::argument(QStringLiteral("signalingSessionId"), QStringLiteral("must not be empty")));
    }
    // An unpadded base64url encoding of 32 bytes has 43 characters: 43 × 6 = 258 bits, just enough
    // for 256. The token is not trimmed, so a stray space fails, and the error leaves the value
    // out.
    if (!matchesWhole(endpoint.launchToken, QStringLiteral("[A-Za-z0-9_-]{43}"))) {
        return std::unexpected(
            Error::argument(QStringLiteral("launchToken"), QStringLiteral("must be a 256-bit base64url capability")));
    }
    if (!isPlausibleGameStreamCapabilityExpiry(clock, endpoint.expiresAtMs)) {
        return std::unexpected(Error::argument(
            QStringLiteral("expiresAtMs"), QStringLiteral("launch capability is stale or outside the clock-skew bound"),
            QString::number(endpoint.expiresAtMs)));
    }
    // Upper-case fingerprints are accepted because the text is lowered before matching; separators
    // such as colons are not.
    if (!matchesWhole(endpoint.certificateSha256.trimmed().toLower(), QStringLiteral("[0-9a-f]{64}"))) {
        return std::unexpected(Error::argument(QStringLiteral("certificateSha256"),
                                               QStringLiteral("must be a SHA-256 certificate fingerprint"),
                                               endpoint.certificateSha256));
    }
    if (endpoint.hostNvhttpsPort < 1 || endpoint.hostNvhttpsPort > 65535) {
        return std::unexpected(Error::argument(QStringLiteral("hostNvhttpsPort"),
                                               QStringLiteral("must be a valid TCP port"),
                                               QString::number(endpoint.hostNvhttpsPort)));
    }
    return {};
}

}  // namespace

bool isPlausibleGameStreamCapabilityExpiry(const Clock& clock, qint64 expiresAtMs) {
    const qint64 now = clock.now().toMSecsSinceEpoch();
    // With now at 1000000, expiries from 700001 to 1420000 pass. The sums involve only now, so an
    // extreme expiresAtMs cannot overflow them.
    return now - kClockSkewMs < expiresAtMs && expiresAtMs <= now + kClockSkewMs + kLongestGrantMs;
}

std::expected<GameStreamCapability, GameStreamError> installGameStreamCapability(
    const Clock& clock, const GameStreamAuthenticatedEndpoint& endpoint) {
    if (auto checked = checkEndpoint(clock, endpoint); !checked) return std::unexpected(checked.error());
    auto targets = normalizeGameStreamUdpTargets(endpoint.udpTargets);
    if (!targets) return std::unexpected(targets.error());
    // The strings are normalized exactly as checkEndpoint normalized them for its tests, so what
    // is stored is what was checked. The installation time comes from the steady clock, so later
    // wall-clock changes do not alter the capability's age.
    return GameStreamCapability{
        .uniqueId = endpoint.viewerClientId.trimmed(),
        .hostClientId = endpoint.hostClientId.trimmed(),
        .signalingSessionId = endpoint.signalingSessionId.trimmed(),
        .launchToken = SecretText(endpoint.launchToken),
        .installedAt = clock.steadyNow(),
        .certificatePin = endpoint.certificateSha256.trimmed().toLower(),
        .httpsPort = endpoint.hostNvhttpsPort,
        .relay = endpoint.controlViaSignaling,
        .udpTargets = std::move(*targets),
    };
}

std::expected<void, GameStreamError> requireLaunchIdentity(const GameStreamCapability& capability) {
    // The unique id alone proves nothing, since it holds a random id before an endpoint is
    // installed; the other three fields show that one was. Only presence is tested here, as
    // checkEndpoint has already tested the form.
    if (capability.uniqueId.isEmpty() || capability.hostClientId.isEmpty() || capability.launchToken.isEmpty() ||
        capability.certificatePin.isEmpty()) {
        return std::unexpected(
            GameStreamError::state(QStringLiteral("Authenticated GameStream signaling capability is not configured")));
    }
    return {};
}

std::expected<void, GameStreamError> requireFreshLaunchCapability(const Clock& clock,
                                                                  const GameStreamCapability& capability) {
    if (auto identity = requireLaunchIdentity(capability); !identity) return identity;
    // A capability without an installation time counts as expired. An age of exactly 120 s still
    // passes.
    if (!capability.installedAt || clock.steadyNow() - *capability.installedAt > kGameStreamCapabilityLifetime) {
        return std::unexpected(GameStreamError::state(QStringLiteral("GameStream launch capability expired")));
    }
    return {};
}

GameStreamControlQuery authenticatedControlQuery(const QString& uniqueId, const QString& hostId,
                                                 const QString& launchToken, const GameStreamControlQuery& parameters) {
    GameStreamControlQuery query{
        {QStringLiteral("uniqueid"), uniqueId},
        {QStringLiteral("hostid"), hostId},
        {QStringLiteral("launch_token"), launchToken},
    };
    for (const auto& [key, value] : parameters) {
        // The search covers the query built so far, so repeated parameters also collapse: a=1,
        // b=2, a=3 yields a=3, b=2, with the first position and the last value. Order matters to
        // callers that rely on the three identity keys coming first.
        const auto existing = std::ranges::find(query, key, &GameStreamControlQuery::value_type::first);
        if (existing != query.end()) {
            existing->second = value;
        } else {
            query.emplace_back(key, value);
        }
    }
    return query;
}

QUrl buildGameStreamNvhttpsUri(const QString& host, const QString& hostId, const QString& launchToken,
                               const GameStreamControlQuery& parameters, const QString& path, int port,
                               const QString& uniqueId) {
    QStringList pairs;
    for (const auto& [key, value] : authenticatedControlQuery(uniqueId, hostId, launchToken, parameters)) {
        // Key and value are encoded separately, before joining, so a value such as "a&b=c" becomes
        // "a%26b%3Dc" and cannot split into further parameters.
        pairs.append(QString::fromLatin1(QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value)));
    }
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(path);
    // The pairs are already encoded, so strict mode parses them without the corrections that
    // tolerant mode would make.
    url.setQuery(pairs.join(u'&'), QUrl::StrictMode);
    return url;
}

}  // namespace lumaris::app
