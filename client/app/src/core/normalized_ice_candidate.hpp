#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace lumaris::app {

// One entry per media section ("m=" line) of a session description, in order: the section's
// media id, or none when it has no usable "a=mid:" line.
using IceMediaMids = QList<std::optional<QString>>;

// A trickled candidate, checked and placed against the description it belongs to.
struct NormalizedIceCandidate {
    QString candidate;  // trimmed, 1 to kMaximumCandidateLength characters
    QString sdpMid;     // non-empty, trimmed
    std::optional<int> sdpMLineIndex;

    static constexpr qsizetype kMaximumCandidateLength = 4096;

    bool operator==(const NormalizedIceCandidate&) const = default;
};

IceMediaMids parseIceMediaMids(const QString& sdp);

// None for an empty or oversized candidate line and for one whose media section cannot be
// named; the caller drops it. A media id and an index given together are not cross-checked;
// the candidate line's own syntax is left to the WebRTC engine.
std::optional<NormalizedIceCandidate> normalizeRemoteIceCandidate(const QString& candidate,
                                                                  const IceMediaMids& mediaMids,
                                                                  std::optional<int> sdpMLineIndex,
                                                                  const std::optional<QString>& sdpMid);

}  // namespace lumaris::app
