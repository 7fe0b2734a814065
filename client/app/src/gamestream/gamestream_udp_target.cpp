/*
 * Reduces a list of candidate stream endpoints to a short validated set, and converts one such
 * entry to Qt network types. Normalisation builds two text keys per candidate, one for the control
 * endpoint and one for the whole entry, and compares them to tell an exact repeat from a
 * contradiction. The first invalid or contradictory candidate examined ends the call with an
 * error, so the caller gets no partial list.
 */
#include "gamestream/gamestream_udp_target.hpp"

#include <QStringList>

#include <map>

#include "gamestream/nvhttp_text.hpp"

namespace lumaris::app {
namespace {

constexpr std::size_t kMaxTargets = 4;

bool isIpv4Address(const QString& text) {
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4) return false;
    for (const QString& part : parts) {
        const auto value =
            part.size() <= 3 && !part.startsWith(u'+') && !part.startsWith(u'-') ? parseDecimal(part) : std::nullopt;
        if (!value || *value > 255) return false;
    }
    return true;
}

bool isPort(int port) {
    return port >= 1 && port <= 65535;
}

QString mediaKey(const GameStreamUdpTarget& target) {
    return QStringLiteral("%1:%2/%3/%4")
        .arg(target.host)
        .arg(target.videoPort)
        .arg(target.audioPort)
        .arg(target.controlPort);
}

}  // namespace

GameStreamCommittedTarget GameStreamCommittedTarget::from(const GameStreamUdpTarget& target) {
    // The casts keep 16 bits, so the ports must already be checked: 65535 survives, while 65536
    // would become 0.
    return {QHostAddress(target.host), static_cast<quint16>(target.videoPort), static_cast<quint16>(target.audioPort),
            static_cast<quint16>(target.controlPort)};
}

std::expected<std::vector<GameStreamUdpTarget>, GameStreamError> normalizeGameStreamUdpTargets(
    const std::vector<GameStreamUdpTarget>& candidates) {
    std::vector<GameStreamUdpTarget> accepted;
    std::map<QString, QString> mediaByControl;
    for (const GameStreamUdpTarget& candidate : candidates) {
        // Repeats do not use up a place, and candidates after the fourth accepted one are not even
        // validated.
        if (accepted.size() == kMaxTargets) break;
        const QString media = mediaKey(candidate);
        if (!isIpv4Address(candidate.host) || !isPort(candidate.videoPort) || !isPort(candidate.audioPort) ||
            !isPort(candidate.controlPort)) {
            return std::unexpected(GameStreamError::argument(
                QStringLiteral("candidates"), QStringLiteral("must contain valid IPv4 video/audio/control endpoints"),
                media));
        }
        const QString control = QStringLiteral("%1:%2").arg(candidate.host).arg(candidate.controlPort);
        const auto known = mediaByControl.find(control);
        if (known != mediaByControl.end()) {
            // For one host and control port, video port 5000 twice is a repeat and is skipped;
            // 5000 and then 5002 is a conflict.
            if (known->second == media) continue;
            return std::unexpected(GameStreamError::argument(
                QStringLiteral("candidates"),
                QStringLiteral("maps one control endpoint to conflicting media endpoints"), media));
        }
        mediaByControl.emplace(control, media);
        accepted.push_back(candidate);
    }
    return accepted;
}

}  // namespace lumaris::app
