#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <expected>

#include "core/normalized_ice_candidate.hpp"

namespace lumaris::app {

enum class HostIceCandidateError { missingCandidate, unsafeMetadata };

QString hostIceCandidateErrorMessage(HostIceCandidateError error);

// A viewer's trickled candidate ({"candidate", "sdp_mid", "sdp_m_line_index"}), checked against
// the media ids of the answer of the connection it is for. Every connection of the host, main or
// companion, takes only candidates that pass here.
std::expected<NormalizedIceCandidate, HostIceCandidateError> parseHostRemoteIceCandidate(const QJsonObject& payload,
                                                                                         const IceMediaMids& mediaMids);

// Candidate payloads that came before the connection's answer. Bounded, so that a viewer that
// floods candidates cannot grow the host's memory: when full, the oldest gives way to the newest.
class HostPendingIceCandidates {
public:
    static constexpr qsizetype kLimit = 256;

    void add(QJsonObject payload) {
        if (payloads_.size() >= kLimit) payloads_.removeFirst();
        payloads_.append(std::move(payload));
    }
    // Everything held, oldest first; the queue is empty afterwards.
    QList<QJsonObject> take() { return std::exchange(payloads_, {}); }
    void clear() { payloads_.clear(); }
    const QList<QJsonObject>& payloads() const { return payloads_; }

private:
    QList<QJsonObject> payloads_;
};

}  // namespace lumaris::app
