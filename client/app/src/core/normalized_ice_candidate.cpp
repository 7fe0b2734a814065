/*
 * Ties a remote ICE candidate to a media section of a session description. parseIceMediaMids
 * reduces the description to a list of media ids by section, and normalizeRemoteIceCandidate uses
 * that list to fill in the id or the index the sender left out. The result must have an id, but
 * may lack an index.
 */
#include "core/normalized_ice_candidate.hpp"

#include <QRegularExpression>

namespace lumaris::app {

IceMediaMids parseIceMediaMids(const QString& sdp) {
    static const QRegularExpression lineBreak(QStringLiteral("\r?\n"));
    IceMediaMids mids;
    for (const QString& rawLine : sdp.split(lineBreak)) {
        const QString line = rawLine.trimmed();
        if (line.startsWith(u"m=")) {
            // A section takes its place before its id is known, so one without an id does not
            // shift later indexes: sections "0", none, "2" keep indexes 0, 1, 2.
            mids.append(std::nullopt);
        } else if (!mids.isEmpty() && line.startsWith(u"a=mid:")) {
            const QString mid = line.sliced(6).trimmed();
            if (!mid.isEmpty()) mids.last() = mid;
        }
    }
    return mids;
}

std::optional<NormalizedIceCandidate> normalizeRemoteIceCandidate(const QString& candidate,
                                                                  const IceMediaMids& mediaMids,
                                                                  std::optional<int> sdpMLineIndex,
                                                                  const std::optional<QString>& sdpMid) {
    const QString line = candidate.trimmed();
    if (line.isEmpty() || line.size() > NormalizedIceCandidate::kMaximumCandidateLength) return std::nullopt;

    std::optional<int> index = sdpMLineIndex && *sdpMLineIndex >= 0 ? sdpMLineIndex : std::nullopt;
    std::optional<QString> mid = sdpMid ? std::optional(sdpMid->trimmed()) : std::nullopt;
    if (mid && mid->isEmpty()) mid.reset();

    if (!mid && index && *index < mediaMids.size()) {
        if (const std::optional<QString>& listed = mediaMids[*index]) mid = listed->trimmed();
    }
    if (!mid || mid->isEmpty()) return std::nullopt;

    if (!index) {
        // With ids "a" and "v", a candidate naming only "v" gets index 1. An unknown id is kept
        // without an index.
        const qsizetype position = mediaMids.indexOf(std::optional<QString>(*mid));
        if (position >= 0) index = static_cast<int>(position);
    }
    return NormalizedIceCandidate{.candidate = line, .sdpMid = *mid, .sdpMLineIndex = index};
}

}  // namespace lumaris::app
