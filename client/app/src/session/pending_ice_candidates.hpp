#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace lumaris::app {

// A trickled remote candidate as the host sent it.
struct RemoteIceCandidate {
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;

    bool operator==(const RemoteIceCandidate&) const = default;
};

// Remote candidates that came before their transport could take them. Bounded, so that a host
// that floods candidates before its offer cannot grow the viewer's memory: when full, the oldest
// is dropped for the newest.
class PendingIceCandidates {
public:
    static constexpr qsizetype kLimit = 256;

    void add(RemoteIceCandidate candidate) {
        if (candidates_.size() >= kLimit) candidates_.removeFirst();
        candidates_.append(std::move(candidate));
    }

    // Everything held, oldest first; the buffer is empty afterwards.
    QList<RemoteIceCandidate> take() { return std::exchange(candidates_, {}); }
    void clear() { candidates_.clear(); }

    qsizetype size() const { return candidates_.size(); }
    const QList<RemoteIceCandidate>& candidates() const { return candidates_; }

private:
    QList<RemoteIceCandidate> candidates_;
};

}  // namespace lumaris::app
