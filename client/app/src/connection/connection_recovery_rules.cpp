/*
 * Works out the credential, reauthorization need, wire reason and quality figures for recovery and
 * fallback. The functions depend only on their arguments and need no order of calls.
 */
#include "connection/connection_recovery_rules.hpp"

#include <QRegularExpression>

#include <algorithm>

namespace lumaris::app {
namespace {

constexpr qsizetype kMaxWireReason = 240;

}  // namespace

std::optional<HostDevicePinCredential> webRtcFallbackCredentialFor(const DeviceInfo& target) {
    // An explicit credential wins, even when the device id is empty.
    if (target.reauthorizationCredential) return target.reauthorizationCredential;
    if (target.deviceId.isEmpty()) return std::nullopt;
    // The PIN the session's own connect was given; none for a device that needed none.
    const bool hasPin = target.reconnectPin && !target.reconnectPin->isEmpty();
    return HostDevicePinCredential{target.deviceId, hasPin ? target.reconnectPin : std::nullopt};
}

bool gameStreamFallbackNeedsPeerReauthorization(const std::optional<QString>& requestClientId,
                                                const std::optional<QString>& currentClientId) {
    // Missing or empty ids never count as unchanged, even when both sides lack one.
    const bool unchanged = requestClientId && currentClientId && !requestClientId->isEmpty() &&
                           !currentClientId->isEmpty() && *requestClientId == *currentClientId;
    return !unchanged;
}

QString gameStreamFallbackReasonForWire(const std::optional<QString>& reason) {
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    // White space is folded first, so a reason made only of line breaks becomes empty and gets the
    // default text.
    QString line = reason.value_or(QString()).replace(whiteSpace, QStringLiteral(" ")).trimmed();
    if (line.isEmpty()) return QStringLiteral("GameStream unavailable");
    // A 300-character reason keeps its first 239 characters plus the ellipsis, 240 in all.
    if (line.size() > kMaxWireReason) line = line.left(kMaxWireReason - 1) + QStringLiteral("…");
    return line;
}

GameStreamRecoveryQuality gameStreamRecoveryQuality(int currentBitrateKbps, int currentFps, int targetBitrateKbps,
                                                    int targetFps) {
    GameStreamRecoveryQuality quality;
    quality.targetBitrateKbps = std::clamp(targetBitrateKbps, 1, 100000);
    quality.targetFps = std::clamp(targetFps, 1, 120);
    // Needs the clamped target, which is at least 1 and so a valid upper bound. With a target of
    // 5000, a current 8000 starts at 5000 and a current 0 at 1.
    quality.initialBitrateKbps = std::clamp(currentBitrateKbps, 1, quality.targetBitrateKbps);
    quality.initialFps = std::clamp(currentFps, 1, quality.targetFps);
    return quality;
}

}  // namespace lumaris::app
