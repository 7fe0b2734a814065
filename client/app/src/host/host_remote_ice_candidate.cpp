/*
 * Reads a viewer's candidate payload field by field and hands what passes to the connection
 * through the caller's `Apply`. Until the answer is applied, payloads are queued unchecked,
 * because the media ids to check them against come from that answer. `answerApplied` stores the
 * ids and drains the queue through `applyOne`, the same path that later candidates take directly.
 * `reset` goes back to queueing for another connection.
 */
#include "host/host_remote_ice_candidate.hpp"

#include <QJsonValue>

#include <cmath>
#include <limits>
#include <optional>

namespace lumaris::app {

QString hostIceCandidateErrorMessage(HostIceCandidateError error) {
    switch (error) {
        case HostIceCandidateError::missingCandidate:
            return QStringLiteral("Missing ICE candidate");
        case HostIceCandidateError::unsafeMetadata:
            break;
    }
    return QStringLiteral("Unsafe ICE candidate metadata");
}

std::expected<NormalizedIceCandidate, HostIceCandidateError> parseHostRemoteIceCandidate(
    const QJsonObject& payload, const IceMediaMids& mediaMids) {
    // An absent key reads as undefined, so it fails `isString` just as a number or null does.
    const QJsonValue candidate = payload.value(u"candidate");
    if (!candidate.isString() || candidate.toString().isEmpty()) {
        return std::unexpected(HostIceCandidateError::missingCandidate);
    }

    std::optional<QString> mid;
    const QJsonValue midValue = payload.value(u"sdp_mid");
    if (midValue.isString()) {
        mid = midValue.toString();
    } else if (!midValue.isUndefined() && !midValue.isNull()) {
        // Absent and null both leave `mid` unset; any other type, such as a number, rejects the
        // whole candidate.
        return std::unexpected(HostIceCandidateError::unsafeMetadata);
    }

    std::optional<int> index;
    const QJsonValue indexValue = payload.value(u"sdp_m_line_index");
    if (indexValue.isDouble()) {
        // The range is checked before the cast, since converting a double that does not fit an int
        // is undefined. 1.0 becomes 1, 1.5 is rejected because it truncates to 1, and -1 passes on
        // to the normaliser.
        const double number = indexValue.toDouble();
        // A negative index stands for none, as the normaliser reads it; fractions are malformed.
        if (std::trunc(number) != number || number < std::numeric_limits<int>::min() ||
            number > std::numeric_limits<int>::max()) {
            return std::unexpected(HostIceCandidateError::unsafeMetadata);
        }
        index = static_cast<int>(number);
    } else if (!indexValue.isUndefined() && !indexValue.isNull()) {
        return std::unexpected(HostIceCandidateError::unsafeMetadata);
    }

    std::optional<NormalizedIceCandidate> normalized =
        normalizeRemoteIceCandidate(candidate.toString(), mediaMids, index, mid);
    if (!normalized) return std::unexpected(HostIceCandidateError::unsafeMetadata);
    return std::move(*normalized);
}

// Success before the answer means only that the payload was queued; if it turns out bad, its error
// comes from `answerApplied`.
std::expected<void, QString> HostRemoteCandidates::receive(QJsonObject payload, const Apply& apply) {
    if (!answered_) {
        pending_.add(std::move(payload));
        return {};
    }
    return applyOne(payload, apply);
}

QStringList HostRemoteCandidates::answerApplied(const QString& answerSdp, const Apply& apply) {
    // The flag and the media ids are set before the queue is drained: `applyOne` reads the ids,
    // and a `receive` called from within `apply` then applies its candidate instead of queueing
    // it.
    answered_ = true;
    mediaMids_ = parseIceMediaMids(answerSdp);
    QStringList failures;
    for (const QJsonObject& payload : pending_.take()) {
        // A failure is collected and the loop goes on, so one bad candidate does not hold back
        // those behind it.
        if (auto applied = applyOne(payload, apply); !applied) failures << applied.error();
    }
    return failures;
}

void HostRemoteCandidates::reset() {
    answered_ = false;
    mediaMids_.clear();
    pending_.clear();
}

std::expected<void, QString> HostRemoteCandidates::applyOne(const QJsonObject& payload, const Apply& apply) const {
    auto candidate = parseHostRemoteIceCandidate(payload, mediaMids_);
    if (!candidate) return std::unexpected(hostIceCandidateErrorMessage(candidate.error()));
    return apply(*candidate);
}

}  // namespace lumaris::app
