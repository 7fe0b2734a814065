#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <deque>
#include <map>

#include "core/clock.hpp"
#include "core/peer_refusal_log.hpp"

namespace lumaris::app {

// What viewers' messages lead host mode to log, refused or done: of one kind from one viewer, a few
// lines a minute and then a count (PeerRefusalLog), in host mode's log ("HostService") or the
// clipboard's ("HostClipboard"). It lives as long as host mode's parts, not a connection: a
// viewer is known by the name the service gave its device with its connection request, so that
// coming back on a new connection, or a new signaling connection, starts no new allowance. A
// sender that never asked to connect is not named and shares one allowance of each kind with every
// other such sender. UI thread; `clock` must outlive it.
class HostViewerRecords {
public:
    // The viewers whose names are remembered, the latest ones.
    static constexpr std::size_t kNamesKept = 64;

    explicit HostViewerRecords(Clock& clock);

    // The name the service gave with a connection request of `viewerId`, whether or not it is admitted.
    void nameViewer(const QString& viewerId, const QString& name);

    // `kind` is the record's fixed text and `line` what to log; the first record of a kind in a
    // window sets the level of its lines and count.
    void log(QtMsgType level, const QString& viewerId, const QString& kind, const QString& line);
    void refuse(const QString& viewerId, const QString& kind, const QString& line) {
        log(QtWarningMsg, viewerId, kind, line);
    }
    void note(const QString& viewerId, const QString& kind, const QString& line) {
        log(QtInfoMsg, viewerId, kind, line);
    }
    void logClipboard(QtMsgType level, const QString& viewerId, const QString& kind, const QString& line);

private:
    // What a viewer's records are counted under: its name, or nothing when the host never heard it.
    QString viewerKey(const QString& viewerId) const;

    PeerRefusalLog service_;
    PeerRefusalLog clipboard_;
    std::map<QString, QString> names_;
    // Viewer ids in the order they were named, the oldest first.
    std::deque<QString> named_;
};

}  // namespace lumaris::app
