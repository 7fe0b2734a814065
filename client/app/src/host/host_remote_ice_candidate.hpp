#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <expected>
#include <functional>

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

// The viewer's candidates for one host connection: held (bounded) until the connection's answer
// is applied, then checked against that answer's media ids and handed to the connection in order.
class HostRemoteCandidates {
public:
    // Hands one checked candidate to the connection; the error text when it refuses.
    using Apply = std::function<std::expected<void, QString>(const NormalizedIceCandidate&)>;

    // Queues the candidate before the answer, applies it after; the error text of a candidate
    // that is rejected or refused, for the caller to log. The session goes on either way.
    std::expected<void, QString> receive(QJsonObject payload, const Apply& apply);
    // The answer `answerSdp` is now the remote description: the queued candidates are applied,
    // oldest first; the error texts of those rejected or refused.
    QStringList answerApplied(const QString& answerSdp, const Apply& apply);
    void reset();

    bool answered() const { return answered_; }
    const HostPendingIceCandidates& pending() const { return pending_; }

private:
    std::expected<void, QString> applyOne(const QJsonObject& payload, const Apply& apply) const;

    bool answered_ = false;
    IceMediaMids mediaMids_;
    HostPendingIceCandidates pending_;
};

}  // namespace lumaris::app
