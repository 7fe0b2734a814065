#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "gamestream/gamestream_secrets.hpp"
#include "gamestream/gamestream_udp_target.hpp"

namespace lumaris::app {

// A `GameStreamEndpoint` record that passed every rule: where the host's GameStream service is,
// the certificate it presents and the one-time launch grant of this viewer.
struct DirectGameStreamEndpoint {
    QString hostClientId;
    std::optional<QString> sessionId;
    std::optional<QString> requestId;
    // IPv4 addresses, each optionally with its own ":<port>"; 1 or 2, distinct, in the host's order.
    QStringList addresses;
    int port = 0;
    // 64 lower-case hexadecimal digits.
    QString certificateSha256;
    SecretText launchToken;
    qint64 expiresAtMs = 0;
    // 1 to 4 targets in the host's order; empty when the record offers none or malformed ones.
    std::vector<GameStreamUdpTarget> udpTargets;
};

// Nothing when any rule fails. `clock` judges whether the expiry is plausible.
std::optional<DirectGameStreamEndpoint> parseDirectGameStreamEndpoint(const Clock& clock, const QJsonObject& payload);

// The `udp_candidates` map: equal-length lists `video`, `audio` and `control` of 1 to 4
// "<ipv4>:<port>" entries, one target per index whose three hosts agree; indexes that break a
// rule are skipped; the survivors normalised. Anything else gives no targets.
std::vector<GameStreamUdpTarget> parseGameStreamUdpTargets(const QJsonValue& candidates);

}  // namespace lumaris::app
